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
#include <vector>

#include "fake_usb/fake_usb.h"
#include "helpers/temp_dir.h"
#include "listed_lines.h"
#include "sweep_run.h"
#ifndef _WIN32
#include "file_system_faults.h"
#endif

namespace {

namespace fs = std::filesystem;
using fake_usb::Call;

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
  bool with_data = false;  // a read that brought part of its packet
};

// What libusb's documentation gives each call. libusb_get_device_descriptor is not failed: it always
// succeeds since libusb 1.0.16. libusb_exit, libusb_close and libusb_free_device_list return nothing.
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

TEST_F(FaultSweep, EveryLibusbCallFailsInTurn) {
  ASSERT_TRUE(broken_rules(recording_, good_, false).empty());
  std::vector<const fake_usb::Event*> calls;
  for (const auto& e : recording_.usb)
    if (fake_usb::can_fail(e.call)) calls.push_back(&e);
  std::set<std::string> kinds_seen;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const int position = static_cast<int>(i + 1);
    const std::string call = fake_usb::describe(*calls[i]);
    const auto errors = USB_ERRORS.find(calls[i]->call);
    if (errors == USB_ERRORS.end() || !sampled(i, call.substr(0, call.find(' ')), kinds_seen)) continue;
    for (const UsbError& error : errors->second) {
      fake_usb::reset();
      attach_sweep_camera();
      fake_usb::fail_at(position, error.status, error.with_data);
      const SweepRun run = run_tool_once(next_folder());
      report("libusb call " + std::to_string(position) + " of " + std::to_string(calls.size()) + " (" + call +
                 ") failing with " + libusb_error_name(error.status) +
                 (error.with_data ? " after part of its data" : ""),
             broken_rules(run, good_, false), run);
      fs::remove_all(run.folder);
    }
  }
  std::printf("%zu libusb calls in a whole run, %d runs\n", calls.size(), runs_);
}

#ifndef _WIN32
using file_system_faults::NOTHING_WRITTEN;
using file_system_faults::SHORT_WRITE;

// What each call can return when it puts a picture on disk or writes the report (EINTR where a signal
// can cut the call short).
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

std::string error_name(int error) {
  if (error == SHORT_WRITE) return "a short write";
  if (error == NOTHING_WRITTEN) return "nothing written";
  return std::strerror(error);
}

TEST_F(FaultSweep, EveryFileSystemCallFailsInTurn) {
  fake_usb::reset();
  attach_sweep_camera();
  file_system_faults::arm(0, 0);
  const SweepRun recording = run_tool_once(next_folder());
  const std::vector<std::string> calls = file_system_faults::disarm();
  ASSERT_TRUE(broken_rules(recording, good_, false).empty());
  std::set<std::string> kinds_seen;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const int position = static_cast<int>(i + 1);
    const auto errors = FILE_SYSTEM_ERRORS.find(calls[i]);
    ASSERT_NE(errors, FILE_SYSTEM_ERRORS.end()) << calls[i];
    if (!sampled(i, calls[i], kinds_seen)) continue;
    for (int error : errors->second) {
      fake_usb::reset();
      attach_sweep_camera();
      file_system_faults::arm(position, error);
      const SweepRun run = run_tool_once(next_folder());
      file_system_faults::disarm();
      report("file-system call " + std::to_string(position) + " of " + std::to_string(calls.size()) + " (" +
                 calls[i] + ") failing with " + error_name(error),
             broken_rules(run, good_, calls[i] == "report"), run);
      fs::remove_all(run.folder);
    }
  }
  std::printf("%zu file-system calls in a whole run, %d runs\n", calls.size(), runs_);
}
#endif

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
