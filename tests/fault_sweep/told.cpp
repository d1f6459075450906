/*
 * Names each call a sweep failed by its kind in TOLD, and checks a run's standard error against
 * what TOLD gives for those kinds. usb_fault and file_fault turn one recorded call into a Fault,
 * and weigh_pair clears must_be_said where one fault's line can speak for another's. untold builds
 * two sets of patterns from the faults: required ones, each of which some line must match, and
 * allowed ones. Every line of the error stream must then match a pattern of either set, and no
 * line may appear twice. Patterns are compiled once into a static cache that every run shares.
 */
#include "told.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_usb/fake_usb.h"
#include "protocol/protocol.h"

using fake_usb::Call;
using fake_usb::Event;

namespace {

// One line for every picture step that loses the picture, so it does not matter which step of the
// write failed.
const char* const PICTURE_LOST = "tarnwick: cannot write {folder}/{picture}: {error}";

}  // namespace

// clang-format off
const std::vector<ToldRow> TOLD = {
    // The libusb calls.
    {"init", "tarnwick: cannot start libusb: {error}", nullptr},
    {"list", "tarnwick: cannot list the USB devices: {error}", nullptr},
    {"open", "tarnwick: cannot open the camera on bus 001 device 002: {error}", nullptr},
    {"unused configuration", nullptr,
     "selected first as a reset: a camera with one configuration refuses it, which is no fault"},
    {"configuration", "tarnwick: cannot select configuration 1 of the camera: {error}", nullptr},
    {"claim", "tarnwick: cannot claim interface 0 of the camera: {error}", nullptr},
    {"start-up command", "tarnwick: camera start-up command {command}: the write failed: {error}", nullptr},
    {"start-up reply", "tarnwick: camera start-up command {command}: the reply read failed: {error}", nullptr},
    {"frame read", nullptr,
     "the pass is lost and the next read tries again: the run's end says what a camera that stays "
     "silent cost, and a camera that went away is said to be disconnected"},
    {"frame clear-halt", nullptr, "the read after it says whether the endpoint works again"},
    {"shutdown clear-halt", nullptr, "the shutdown command after it says whether the camera took it"},
    {"shutdown command", "tarnwick: camera shutdown command {command}: the write failed: {error}", nullptr},
    {"shutdown reply", "tarnwick: camera shutdown command {command}: the reply read failed: {error}", nullptr},
    {"release", nullptr, "the camera is stopped already, and closing the handle lets go of the interface"},
    // The file-system calls: the folder's, then each picture's in the order made, then the report.
    {"folder mkdir", "tarnwick: cannot create {folder}: {error}", nullptr},
    {"folder open", "tarnwick: cannot open {folder}: {error}", nullptr},
    {"folder fstat", "tarnwick: cannot open {folder}: {error}", nullptr},
    {"leftovers listing", nullptr, "killed runs' leftovers wait for the next run's sweep"},
    {"picture getrandom", nullptr, "the temporary name falls back on the process id and the time"},
    {"picture openat", PICTURE_LOST, nullptr},
    {"picture flock", nullptr, "a file system without locks, where no other run's sweep can take the file"},
    {"picture fstat", nullptr, "the check for a file another run's sweep took: the write goes on"},
    {"picture write", PICTURE_LOST, "an interrupted write is made again, the rest of a short one written",
     {std::strerror(EINTR), "a short write"}},
    {"picture fdatasync", PICTURE_LOST, nullptr},
    {"picture renameat", PICTURE_LOST, nullptr},
    {"picture fsync", PICTURE_LOST, "a file system that cannot flush a folder (EINVAL) has nothing to flush",
     {std::strerror(EINVAL)}},
    {"picture close", PICTURE_LOST, nullptr},
    {"picture unlinkat", nullptr,
     "the picture was said lost already; a temporary file left waits for the next run's sweep"},
    {"folder close", nullptr, "after the last picture: nothing more goes through it"},
    {"report", "tarnwick: cannot write the report: {error}",
     "a reader that has gone (a pipe to head, closed) stops the run as Ctrl-C does, with that line alone",
     {std::strerror(EPIPE)}},
};
// clang-format on

