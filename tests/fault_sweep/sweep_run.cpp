/*
 * Runs the tool once per sweep case against a fake USB camera and judges what it did.
 * attach_sweep_camera queues frames on a fresh fake device. run_tool_once captures both output
 * streams around run_tool and gathers the USB events, open handles, device references and leaked
 * descriptors into a SweepRun. record_good_runs makes two fault-free runs to learn each counter's
 * report text and picture. broken_rules then measures a faulted run against those, returning one
 * message per rule broken and an empty list when every rule holds. fake_usb must be reset and a
 * camera attached before each run_tool_once.
 */
#include "sweep_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/run_tool.h"
#include "fake_usb/fake_usb.h"
#include "helpers/camera_script.h"
#include "helpers/expected_traffic.h"
#include "helpers/temp_dir.h"
#include "listed_lines.h"
#include "protocol/protocol.h"
#include "told.h"

namespace fs = std::filesystem;
using fake_usb::Call;
using fake_usb::Event;

namespace {

// The highest counter the fake camera sends: attached from 1 it sends 61 frames, from 2 it sends
// 60, the least count broken_rules accepts without exit status 3.
constexpr std::uint32_t LAST_FRAME = 61;

// Words that differ from frame to frame and within each frame, so that every picture is its own.
std::vector<std::uint8_t> frame_payload(std::uint32_t counter) {
  std::vector<std::uint8_t> bytes(PAYLOAD_MIN_SIZE);
  // Fills little-endian 16-bit words; with an odd size the last byte stays 0.
  for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
    // The word for counter 2 at k = 4 is 1000 + 26 + 2 = 1028. The largest, for counter 61 at the
    // 199th word, is 1991, well within 16 bits. Consecutive frames differ by 13 in every word, and
    // the words repeat every 199 places.
    const auto word = static_cast<std::uint16_t>(1000 + 13 * counter + (k / 2) % 199);
    bytes[k] = static_cast<std::uint8_t>(word);
    bytes[k + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  return bytes;
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is in both counts that
// run_tool_once takes, so it cancels out of their difference. If the directory cannot be read, the
// error leaves an end iterator and the count is 0.
int open_descriptors() {
#ifdef _WIN32
  return 0;
#else
  std::error_code error;
  return static_cast<int>(
      std::distance(fs::directory_iterator("/proc/self/fd", error), fs::directory_iterator()));
#endif
}

// Groups: the picture number, the camera's counter, and the rest of the line, which good runs
// record per counter.
const std::regex FRAME_LINE(R"(frame (\d+) cnt=(\d+) (.*))");

template <class Predicate>
std::ptrdiff_t last_index(const std::vector<Event>& events, Predicate matches) {
  for (auto i = static_cast<std::ptrdiff_t>(events.size()) - 1; i >= 0; --i)
    if (matches(events[static_cast<std::size_t>(i)])) return i;
  return -1;
}

bool is_transfer(const Event& e) { return e.call == Call::bulk_in || e.call == Call::bulk_out; }

// The camera's side: a camera that was claimed is stopped and released after its last transfer, and
// every handle and the library let go of, whatever failed.
void check_camera(const SweepRun& run, std::vector<std::string>& broken) {
  const auto& usb = run.usb;
  const auto succeeded = [&](Call call) {
    return std::any_of(usb.begin(), usb.end(),
                       [&](const Event& e) { return e.call == call && e.status == 0; });
  };
  const std::ptrdiff_t claim =
      last_index(usb, [](const Event& e) { return e.call == Call::claim_interface; });
  const std::ptrdiff_t last_transfer = last_index(usb, is_transfer);
  const std::ptrdiff_t release =
      last_index(usb, [](const Event& e) { return e.call == Call::release_interface; });
  const std::ptrdiff_t close = last_index(usb, [](const Event& e) { return e.call == Call::close; });
  // Only a claim that succeeded obliges the tool to stop the camera and release it.
  if (succeeded(Call::claim_interface)) {
    const std::ptrdiff_t last_frame_read =
        last_index(usb, [](const Event& e) { return e.call == Call::bulk_in && e.endpoint == EP_FRAME_IN; });
    const std::ptrdiff_t stop = last_index(
        usb, [](const Event& e) { return e.call == Call::bulk_out && fake_usb::describe(e) == STOP; });
    // The shutdown command must come after the last frame read; a run with no shutdown command
    // fails the same test.
    if (stop < 0 || stop < last_frame_read)
      broken.push_back("the camera was left streaming: no shutdown command after the last frame read");
    // A shutdown the camera may not have taken is said, unless the camera was said to be gone.
    const auto at = static_cast<std::size_t>(stop);
    // The shutdown counts as failed when its write failed, or when the event right after it, taken
    // as its reply read, did.
    const bool stop_failed =
        stop >= 0 && (usb[at].status != 0 || (at + 1 < usb.size() && usb[at + 1].status != 0));
    if (stop_failed && run.err.find("tarnwick: camera shutdown command ") == std::string::npos &&
        run.err.find("tarnwick: the camera was disconnected: ") == std::string::npos)
      broken.push_back("the shutdown command failed and nothing said so");
    if (release < 0 || release < last_transfer)
      broken.push_back("the interface was not released after the last transfer");
    // Also catches a handle that was never closed, where close is -1.
    if (close < release) broken.push_back("the camera's handle was not closed after the release");
  } else {
    // With no claim at all, claim is -1, so any transfer breaks this rule; with a failed claim,
    // only transfers after it do.
    if (last_transfer > claim)
      broken.push_back("a transfer went to a camera whose interface was not claimed");
    if (release >= 0) broken.push_back("an interface that was not claimed was released");
    if (succeeded(Call::open) && close < 0) broken.push_back("the camera's handle was not closed");
  }
  // libusb's exit must be the very last event.
  if (succeeded(Call::init) && (usb.empty() || usb.back().call != Call::exit))
    broken.push_back("libusb was not ended last");
  // A failed init must be the only event.
  if (!succeeded(Call::init) && usb.size() != 1) broken.push_back("libusb was used after its init failed");
  if (run.handles_open != 0) broken.push_back(std::to_string(run.handles_open) + " camera handles left open");
  if (run.device_references != 0)
    broken.push_back(std::to_string(run.device_references) + " device references left");
}

// The camera's traffic by the rules the tool keeps on a good run, whatever failed: the camera's
// configuration and interface first; after the claim, the start-up's commands and pauses in their
// order, each written command's one reply read before anything else and none after a failed write;
// then only the frame endpoint's reads (and its clear-halt after a stall); after the last of them,
// the shutdown in its order, then the release.
void check_protocol(const SweepRun& run, std::vector<std::string>& broken) {
  const auto& usb = run.usb;
  const std::ptrdiff_t claim =
      last_index(usb, [](const Event& e) { return e.call == Call::claim_interface; });
  // No claim was tried, so there is no protocol to check.
  if (claim < 0) return;
  if (usb[static_cast<std::size_t>(claim)].status != 0) {
    // After a refused claim, no transfer or clear-halt may follow.
    if (std::any_of(usb.begin() + claim, usb.end(),
                    [](const Event& e) { return is_transfer(e) || e.call == Call::clear_halt; }))
      broken.push_back("sent to a camera whose interface was refused");
    return;
  }
  Lines selection;
  // Takes the claim and up to two events before it, and compares them with the first three lines
  // of STARTUP. When the claim is event 0 or 1, fewer lines are taken and the comparison fails.
  for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, claim - 2); i <= claim; ++i)
    selection.push_back(fake_usb::describe(usb[static_cast<std::size_t>(i)]));
  if (selection != Lines(STARTUP.begin(), STARTUP.begin() + 3))
    broken.push_back("the configurations and the claim not in their order");
  const std::ptrdiff_t release =
      last_index(usb, [](const Event& e) { return e.call == Call::release_interface; });
  // The shutdown begins at the last clear-halt on the command endpoint.
  const std::ptrdiff_t shutdown =
      last_index(usb, [](const Event& e) { return e.call == Call::clear_halt && e.endpoint == EP_CMD_OUT; });
  // check_camera reports a missing release or a shutdown out of place, so this check stops here
  // instead of saying it twice.
  if (release < 0 || shutdown < claim || shutdown > release) return;  // check_camera says so
  const auto is_capture = [](const Event& e) { return e.endpoint == EP_FRAME_IN; };
  // The capture begins at the first event on the frame endpoint after the claim, or at the
  // shutdown when there is none.
  std::ptrdiff_t capture = claim + 1;
  while (capture < shutdown && !is_capture(usb[static_cast<std::size_t>(capture)])) ++capture;

  Lines start_up;
  std::vector<int> failed_writes;
  int writes = 0;
  for (std::ptrdiff_t i = claim + 1; i < capture; ++i) {
    const Event& e = usb[static_cast<std::size_t>(i)];
    // The comma counts every bulk write before its status is tested. So failed_writes holds
    // 1-based write numbers, for example {2} when the second command's write failed.
    if (e.call == Call::bulk_out && (++writes, e.status != 0)) failed_writes.push_back(writes);
    start_up.push_back(fake_usb::describe(e));
  }
  // The expected lines are the start-up lines after the first three, passed to unanswered with
  // those write numbers.
  if (start_up != unanswered(Lines(STARTUP.begin() + 3, STARTUP.end()), failed_writes))
    broken.push_back(
        "the start-up's traffic is not its commands and pauses in order, each written "
        "command's reply read and none after a failed write");
  for (std::ptrdiff_t i = capture; i < shutdown; ++i) {
    const Event& e = usb[static_cast<std::size_t>(i)];
    // Only reads and clear-halts on the frame endpoint are allowed; the first other event is
    // reported and the scan stops.
    if (!is_capture(e) || (e.call != Call::bulk_in && e.call != Call::clear_halt)) {
      broken.push_back("during the capture, traffic other than the frame reads: " + fake_usb::describe(e));
      break;
    }
  }
  Lines stop;
  bool stop_failed = false;
  for (std::ptrdiff_t i = shutdown; i < release; ++i) {
    const Event& e = usb[static_cast<std::size_t>(i)];
    // Ends up reflecting the last bulk write in the shutdown span.
    if (e.call == Call::bulk_out) stop_failed = e.status != 0;
    stop.push_back(fake_usb::describe(e));
  }
  if (stop != (stop_failed ? unanswered(SHUTDOWN, {1}) : SHUTDOWN))
    broken.push_back(
        "the shutdown is not clear-halt 03, clear-halt 82, the pause and the shutdown command "
        "with its reply read unless its write failed");
}

}  // namespace

