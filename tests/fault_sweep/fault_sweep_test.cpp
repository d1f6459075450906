// Every call a whole run makes fails in turn, with each error it can return, and after each run the
// rules hold: the exit status, the camera stopped and released, every picture said saved on disk and
// whole, every line on standard error one the troubleshooting lists.
#include <libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fake_usb/fake_usb.h"
#include "helpers/temp_dir.h"
#include "listed_lines.h"
#include "sweep_run.h"
#include "told.h"
#ifndef _WIN32
#include "file_system_faults.h"
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

namespace fs = std::filesystem;
using fake_usb::Call;

#ifdef __GLIBC__
// Each of the thousands of runs allocates and frees megabytes: the camera's frames, its traffic, the
// pictures read back. Kept by malloc, not given back to the kernel at each free and faulted in again
// at the next run's, they cost a third less.
[[maybe_unused]] const bool memory_kept = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return mallopt(M_TRIM_THRESHOLD, 512 << 20) == 1;
}();
#endif

// Under emulation (qemu-user, wine) and the sanitizers the sweeps take every SAMPLEth position and
// the first of each kind of call; natively every one.
int sample_every() {
  const char* every = std::getenv("TARNWICK_FAULT_SWEEP_SAMPLE");
  return every != nullptr && std::atoi(every) > 1 ? std::atoi(every) : 1;
}

bool sampled(std::size_t position, const std::string& kind, std::set<std::string>& kinds_seen) {
  const bool first_of_its_kind = kinds_seen.insert(kind).second;
  return first_of_its_kind || position % static_cast<std::size_t>(sample_every()) == 0;
}

// The failures that make a run's findings read as a bug report: which call, where, with what.
void report(const std::string& call, const std::vector<std::string>& broken, const SweepRun& run) {
  if (broken.empty()) return;
  std::string text = call + ":";
  for (const auto& b : broken) text += "\n  - " + b;
  ADD_FAILURE() << text << "\n  (exit status " << run.status << "; standard error:\n" << run.err << ")";
}

struct UsbError {
  int status;
  bool with_data = false;  // a read that brought part of its packet, a write that sent part of its own
};

// What libusb's documentation gives each call, and the timeout of a transfer that moved part of its
// data (which libusb_bulk_transfer reports with it). libusb_get_device_descriptor is not failed: it
// always succeeds since libusb 1.0.16. libusb_exit, libusb_close and libusb_free_device_list return
// nothing.
const std::map<Call, std::vector<UsbError>> USB_ERRORS = {
    {Call::init, {{LIBUSB_ERROR_NO_MEM}, {LIBUSB_ERROR_IO}, {LIBUSB_ERROR_ACCESS}, {LIBUSB_ERROR_OTHER}}},
    {Call::get_device_list, {{LIBUSB_ERROR_NO_MEM}, {LIBUSB_ERROR_IO}}},
    {Call::open,
     {{LIBUSB_ERROR_NO_MEM},
      {LIBUSB_ERROR_ACCESS},
      {LIBUSB_ERROR_BUSY},
      {LIBUSB_ERROR_NO_DEVICE},
      {LIBUSB_ERROR_NOT_SUPPORTED}}},
    {Call::set_configuration,
     {{LIBUSB_ERROR_NOT_FOUND}, {LIBUSB_ERROR_BUSY}, {LIBUSB_ERROR_NO_DEVICE}, {LIBUSB_ERROR_IO}}},
    {Call::claim_interface,
     {{LIBUSB_ERROR_NOT_FOUND}, {LIBUSB_ERROR_BUSY}, {LIBUSB_ERROR_NO_DEVICE}, {LIBUSB_ERROR_ACCESS}}},
    {Call::release_interface, {{LIBUSB_ERROR_NOT_FOUND}, {LIBUSB_ERROR_NO_DEVICE}, {LIBUSB_ERROR_IO}}},
    {Call::clear_halt, {{LIBUSB_ERROR_NOT_FOUND}, {LIBUSB_ERROR_NO_DEVICE}, {LIBUSB_ERROR_IO}}},
    {Call::bulk_out,
     {{LIBUSB_ERROR_TIMEOUT},
      {LIBUSB_ERROR_TIMEOUT, true},
      {LIBUSB_ERROR_PIPE},
      {LIBUSB_ERROR_NO_DEVICE},
      {LIBUSB_ERROR_IO},
      {LIBUSB_ERROR_INTERRUPTED}}},
    {Call::bulk_in,
     {{LIBUSB_ERROR_TIMEOUT},
      {LIBUSB_ERROR_TIMEOUT, true},
      {LIBUSB_ERROR_PIPE},
      {LIBUSB_ERROR_OVERFLOW, true},
      {LIBUSB_ERROR_NO_DEVICE},
      {LIBUSB_ERROR_IO},
      {LIBUSB_ERROR_INTERRUPTED}}},
};

