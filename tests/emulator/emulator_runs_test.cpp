// The emulator's own behaviour through whole runs under it: its own failures and statuses, the
// records on a full disk, the requests it refuses, the frame clock, the command's job control and
// files, and what it answers a device redirector. The tool's behaviour is e2e/'s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/emulated_run.h"
#include "e2e/expected_run.h"
#include "helpers/case_name.h"

namespace {

namespace fs = std::filesystem;

// The emulator's own failures have the statuses env and timeout use, apart from any the command
// gives: a script can tell them from the tool's.
struct EmulatorStatusCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> command;
  int status;
  std::string err_start;
};

class EmulatorStatus : public testing::TestWithParam<EmulatorStatusCase> {};

TEST_P(EmulatorStatus, OwnFailuresApartFromTheCommands) {
  const EmulatorStatusCase& c = GetParam();
  const EmulatedRun run = run_emulated(c.name, c.options, std::nullopt, c.command);
  EXPECT_EQ(run.status, c.status);
  EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
  EXPECT_FALSE(fs::exists(run.dir / "command_ran"));
}

const std::vector<std::string> TOUCH = {"/bin/sh", "-c", "touch command_ran"};

INSTANTIATE_TEST_SUITE_P(
    Failures, EmulatorStatus,
    testing::Values(
        // Before the command runs: it does not.
        EmulatorStatusCase{"unwritable_trace",
                           {"--trace", "/nonexistent/trace.txt"},
                           TOUCH,
                           125,
                           "tarnwick-emulator: cannot write the trace /nonexistent/trace.txt: " +
                               std::string(std::strerror(ENOENT)) + "\n"},
        EmulatorStatusCase{"wrong_option",
                           {"--no-such-option"},
                           TOUCH,
                           125,
                           "tarnwick-emulator: unknown option: --no-such-option\n"},
        EmulatorStatusCase{"command_not_runnable",
                           {},
                           {"/"},
                           126,
                           "cannot run /: " + std::string(std::strerror(EACCES)) + "\n"},
        EmulatorStatusCase{"command_not_found",
                           {},
                           {"no-such-command-here"},
                           127,
                           "cannot run no-such-command-here: " + std::string(std::strerror(ENOENT)) + "\n"},
        EmulatorStatusCase{"commands_own_status", {}, {"/bin/sh", "-c", "exit 126"}, 126, ""}),
    CaseName{});

// A trace or dump that the disk could not take whole (here /dev/full) is the emulator's own failure,
// said after the command has run: a record cut short would pass for the whole run.
struct FullRecordCase {
  const char* name;
  const char* option;
  const char* argument;  // under the run's record folder
  const char* full;      // the file there that is /dev/full
};

class RecordOnAFullDisk : public testing::TestWithParam<FullRecordCase> {};

TEST_P(RecordOnAFullDisk, IsTheEmulatorsOwnFailure) {
  const FullRecordCase& c = GetParam();
  const fs::path record = fs::path(E2E_ROOT) / (std::string(c.name) + "_record");
  fs::remove_all(record);
  fs::create_directories(record);
  fs::create_symlink("/dev/full", record / c.full);
  const fs::path argument = *c.argument != '\0' ? record / c.argument : record;
  const EmulatedRun run = run_emulated(c.name, {"--fps", "0", c.option, argument.string()});
  EXPECT_EQ(run.status, 125);
  const std::string what = std::string(c.option) == "--trace" ? "trace " : "dump ";
  EXPECT_EQ(run.err, "tarnwick-emulator: cannot write the " + what + (record / c.full).string() + ": " +
                         std::strerror(ENOSPC) + "\n");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 61) << run.out;  // the tool's run was whole
}

INSTANTIATE_TEST_SUITE_P(Records, RecordOnAFullDisk,
                         testing::Values(FullRecordCase{"trace_on_a_full_disk", "--trace", "trace.txt",
                                                        "trace.txt"},
                                         FullRecordCase{"dump_on_a_full_disk", "--dump", "", "index.tsv"}),
                         CaseName{});

TEST(Emulator, RequestsItCannotReadAreRefused) {
  const EmulatedRun run =
      run_in_shell("bad_pointers", {}, std::string(BAD_POINTERS) + R"sh( >requests.txt; exec "$0")sh");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string efault = std::strerror(EFAULT);
  EXPECT_EQ(read_text(run.dir / "requests.txt"),
            "capabilities: " + efault + "\nconfiguration: " + efault + "\nclaim: " + efault +
                "\nclear-halt: " + efault + "\nsubmit: " + efault + "\nsubmit a command: 0\nreap: " + efault +
                "\nreap again: " + std::strerror(EAGAIN) + "\n");
  expect_frames_as_sent(run, 60);
}

// Stopped and started again, the camera paces its frames from the new start: the next run's first
// header comes at once, never after libusb's 2 s timeout.
TEST(Emulator, FrameClockStartsAgainWithEachRun) {
  const EmulatedRun run = run_in_shell("two_runs", {"--fps", "25"}, R"sh(
    "$0" >first.txt 2>&1 || exit
    exec "$0")sh");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(count_lines(run.trace, "discard 81"), 0u);
  EXPECT_EQ(count_lines(run.trace, "claim 0"), 2u);
}