void attach_sweep_camera(std::uint32_t first_frame) {
  // Each call adds another fake device, so the caller resets fake_usb first, as record_good_runs
  // does.
  fake_usb::add_device({});
  // Payloads for counters 0 to 61 are built once, shared by every call and indexed by counter.
  static const std::vector<std::vector<std::uint8_t>> payloads = [] {
    std::vector<std::vector<std::uint8_t>> made;
    for (std::uint32_t counter = 0; counter <= LAST_FRAME; ++counter) made.push_back(frame_payload(counter));
    return made;
  }();
  // Queues a header and a payload for each counter from first_frame to LAST_FRAME; a first_frame
  // above 61 queues none.
  for (std::uint32_t counter = first_frame; counter <= LAST_FRAME; ++counter) {
    send_header(counter);
    send_payload(payloads[counter]);
  }
}

SweepRun run_tool_once(const fs::path& folder, const std::function<void()>& before,
                       const std::function<void()>& after) {
  SweepRun run;
  run.folder = folder;
  // Taken before the run, so descriptors_left is what the run opened and did not close.
  const int descriptors = open_descriptors();
  // Capture starts before `before` runs, so anything it prints lands in the run's output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  if (before) before();
  // The flag passed is fresh and is never set, so nothing here asks the tool to stop.
  run.status =
      run_tool(folder.generic_string().c_str(), std::atomic<bool>{false}, "Ctrl-C", run.pictures_saved);
  if (after) after();
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  run.descriptors_left = open_descriptors() - descriptors;
  // These are read after the run, when the tool should have let everything go.
  run.usb = fake_usb::take_events();
  run.handles_open = fake_usb::open_handles();
  run.device_references = fake_usb::live_device_references();
  return run;
}