// Thousands of runs' pictures: in memory where the system has a folder for that.
std::filesystem::path work_base() {
  std::error_code error;
  return fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

class FaultSweep : public testing::Test {
 protected:
  TempDir work_{work_base()};
  SweepRun recording_;
  GoodFrames good_ = record_good_runs(work_.path(), recording_);
  int runs_ = 0;

  fs::path next_folder() { return work_.path() / ("run-" + std::to_string(++runs_)); }
};

// A fault's description in a failure: which call, where, in what mode, with what.
std::string described(const std::string& mode, std::size_t position, std::size_t calls,
                      const std::string& call, const std::string& error) {
  return mode + " fault at call " + std::to_string(position) + " of " + std::to_string(calls) + " (" + call +
         ") with " + error;
}

// The persistent fault's later calls of its kind that the table of what is said names otherwise.
void add_later(Fault& fault, const std::vector<Fault>& later_calls) {
  for (const Fault& later : later_calls)
    if (later.kind != fault.kind && std::none_of(fault.later.begin(), fault.later.end(),
                                                 [&](const Fault& f) { return f.kind == later.kind; }))
      fault.later.push_back(later);
}

struct UsbCall {
  std::size_t event;  // in the run's events
  int position;       // among the calls that can fail, from 1
};

std::vector<UsbCall> usb_calls(const std::vector<fake_usb::Event>& events) {
  std::vector<UsbCall> calls;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (fake_usb::can_fail(events[i].call)) calls.push_back({i, static_cast<int>(calls.size() + 1)});
  return calls;
}

std::string error_of(const UsbError& error) {
  return std::string(libusb_error_name(error.status)) + (error.with_data ? " after part of its data" : "");
}

Fault usb_fault_of(const std::vector<fake_usb::Event>& events, const UsbCall& call, const UsbError& error,
                   bool persistent) {
  Fault fault = usb_fault(events, call.event);
  fault.error = libusb_error_name(error.status);
  fault.persistent = persistent;
  if (!persistent) return fault;
  const fake_usb::Event& e = events[call.event];
  std::vector<Fault> later;
  for (std::size_t i = call.event + 1; i < events.size(); ++i)
    if (events[i].call == e.call && events[i].endpoint == e.endpoint) later.push_back(usb_fault(events, i));
  for (Fault& f : later) f.error = fault.error;
  add_later(fault, later);
  return fault;
}

// Every call fails in turn with each of its errors: once (transient), or from then on (persistent:
// it and every later call of its kind, as a camera whose endpoint keeps failing or a disk that stays
// full).
class EveryCall : public FaultSweep, public testing::WithParamInterface<bool> {
 protected:
  const bool persistent_ = GetParam();
  const std::string mode_ = persistent_ ? "persistent" : "transient";
  int runs_made_ = 0;
};

// LIBUSB_ERROR_NO_DEVICE from then on is the transient one's unplug, not run twice.
TEST_P(EveryCall, LibusbCallFailsInTurn) {
  ASSERT_TRUE(broken_rules(recording_, good_, {}).empty());
  const std::vector<UsbCall> calls = usb_calls(recording_.usb);
  std::set<std::string> kinds_seen;
  for (const UsbCall& call : calls) {
    const fake_usb::Event& e = recording_.usb[call.event];
    const std::string name = fake_usb::describe(e);
    const auto errors = USB_ERRORS.find(e.call);
    if (errors == USB_ERRORS.end() ||
        !sampled(static_cast<std::size_t>(call.position - 1), name.substr(0, name.find(' ')), kinds_seen))
      continue;
    for (const UsbError& error : errors->second) {
      if (persistent_ && error.status == LIBUSB_ERROR_NO_DEVICE) continue;
      fake_usb::reset();
      attach_sweep_camera();
      fake_usb::fail_at(call.position, error.status, error.with_data, persistent_);
      const SweepRun run = run_tool_once(next_folder());
      ++runs_made_;
      report(described(mode_, static_cast<std::size_t>(call.position), calls.size(), name, error_of(error)),
             broken_rules(run, good_, {usb_fault_of(recording_.usb, call, error, persistent_)}), run);
      fs::remove_all(run.folder);
    }
  }
  std::printf("%zu libusb calls in a whole run, %d %s runs\n", calls.size(), runs_made_, mode_.c_str());
}

// Two faults in a run, for every pair of kinds of call: the first in the middle of its kind's calls,
// with each of its errors; the second at the first call of each kind after it, with its kind's
// errors in turn. Under emulation and the sanitizers, every SAMPLEth pair.
TEST_F(FaultSweep, EveryPairOfLibusbCallKindsFails) {
  std::map<std::string, std::vector<UsbCall>> by_kind;
  for (const UsbCall& call : usb_calls(recording_.usb)) {
    const fake_usb::Event& e = recording_.usb[call.event];
    if (USB_ERRORS.count(e.call) != 0) by_kind[usb_fault(recording_.usb, call.event).kind].push_back(call);
  }
  int pairs = 0;
  std::size_t pair_index = 0;
  for (const auto& [first_kind, first_calls] : by_kind) {
    const UsbCall first = first_calls[first_calls.size() / 2];
    for (const UsbError& first_error : USB_ERRORS.at(recording_.usb[first.event].call)) {
      // The run with the first fault alone: where the calls after it are.
      fake_usb::reset();
      attach_sweep_camera();
      fake_usb::fail_at(first.position, first_error.status, first_error.with_data);
      const SweepRun alone = run_tool_once(next_folder());
      fs::remove_all(alone.folder);
      const Fault first_fault = usb_fault_of(alone.usb, first, first_error, false);
      std::set<std::string> seconds_seen;
      for (const UsbCall& second : usb_calls(alone.usb)) {
        const fake_usb::Event& e = alone.usb[second.event];
        const auto errors = USB_ERRORS.find(e.call);
        if (second.position <= first.position || errors == USB_ERRORS.end()) continue;
        Fault second_fault = usb_fault(alone.usb, second.event);
        if (!seconds_seen.insert(second_fault.kind).second) continue;
        if (++pair_index % static_cast<std::size_t>(sample_every()) != 0) continue;
        const UsbError error = errors->second[pair_index % errors->second.size()];
        second_fault.error = libusb_error_name(error.status);
        fake_usb::reset();
        attach_sweep_camera();
        fake_usb::fail_at(first.position, first_error.status, first_error.with_data);
        fake_usb::fail_at(second.position, error.status, error.with_data);
        const SweepRun run = run_tool_once(next_folder());
        ++pairs;
        std::vector<Fault> faults = {first_fault};
        if (fake_usb::faults_struck() == 2) faults.push_back(second_fault);
        if (faults.size() == 2) weigh_pair(faults[0], faults[1]);
        const std::size_t count = usb_calls(alone.usb).size();
        report(described("pair", static_cast<std::size_t>(first.position), count, first_kind,
                         error_of(first_error)) +
                   ", then " +
                   described("a second", static_cast<std::size_t>(second.position), count, second_fault.kind,
                             error_of(error)),
               broken_rules(run, good_, faults), run);
        fs::remove_all(run.folder);
      }
    }
  }
  std::printf("%zu kinds of libusb call, %d runs with two faults\n", by_kind.size(), pairs);
}

#ifndef _WIN32
using file_system_faults::NOTHING_WRITTEN;
using file_system_faults::SHORT_WRITE;

// What each call can return when it puts a picture on disk or writes the report (EINTR where a signal
// can cut the call short), and the two ways a write fails without an error: half of its bytes, or
// none (a full disk). A close fails after it has let go of the file, its data safe. Not failed: the
// reads of a folder's listing (readdir, through libc itself), and fstatat, which the leftovers' sweep
// alone makes, of files a good run never leaves.
const std::map<std::string, std::vector<int>> FILE_SYSTEM_ERRORS = {
    {"mkdir", {EACCES, EROFS, ENOSPC, EDQUOT, EIO}},
    {"open", {EACCES, EIO, EMFILE, ENFILE, ENOMEM}},
    {"openat", {EACCES, EROFS, ENOSPC, EDQUOT, EIO, EMFILE, EINTR}},
    {"fstat", {EIO, ENOMEM, EOVERFLOW}},
    // Not EWOULDBLOCK: on a file just made under a random name only another run's sweep can hold a
    // lock, and it removes the file (picture_syscalls_test has that race).
    {"flock", {ENOLCK}},
    {"getrandom", {EAGAIN, ENOSYS, EINTR}},
    {"write", {EIO, ENOSPC, EDQUOT, EFBIG, EINTR, SHORT_WRITE, NOTHING_WRITTEN}},
    {"fdatasync", {EIO, ENOSPC, EDQUOT, EROFS, EINVAL}},
    {"renameat", {EIO, ENOSPC, EDQUOT, EACCES, EROFS, EBUSY}},
    {"fsync", {EIO, ENOSPC, EDQUOT, EROFS, EINVAL}},
    {"close", {EIO, EINTR, ENOSPC, EDQUOT}},
    {"unlinkat", {EIO, EACCES, EROFS, EBUSY}},
    {"report", {EIO, ENOSPC, EDQUOT, EFBIG, EPIPE}},
};

// As a failure message gives it.
std::string error_name(int error) {
  if (error == SHORT_WRITE) return "a short write";
  if (error == NOTHING_WRITTEN) return "nothing written";
  return std::strerror(error);
}

// As the tool names it: a write of nothing is an I/O error.
std::string error_said(int error) {
  if (error == NOTHING_WRITTEN) return std::strerror(EIO);
  return error_name(error);
}

// A signal cuts one call short, never every later one; a short write is written on, and a disk that
// stays short is a full one (nothing written).
bool can_persist(int error) { return error != EINTR && error != SHORT_WRITE; }

Fault file_fault_of(const std::vector<std::string>& calls, std::size_t index, int error, bool persistent) {
  Fault fault = file_fault(calls, index);
  fault.error = error_said(error);
  fault.persistent = persistent;
  if (!persistent) return fault;
  std::vector<Fault> later;
  for (std::size_t i = index + 1; i < calls.size(); ++i)
    if (calls[i] == calls[index]) later.push_back(file_fault(calls, i));
  for (Fault& f : later) f.error = fault.error;
  add_later(fault, later);
  return fault;
}

// The whole run's calls, as a run with `faults` makes them.
std::vector<std::string> file_calls(const std::vector<file_system_faults::Fault>& faults,
                                    const fs::path& folder, SweepRun* run = nullptr) {
  fake_usb::reset();
  attach_sweep_camera();
  std::vector<std::string> calls;
  SweepRun made = run_tool_once(
      folder, [&] { file_system_faults::arm(faults); }, [&] { calls = file_system_faults::disarm(); });
  if (run != nullptr) *run = std::move(made);  // megabytes of the camera's traffic: not copied
  return calls;
}

// From then on, a file-system call fails at the first, the middle and the last call of its kind:
// from any other call of a picture's the run is that of the picture before or after it, and each
// run writes sixty pictures. Under emulation and the sanitizers, at the first alone.
std::set<std::size_t> persistent_positions(const std::vector<std::string>& calls) {
  std::map<std::string, std::vector<std::size_t>> by_kind;
  for (std::size_t i = 0; i < calls.size(); ++i) by_kind[file_fault(calls, i).kind].push_back(i);
  std::set<std::size_t> positions;
  for (const auto& [kind, of_its_kind] : by_kind) {
    positions.insert(of_its_kind.front());
    if (sample_every() > 1) continue;
    positions.insert(of_its_kind[of_its_kind.size() / 2]);
    positions.insert(of_its_kind.back());
  }
  return positions;
}

TEST_P(EveryCall, FileSystemCallFailsInTurn) {
  SweepRun recording;
  const std::vector<std::string> calls = file_calls({}, next_folder(), &recording);
  ASSERT_TRUE(broken_rules(recording, good_, {}).empty());
  std::set<std::string> kinds_seen;
  const std::set<std::size_t> persisting = persistent_positions(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto errors = FILE_SYSTEM_ERRORS.find(calls[i]);
    ASSERT_NE(errors, FILE_SYSTEM_ERRORS.end()) << calls[i];
    if (persistent_ ? persisting.count(i) == 0 : !sampled(i, calls[i], kinds_seen)) continue;
    for (int error : errors->second) {
      if (persistent_ && !can_persist(error)) continue;
      SweepRun run;
      file_calls({{static_cast<int>(i + 1), error, persistent_}}, next_folder(), &run);
      ++runs_made_;
      report(described(mode_, i + 1, calls.size(), calls[i], error_name(error)),
             broken_rules(run, good_, {file_fault_of(calls, i, error, persistent_)}), run);
      fs::remove_all(run.folder);
    }
  }
  std::printf("%zu file-system calls in a whole run, %d %s runs\n", calls.size(), runs_made_, mode_.c_str());
}

// As the libusb pairs: the first fault in the middle of its kind's calls, with each of its errors, the
// second at the first call of each kind after it.
TEST_F(FaultSweep, EveryPairOfFileSystemCallKindsFails) {
  const std::vector<std::string> calls = file_calls({}, next_folder());
  std::map<std::string, std::vector<std::size_t>> by_kind;
  for (std::size_t i = 0; i < calls.size(); ++i) by_kind[file_fault(calls, i).kind].push_back(i);
  int pairs = 0;
  std::size_t pair_index = 0;
  for (const auto& [first_kind, first_calls] : by_kind) {
    const std::size_t first = first_calls[first_calls.size() / 2];
    for (const int first_error : FILE_SYSTEM_ERRORS.at(calls[first])) {
      const file_system_faults::Fault first_armed{static_cast<int>(first + 1), first_error};
      const fs::path alone_folder = next_folder();
      const std::vector<std::string> alone = file_calls({first_armed}, alone_folder);
      fs::remove_all(alone_folder);
      const Fault first_fault = file_fault_of(alone, first, first_error, false);
      std::set<std::string> seconds_seen;
      for (std::size_t second = first + 1; second < alone.size(); ++second) {
        Fault second_fault = file_fault(alone, second);
        if (!seconds_seen.insert(second_fault.kind).second) continue;
        if (++pair_index % static_cast<std::size_t>(sample_every()) != 0) continue;
        const auto& errors = FILE_SYSTEM_ERRORS.at(alone[second]);
        const int error = errors[pair_index % errors.size()];
        second_fault.error = error_said(error);
        SweepRun run;
        file_calls({first_armed, {static_cast<int>(second + 1), error}}, next_folder(), &run);
        ++pairs;
        std::vector<Fault> faults = {first_fault};
        if (file_system_faults::struck() == 2) faults.push_back(second_fault);
        if (faults.size() == 2) weigh_pair(faults[0], faults[1]);
        report(described("pair", first + 1, alone.size(), alone[first], error_name(first_error)) + ", then " +
                   described("a second", second + 1, alone.size(), alone[second], error_name(error)),
               broken_rules(run, good_, faults), run);
        fs::remove_all(run.folder);
      }
    }
  }
  std::printf("%zu kinds of file-system call, %d runs with two faults\n", by_kind.size(), pairs);
}
#endif

std::string mode_name(const testing::TestParamInfo<bool>& mode) {
  return mode.param ? "persistent" : "transient";
}
INSTANTIATE_TEST_SUITE_P(Modes, EveryCall, testing::Bool(), mode_name);

// Every kind of call the sweeps fail is a row of the table of what is said, and every row a kind
// that some call of a run has.
TEST(Told, NamesEveryKindOfCallTheSweepsFail) {
  std::set<std::string> kinds;
  fake_usb::reset();
  attach_sweep_camera();
  TempDir work{work_base()};
  const SweepRun run = run_tool_once(work.path() / "run");
  for (const UsbCall& call : usb_calls(run.usb))
    if (USB_ERRORS.count(run.usb[call.event].call) != 0) kinds.insert(usb_fault(run.usb, call.event).kind);
#ifndef _WIN32
  const std::vector<std::string> calls = file_calls({}, work.path() / "files");
  for (std::size_t i = 0; i < calls.size(); ++i) kinds.insert(file_fault(calls, i).kind);
#endif
  std::set<std::string> rows;
  for (const ToldRow& row : TOLD) {
    rows.insert(row.kind);
    EXPECT_TRUE(row.line != nullptr || row.quiet_because != nullptr) << row.kind;
  }
  for (const std::string& kind : kinds) EXPECT_EQ(rows.count(kind), 1u) << kind;
}

#ifndef _WIN32  // one README for every platform; wine would read it through its own drive letters
// The sweeps' list of lines stands for the troubleshooting's: each example is there as written.
TEST(ListedLines, AreTheTroubleshootingsOwn) {
  std::ifstream in(TARNWICK_README);
  ASSERT_TRUE(in) << TARNWICK_README;
  const std::string readme{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto from = readme.find("## Troubleshooting");
  ASSERT_NE(from, std::string::npos);
  const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  // One line of text, as the backquoted spans run across line breaks.
  const std::string flat = std::regex_replace(section, std::regex(R"(\s*\n\s*)"), " ");
  for (const ListedLine& line : LISTED_LINES) {
    EXPECT_NE(flat.find(std::string("`") + line.example + "`"), std::string::npos) << line.example;
    if (std::strstr(line.example, "...") == nullptr && std::strstr(line.example, "FOLDER") == nullptr) {
      EXPECT_TRUE(std::regex_match(line.example, std::regex(line.pattern))) << line.example;
    }
  }
}
#endif

}  // namespace