// From a terminal, the command is its foreground job, as under a shell: it reads the terminal and
// writes to it with tostop set, and the terminal is the caller's again after it.
TEST(Emulator, CommandIsTheTerminalsForegroundJob) {
  const fs::path dir = fs::path(E2E_ROOT) / "terminal";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string inner = std::string(CAMERA_EMULATOR) + " --fps 0 -- sh -c 'read a; echo got \\$a; " +
                            TARNWICK_TOOL + " | tail -n 1'; read b; echo then \\$b";
  const std::string command = "cd " + dir.string() +
                              " && printf 'one\\ntwo\\n' | timeout 120 script -qec \"stty tostop; " + inner +
                              "\" /dev/null >out.txt 2>&1; echo $? >status.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_text(dir / "status.txt"), "0\n");
  const std::string out = read_text(dir / "out.txt");
  EXPECT_NE(out.find("got one"), std::string::npos) << out;
  EXPECT_NE(out.find("frame 59 "), std::string::npos) << out;
  EXPECT_NE(out.find("then two"), std::string::npos) << out;
}

// The shell ends while the tool it started in the background is still stopping the camera: the
// camera stays until the tool has gone, and its shutdown is traced whole.
TEST(Emulator, CameraStaysUntilTheCommandsLastProcessEnds) {
  const EmulatedRun run = run_in_shell("background_tool", {"--fps", "25"}, R"sh(
    : >tool.txt
    "$0" >tool.txt 2>tool-err.txt & tool=$!
    until grep -q '^frame 3 ' tool.txt || ! kill -0 $tool 2>/dev/null; do sleep 0.05; done
    kill -TERM $tool)sh");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string err = read_text(run.dir / "tool-err.txt");
  EXPECT_TRUE(err.starts_with("tarnwick: capture interrupted: ")) << err;
  EXPECT_EQ(err.find("libumockdev"), std::string::npos) << err;
  expect_shutdown_last(run);
}

// A command that ends with the camera's node open many times over: umockdev drops those clients on
// its own thread just as the emulator ends, and the emulator says nothing about them. The race is
// narrow (a couple of runs in a hundred lost it), hence the runs.
TEST(Emulator, NodesOpenAtTheEndAreDroppedInSilence) {
  std::string opens = "exec";
  for (int fd = 3; fd <= 9; ++fd) opens += " " + std::to_string(fd) + "</dev/bus/usb/001/002";
  for (int i = 0; i < 100; ++i) {
    const EmulatedRun run = run_in_shell("open_at_the_end", {}, opens);
    ASSERT_EQ(run.status, 0) << "run " << i << ": " << run.err;
    ASSERT_EQ(run.err, "") << "run " << i;
  }
}

// None of the emulator's own files is open in the command: not its trace, its dump, or the camera's
// device node.
TEST(Emulator, CommandGetsNoneOfTheEmulatorsFiles) {
  const EmulatedRun run = run_in_shell("open_files", {}, R"sh(
    for f in /proc/$$/fd/*; do readlink "$f" || :; done >files.txt)sh");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string files = read_text(run.dir / "files.txt");
  ASSERT_NE(files, "");
  for (const std::string& own : {(run.dir / "trace.txt").string(), (run.dir / "dump").string(), run.testbed})
    EXPECT_EQ(files.find(own), std::string::npos) << own << " in:\n" << files;
}

// What a device redirector (usbredirect) and a guest's kernel ask of the camera besides a capture,
// answered as the kernel and a real device answer them: no driver bound to detach or attach, one
// alternate setting, the standard requests on endpoint 0, a stall for the rest. Through the real
// libusb, whose own mapping of the kernel's answers shows.
TEST(Emulator, AnswersADeviceRedirectorsRequests) {
  const EmulatedRun run = run_emulated("redirector_requests", {}, std::nullopt, {USB_REQUESTS});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {
      "kernel driver active: 0",
      "detach kernel driver: LIBUSB_ERROR_NOT_FOUND",
      "attach kernel driver: LIBUSB_ERROR_NOT_FOUND",
      "claim interface 0: 0",
      "alternate setting 0: 0",
      "alternate setting 1: LIBUSB_ERROR_NOT_FOUND",
      "device descriptor: 18 12 01 00 02 00 00 00 40 3c 83 01 00 00 01 00 00 00 01",
      "configuration head: 9 09 02 27 00 01 01 00 80 fa",
      "languages: 4 04 03 09 04",
      "string 1: LIBUSB_ERROR_PIPE",
      "device qualifier: 10 0a 06 00 02 00 00 00 40 01 00",
      "status: 2 00 00",
      "configuration: 1 01",
      "set interface 0: 0",
      "clear-halt 81: 0",
      "vendor request: LIBUSB_ERROR_PIPE",
      "reset: 0",
      "release interface 0: 0"};
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(count_lines(run.trace, "driver: detach"), 2u);  // the second by libusb, after the reset
  EXPECT_EQ(count_lines(run.trace, "reset"), 1u);
}

// A read split into URBs that meets a short transfer: as the kernel has it, the first URB comes back
// short and fails (EREMOTEIO), the continuation submitted after it is refused, and libusb returns
// what came. The next read starts a new transfer and takes a payload in three URBs.
TEST(Emulator, SplitReadEndsAtAShortUrb) {
  const EmulatedRun run = run_emulated("split_short_urb", {"--no-scatter-gather", "--fps", "0"}, std::nullopt,
                                       {USB_REQUESTS, "frame-reads"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"claim interface 0: 0", "stream: 8", "reply: 4", "header: 32",
                                             "payload: 38456", "release interface 0: 0"}));
  const std::vector<std::string> reads = {"in 81 16384", "in 81 refused", "in 81 16384", "in 81 16384",
                                          "in 81 7232"};
  std::vector<std::string> frame_lines;
  for (const std::string& line : run.trace)
    if (line.starts_with("in 81")) frame_lines.push_back(line);
  EXPECT_EQ(frame_lines, reads);
}

}  // namespace