GoodFrames record_good_runs(const fs::path& work, SweepRun& recording) {
  GoodFrames good;
  // Two fault-free runs, from counter 1 and from counter 2, so a counter can appear under a
  // different picture number in each. The second run's entries overwrite the first's for the same
  // counter.
  for (std::uint32_t first : {1u, 2u}) {
    fake_usb::reset();
    attach_sweep_camera(first);
    const SweepRun run = run_tool_once(work / ("good-" + std::to_string(first)));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const std::string& line : lines_of(run.out)) {
      std::smatch m;
      if (!std::regex_match(line, m, FRAME_LINE)) continue;
      const auto counter = static_cast<std::uint32_t>(std::stoul(m[2]));
      good.line[counter] = m[3];
      char name[32];
      // The file name comes from the picture number; the map key comes from the counter.
      std::snprintf(name, sizeof name, "thermal_%03d.bmp", std::stoi(m[1]));
      good.picture[counter] = read_file(run.folder / name);
    }
    // The run from counter 1 is handed back as the recording.
    if (first == 1) recording = run;
  }
  // Every counter from 1 to 61 must have been seen.
  EXPECT_EQ(good.line.size(), LAST_FRAME);
  return good;
}

std::vector<std::string> broken_rules(const SweepRun& run, const GoodFrames& good,
                                      const std::vector<Fault>& faults) {
  std::vector<std::string> broken;
  // A report fault changes what the output may hold and which exit status is due.
  const bool report_failed =
      std::any_of(faults.begin(), faults.end(), [](const Fault& f) { return f.kind == "report"; });
  check_camera(run, broken);
  check_protocol(run, broken);
  const std::vector<std::string> told = untold(run.err, run.folder.generic_string(), faults);
  broken.insert(broken.end(), told.begin(), told.end());
  if (run.descriptors_left != 0)
    broken.push_back(std::to_string(run.descriptors_left) + " file descriptors left open");

  const std::vector<std::string> err = lines_of(run.err);
  // Every line on standard error must match a listed pattern.
  for (const std::string& line : err)
    if (!listed(line))
      broken.push_back("standard error has a line the troubleshooting does not list: " + line);
  if (run.status != 0 && err.empty())
    broken.push_back("exit status " + std::to_string(run.status) + " and nothing said");

  const bool claimed = std::any_of(run.usb.begin(), run.usb.end(), [](const Event& e) {
    return e.call == Call::claim_interface && e.status == 0;
  });
  // Nothing was claimed, so only the no-device output and exit status 1 are right, and the report
  // and picture checks do not apply.
  if (!claimed) {
    // No camera found, opened and held: "no device" and 1.
    if (run.out != "no device\n") broken.push_back("standard output without a camera: " + run.out);
    if (run.status != 1)
      broken.push_back("exit status " + std::to_string(run.status) + " without a camera; the rules give 1");
    return broken;
  }

  // The report: the banner, then each frame's line as a good run prints it for that counter.
  const std::vector<std::string> out = lines_of(run.out);
  // The banner may be absent only when a report fault left the output empty.
  if (!(out.empty() && report_failed) && (out.empty() || out[0] + "\n" != BANNER))
    broken.push_back("standard output does not open with the banner");
  std::vector<std::uint32_t> counters;  // of the frames reported, in order
  for (std::size_t i = 1; i < out.size(); ++i) {
    std::smatch m;
    const bool is_frame = std::regex_match(out[i], m, FRAME_LINE);
    const auto counter = is_frame ? static_cast<std::uint32_t>(std::stoul(m[2])) : 0;
    // Line i after the banner must be picture i - 1, for a counter that a good run printed, with
    // that run's text, and counters must rise; so out[3] must be picture 2. A line that does not
    // match at all stops the test before its groups are read.
    if (!is_frame || std::stoul(m[1]) != i - 1 || good.line.count(counter) == 0 ||
        good.line.at(counter) != m[3] || (!counters.empty() && counter <= counters.back())) {
      broken.push_back("report line not as a good run prints it: " + out[i]);
      continue;
    }
    counters.push_back(counter);
  }

  // The pictures: what the tool says it lost, by name, or the whole folder refused.
  const std::string folder = run.folder.generic_string();
  std::set<int> lost;
  bool folder_refused = false;
  // Lost pictures are read from lines that end like "FOLDER/thermal_004.bmp: No space left on
  // device", which gives index 4.
  const std::string lost_prefix = "tarnwick: cannot write " + folder + "/thermal_";
  for (const std::string& line : err) {
    int index = -1;
    if (line.starts_with(lost_prefix) &&
        std::sscanf(line.c_str() + lost_prefix.size(), "%3d.bmp: ", &index) == 1)
      lost.insert(index);
    // If the folder was unsafe, or could not be created or opened, no picture counts as saved.
    if (line.find(" is not safe to write to: ") != std::string::npos ||
        line.starts_with("tarnwick: cannot create ") ||
        line.starts_with("tarnwick: cannot open " + folder + ":"))
      folder_refused = true;
  }
  const auto whole = [&](int index, const std::vector<unsigned char>& bytes) {
    // A reported frame's picture must equal the good picture for its counter.
    if (index < static_cast<int>(counters.size()))
      return bytes == good.picture.at(counters[static_cast<std::size_t>(index)]);
    // The frame whose line could not be written: a whole picture of some frame.
    return std::any_of(good.picture.begin(), good.picture.end(),
                       [&](const auto& p) { return p.second == bytes; });
  };
  // One whose removal failed waits for the next run's sweep.
  const bool temp_may_stay =
      std::any_of(faults.begin(), faults.end(), [](const Fault& f) { return f.kind == "picture unlinkat"; });
  int saved = 0;
  std::error_code no_folder;
  // If the folder is missing, the error code leaves the loop empty instead of throwing.
  for (const auto& entry : fs::directory_iterator(run.folder, no_folder)) {
    const std::string name = entry.path().filename().string();
    int index = -1;
    if (name.starts_with(".thermal_")) {
      if (!temp_may_stay) broken.push_back("a temporary file was left: " + name);
    } else if (std::sscanf(name.c_str(), "thermal_%3d.bmp", &index) != 1 || name.size() != 15) {
      broken.push_back("a file the tool does not write: " + name);
    } else if (index > static_cast<int>(counters.size()) ||
               (index == static_cast<int>(counters.size()) && !report_failed)) {
      broken.push_back(name + " is on disk, but no frame of that number was taken");
    } else if (!whole(index, read_file(entry.path()))) {
      broken.push_back(name + " is not the picture a good run writes for its frame");
    } else if (lost.count(index) == 0 && !folder_refused) {
      ++saved;
    }
  }
  // Each reported frame not said to be lost must have its picture on disk.
  for (std::size_t i = 0; i < counters.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "thermal_%03zu.bmp", i);
    if (lost.count(static_cast<int>(i)) == 0 && !folder_refused && !fs::exists(run.folder / name))
      broken.push_back(std::string("frame reported and not said to be lost, but ") + name +
                       " is not on disk");
  }
  // The tool's own count must equal the pictures found whole and not lost.
  if (run.pictures_saved != saved)
    broken.push_back("the tool counts " + std::to_string(run.pictures_saved) +
                     " pictures saved, the folder holds " + std::to_string(saved));
  for (const std::string& line : err) {
    int said = -1;
    // Any stated count of saved frames must agree with the folder.
    if (std::sscanf(line.c_str(), "tarnwick: capture interrupted: %d frames saved", &said) == 1 &&
        said != saved)
      broken.push_back("says " + std::to_string(said) + " frames saved, the folder holds " +
                       std::to_string(saved));
  }

  // The exit status by the rules: a stop (a report that could not be written) over a camera that
  // failed (fewer than 60 frames from a camera with one to spare) over pictures lost.
  int expected = 0;
  // For example, a run whose report failed is due 130 even if it also lost pictures; 58 frames
  // reported with one picture lost gives 3.
  if (report_failed) {
    expected = 130;
  } else if (counters.size() < 60) {
    expected = 3;
  } else if (!lost.empty() || folder_refused) {
    expected = 2;
  }
  if (run.status != expected)
    broken.push_back("exit status " + std::to_string(run.status) + ", the rules give " +
                     std::to_string(expected));
  return broken;
}