namespace {

// A linear search by kind, giving nullptr for a kind with no row; untold turns that into a
// requirement no line can meet.
const ToldRow* row_of(const std::string& kind) {
  for (const ToldRow& row : TOLD)
    if (kind == row.kind) return &row;
  return nullptr;
}

// As the tool's line gives it: the packet's first four bytes, little-endian.
std::string command_word(std::uint32_t word) {
  // Upper-case hex, eight digits: the bytes 6b b6 b6 6b give "0x6BB6B66B", the form Fault::command
  // and the tool's lines use.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(word));
  return text;
}

std::string command_word(const Event& write) {
  // A packet shorter than four bytes leaves its missing high bytes zero.
  std::uint32_t word = 0;
  for (std::size_t k = 0; k < 4 && k < write.data.size(); ++k)
    word |= std::uint32_t{write.data[k]} << (8 * k);
  return command_word(word);
}

std::string escaped(const std::string& text) {
  // Escapes every regex metacharacter, so text from the table matches only itself.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

void fill_in(std::string& text, const std::string& field, const std::string& value) {
  // The search resumes past the inserted value, so a value that contains the field is not replaced
  // again.
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
    text.replace(at, field.size(), value);
}

// Compiled once: thousands of runs check their lines against the same few hundred patterns.
const std::regex& compiled(const std::string& pattern) {
  // Never cleared, and std::map nodes do not move, so the references handed out stay valid for the
  // whole process.
  static std::map<std::string, std::regex> cache;
  auto found = cache.find(pattern);
  if (found == cache.end()) found = cache.emplace(pattern, std::regex(pattern)).first;
  return found->second;
}

// The line of `fault`, as a pattern over lines whose folder reads {folder}: a picture's number or a
// command may be any.
const std::regex& line_pattern(const char* line, const Fault& fault, bool any_picture) {
  // The placeholders are searched for in escaped form: escaping turns "{error}" into "\{error\}"
  // here. "{folder}" stays a literal, which untold's lines carry in place of the run's folder.
  std::string text = escaped(line);
  fill_in(text, escaped("{error}"), escaped(fault.error));
  // A fault with no recorded command accepts any eight upper-case hex digits.
  fill_in(text, escaped("{command}"), fault.command.empty() ? "0x[0-9A-F]{8}" : escaped(fault.command));
  char picture[32];
  // Picture 7 gives thermal_007.bmp. A persistent fault, or one with no picture (-1), accepts any
  // three-digit number instead.
  std::snprintf(picture, sizeof picture, "thermal_%03d.bmp", fault.picture);
  fill_in(text, escaped("{picture}"),
          any_picture || fault.picture < 0 ? R"(thermal_\d{3}\.bmp)" : escaped(picture));
  // A line without a suffix also matches.
  return compiled(text + "(: .+)?");  // the advice after an error, where there is some
}

// True only if the kind has a row, the row has a line, and the error is not one the row lists as
// quiet. For example, a picture write failing with strerror(EINTR) is retried and says nothing.
bool said(const Fault& fault) {
  const ToldRow* row = row_of(fault.kind);
  return row != nullptr && row->line != nullptr &&
         std::find(row->quiet_errors.begin(), row->quiet_errors.end(), fault.error) ==
             row->quiet_errors.end();
}

}  // namespace

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Fault usb_fault(const std::vector<Event>& events, std::size_t index) {
  const Event& e = events.at(index);
  Fault fault;
  switch (e.call) {
    case Call::init:
      fault.kind = "init";
      break;
    case Call::get_device_list:
      fault.kind = "list";
      break;
    case Call::open:
      fault.kind = "open";
      break;
    case Call::set_configuration:
      // The camera's own configuration is the one that counts; the other is the reset selected
      // first.
      fault.kind = e.value == CAMERA_CONFIGURATION ? "configuration" : "unused configuration";
      break;
    case Call::claim_interface:
      fault.kind = "claim";
      break;
    case Call::release_interface:
      fault.kind = "release";
      break;
    case Call::clear_halt:
      fault.kind = e.endpoint == EP_FRAME_IN ? "frame clear-halt" : "shutdown clear-halt";
      break;
    case Call::bulk_out:
    case Call::bulk_in: {
      // A read or write on the frame endpoint is a frame read whatever the call was; the rest are
      // command traffic.
      if (e.endpoint == EP_FRAME_IN) {
        fault.kind = "frame read";
        break;
      }
      // A reply answers the last command written; only the shutdown sends CMD_74.
      std::size_t write = index;
      while (write > 0 && events[write].call != Call::bulk_out) --write;
      fault.command = command_word(events[write]);
      const bool shutdown = fault.command == command_word(CMD_74);
      fault.kind = std::string(shutdown ? "shutdown " : "start-up ") +
                   (e.call == Call::bulk_out ? "command" : "reply");
      break;
    }
    default:
      // "descriptor" has no row in TOLD, so untold reports any such fault as a kind the table
      // lacks.
      fault.kind = "descriptor";
  }
  return fault;
}

Fault file_fault(const std::vector<std::string>& calls, std::size_t index) {
  // The "report" calls place a file call within the run: the first report is the banner, and each
  // later one is a frame's line.
  const auto reports_before =
      std::count(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(index), std::string("report"));
  const auto reports = std::count(calls.begin(), calls.end(), std::string("report"));
  const std::string& call = calls.at(index);
  Fault fault;
  if (call == "report") {
    fault.kind = "report";
  } else if (reports_before == 0) {  // before the banner: the folder's opening
    // Before the banner, the only openat is the listing of leftovers.
    fault.kind = call == "openat" ? "leftovers listing" : "folder " + call;
  } else if (reports_before == reports && call == "close") {
    fault.kind = "folder close";
  } else {
    fault.kind = "picture " + call;
    // Calls after n reports belong to picture n - 1. For example, calls after the banner alone
    // belong to picture 0, thermal_000.bmp.
    fault.picture = static_cast<int>(reports_before) - 1;  // the banner's is the first report
  }
  return fault;
}

void weigh_pair(Fault& first, Fault& second) {
  // The first word of the kind: "start-up", "shutdown", "picture" and so on.
  const auto phase = [](const Fault& f) { return f.kind.substr(0, f.kind.find(' ')); };
  // After a lost camera or a failed report, the second fault need not be said. The same holds when
  // both are commands of one phase, or both belong to one picture, since that is said once.
  if (first.error == "LIBUSB_ERROR_NO_DEVICE" || first.kind == "report" ||
      (!first.command.empty() && !second.command.empty() && phase(first) == phase(second)) ||
      (first.picture >= 0 && first.picture == second.picture))
    second.must_be_said = false;
  if (first.kind == "configuration" && second.kind == "claim" && first.error == "LIBUSB_ERROR_BUSY" &&
      second.error == "LIBUSB_ERROR_BUSY")
    first.must_be_said = false;
}

std::vector<std::string> untold(const std::string& err, const std::string& folder,
                                const std::vector<Fault>& faults) {
  struct Expected {
    const std::regex* pattern;
    std::string what;
  };
  std::vector<Expected> required;
  std::vector<const std::regex*> allowed;
  // A persistent fault fails each later picture, each said by its own name.
  const auto add_line = [&](const Fault& fault, bool required_too, bool persistent) {
    if (!said(fault)) return;
    const char* line = row_of(fault.kind)->line;
    if (required_too) required.push_back({&line_pattern(line, fault, false), fault.kind + " failing"});
    allowed.push_back(&line_pattern(line, fault, persistent));
  };
  for (const Fault& fault : faults) {
    // "(?!)" never matches, so an unknown kind always shows up as a broken rule.
    if (row_of(fault.kind) == nullptr) {
      required.push_back(
          {&compiled("(?!)"), "a kind of call the table of what is said has not: " + fault.kind});
      continue;
    }
    add_line(fault, fault.must_be_said, fault.persistent);
    // Later calls take the first fault's must_be_said and always count as persistent.
    for (const Fault& later : fault.later) add_line(later, fault.must_be_said, true);
    // What follows from the fault, by the rules: a camera gone is said to be, by each step after it;
    // a camera that stays silent, by the run's end; a report that cannot be written stops the run.
    if (fault.error == "LIBUSB_ERROR_NO_DEVICE") {
      // Each later step may then fail with the same error, and the run's end says the camera was
      // disconnected.
      allowed.push_back(&compiled(R"(tarnwick: .*: LIBUSB_ERROR_NO_DEVICE(: .+)?)"));
      allowed.push_back(&compiled(R"(tarnwick: the camera was disconnected: \d+ frames? saved)"));
    }
    // An endpoint that stays halted fails the shutdown's command, or the read after it.
    if (fault.kind == "shutdown clear-halt")
      allowed.push_back(
          &compiled(R"(tarnwick: camera shutdown command 0x6BB6B674: the (write|reply read) failed: .+)"));
    // A lost frame pass allows any of the run-end lines about a silent camera.
    if (fault.kind == "frame read" || fault.kind == "frame clear-halt")
      allowed.push_back(&compiled(
          R"(tarnwick: (the camera stopped answering after frame |the camera kept answering but |no frame came from the camera |the camera has stopped answering: ).*)"));
    if (fault.kind == "report")
      allowed.push_back(&compiled(R"(tarnwick: capture interrupted: \d+ frames? saved)"));
  }

  std::vector<std::string> broken;
  const std::vector<std::string> lines = lines_of(err);
  // The run's own folder as the patterns have it.
  std::vector<std::string> general = lines;
  if (!folder.empty())
    for (std::string& line : general) fill_in(line, folder, "{folder}");
  const auto any_line = [&](const std::regex& pattern) {
    return std::any_of(general.begin(), general.end(),
                       [&](const std::string& l) { return std::regex_match(l, pattern); });
  };
  // Each required line must appear at least once, whatever else was said.
  for (const Expected& e : required)
    if (!any_line(*e.pattern))
      broken.push_back("nothing said of the " + e.what + ", where the table of what is said gives a line");
  // A line is checked against every pattern, required or allowed. A line that repeats is reported
  // once for each repetition: three identical lines give two "said twice".
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto matches = [&](const std::regex* r) { return std::regex_match(general[i], *r); };
    if (std::none_of(required.begin(), required.end(),
                     [&](const Expected& e) { return matches(e.pattern); }) &&
        std::none_of(allowed.begin(), allowed.end(), matches))
      broken.push_back("said what no failure of the run explains: " + lines[i]);
    if (std::find(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i), lines[i]) !=
        lines.begin() + static_cast<std::ptrdiff_t>(i))
      broken.push_back("said twice: " + lines[i]);
  }
  return broken;
}
