// The real tarnwick binary against the emulated camera, through the real libusb.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulated_run.h"
#include "expected_run.h"
#include "helpers/case_name.h"
#include "helpers/expected_traffic.h"
#include "helpers/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The tool started by `script` under /bin/sh, where "$0" is the tool; the camera as fast as it is
// read, with `options` besides.
EmulatedRun run_in_shell(const char* name, const std::vector<std::string>& options,
                         const std::string& script) {
  std::vector<std::string> camera = {"--fps", "0"};
  camera.insert(camera.end(), options.begin(), options.end());
  return run_emulated(name, camera, std::nullopt, {"/bin/sh", "-c", script, TARNWICK_TOOL});
}

// The run's trace ends with the usual shutdown and release.
void expect_shutdown_last(const EmulatedRun& run) {
  const std::vector<std::string> shutdown = shutdown_trace();
  ASSERT_GE(run.trace.size(), shutdown.size());
  EXPECT_EQ(std::vector<std::string>(run.trace.end() - static_cast<std::ptrdiff_t>(shutdown.size()),
                                     run.trace.end()),
            shutdown);
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(EmulatedCamera, WholeRunAtTheCamerasPace) {
  const EmulatedRun run = run_emulated("whole_run", {"--fps", "25", "--seed", "7"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, expected_trace(run.dump));
  // The camera repeated headers now and then; they were read and skipped.
  EXPECT_GT(
      std::count_if(run.dump.begin(), run.dump.end(), [](const DumpRow& r) { return r.kind == "repeat"; }),
      0);
  EXPECT_FALSE(fs::exists(run.testbed));
}

// A run named by `name`, with these options for the emulator.
struct OptionsCase {
  const char* name;
  std::vector<std::string> options;
};

class NoCamera : public testing::TestWithParam<OptionsCase> {};

TEST_P(NoCamera, SaysNoDeviceAndSendsNothing) {
  const EmulatedRun run = run_emulated(GetParam().name, GetParam().options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "no device\n");
  EXPECT_EQ(run.trace, std::vector<std::string>{});            // no device was opened
  EXPECT_FALSE(fs::exists(run.pictures / "thermal_000.bmp"));  // nothing written
}

INSTANTIATE_TEST_SUITE_P(Buses, NoCamera,
                         testing::Values(OptionsCase{"empty_bus", {"--no-camera"}},
                                         OptionsCase{"other_vendor_only", {"--no-camera", "--other-device"}},
                                         OptionsCase{"camera_that_will_not_open",
                                                     {"--no-camera", "--unopenable-camera"}}),
                         CaseName{});

TEST(EmulatedCamera, FaultsCostTheFramesTheRulesSayAndNoMore) {
  // Frame 5's payload is short and frame 14's too long: both lost. The others arrive, some after a
  // timed-out header read (one real 2 s wait), a wrong magic or a stalled read.
  const EmulatedRun run =
      run_emulated("faults", {"--fps", "0", "--fault", "header-timeout@3", "--fault", "short-payload@5",
                              "--fault", "exact-payload@8", "--fault", "bad-magic@10", "--fault", "stall@12",
                              "--fault", "long-payload@14"});
  EXPECT_EQ(run.status, 0) << run.err;
  expect_frames_as_sent(run, 60);
  const auto expected = expected_frames(run.dump);
  // Camera frames 5 and 14 never became pictures; frame 8 (exactly 38,400 bytes) did.
  auto reported = [&](unsigned camera_frame) {
    for (const DumpRow& row : run.dump)
      if (row.frame == camera_frame && row.kind == "header")
        for (const auto& e : expected)
          if (e.line.find(" cnt=" + std::to_string(row.counter) + " ") != std::string::npos) return true;
    return false;
  };
  EXPECT_FALSE(reported(5));
  EXPECT_FALSE(reported(14));
  EXPECT_TRUE(reported(8));
  EXPECT_TRUE(reported(3));
  EXPECT_TRUE(reported(10));
  EXPECT_TRUE(reported(12));
  EXPECT_EQ(count(run.trace, "discard 81"), 1u);  // libusb gave up on the held header read
  EXPECT_EQ(count(run.trace, "stall 81"), 1u);
  EXPECT_EQ(run.trace.back(), "release 0");
}

struct UnplugCase {
  const char* name;
  const char* fault;
  std::size_t frames;  // saved before the camera went
};

class Unplug : public testing::TestWithParam<UnplugCase> {};

TEST_P(Unplug, RunEndsPromptlyAfterTryingTheShutdown) {
  const UnplugCase& c = GetParam();
  const EmulatedRun run = run_emulated(c.name, {"--fps", "0", "--fault", c.fault});
  EXPECT_EQ(run.status, 3) << run.err;  // a script must not take the run for a whole one
  expect_frames_as_sent(run, c.frames);
  // Said once; the shutdown that cannot reach the camera adds nothing.
  EXPECT_EQ(run.err,
            "tarnwick: the camera was disconnected: " + std::to_string(c.frames) + " frames saved\n");
  const auto unplug = std::find(run.trace.begin(), run.trace.end(), "unplug");
  ASSERT_NE(unplug, run.trace.end());
  // After the unplug every request fails at once: the remaining header reads (libusb refuses the
  // shutdown's transfers itself once it has seen the unplug), and the release that ends the run.
  EXPECT_TRUE(std::all_of(unplug + 1, run.trace.end(), [](const std::string& l) {
    return l == "submit after unplug" || l == "release after unplug";
  }));
  EXPECT_EQ(run.trace.back(), "release after unplug");
  EXPECT_FALSE(fs::exists(run.testbed));  // umockdev's folder is gone too
}

INSTANTIATE_TEST_SUITE_P(Moments, Unplug,
                         testing::Values(UnplugCase{"unplug_before_a_header", "disconnect@5", 5},
                                         UnplugCase{"unplug_during_a_payload", "disconnect-payload@3", 3}),
                         CaseName{});

// For a script that runs the tool: a capture that got no frame, or lost its camera, ends with 3; a
// stop wins over that, and that over pictures not saved (2).
struct OutcomeCase {
  const char* name;
  std::vector<std::string> options;
  const char* before_the_tool;  // shell commands, in the run's folder
  int status;
  std::size_t reported;
  std::size_t saved;
  std::string err;
};

class Outcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, ExitStatusSaysTheWorstThatHappened) {
  const OutcomeCase& c = GetParam();
  const EmulatedRun run = run_in_shell(c.name, c.options, std::string(c.before_the_tool) + "\nexec \"$0\"");
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')), c.reported + 1)
      << run.out;  // the banner first
  std::size_t saved = 0;
  if (fs::exists(run.pictures))
    for (const auto& entry : fs::directory_iterator(run.pictures))
      if (entry.is_regular_file() && entry.file_size() == 57654u) ++saved;
  EXPECT_EQ(saved, c.saved);
}

const std::string BLOCKED =
    "tarnwick: cannot write pictures/thermal_003.bmp: " + std::string(std::strerror(EISDIR)) + "\n";
const char* const BLOCK_A_PICTURE = "mkdir -p pictures/thermal_003.bmp";

INSTANTIATE_TEST_SUITE_P(
    Runs, Outcome,
    testing::Values(
        OutcomeCase{.name = "no_frame_at_all",
                    .options = {"--fault", "stall-forever@0"},
                    .before_the_tool = "",
                    .status = 3,
                    .reported = 0,
                    .saved = 0,
                    .err = "tarnwick: no frame came from the camera in 600 passes; the last read failed: "
                           "LIBUSB_ERROR_PIPE\n"},
        OutcomeCase{.name = "stopped_after_the_camera_went",
                    .options = {"--fault", "disconnect@5", "--interrupt-at-unplug"},
                    .before_the_tool = "",
                    .status = 128 + SIGINT,
                    .reported = 5,
                    .saved = 5,
                    .err = "tarnwick: the camera was disconnected: 5 frames saved\n"
                           "tarnwick: capture interrupted: 5 frames saved\n"},
        OutcomeCase{.name = "picture_blocked",
                    .options = {},
                    .before_the_tool = BLOCK_A_PICTURE,
                    .status = 2,
                    .reported = 60,
                    .saved = 59,
                    .err = BLOCKED},
        OutcomeCase{.name = "picture_blocked_then_the_camera_went",
                    .options = {"--fault", "disconnect@5"},
                    .before_the_tool = BLOCK_A_PICTURE,
                    .status = 3,
                    .reported = 5,
                    .saved = 4,
                    .err = BLOCKED + "tarnwick: the camera was disconnected: 4 frames saved\n"}),
    CaseName{});

TEST(EmulatedCamera, TwoCamerasTheFirstThatOpensIsUsed) {
  const EmulatedRun run =
      run_emulated("two_cameras", {"--fps", "0", "--second-camera", "--unopenable-camera"});
  EXPECT_EQ(run.status, 0) << run.err;
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, expected_trace(run.dump));  // the second camera's lines would carry its address
}

struct StopCase {
  const char* name;
  int signal_number;
};

class Stop : public testing::TestWithParam<StopCase> {};

TEST_P(Stop, StopsTheCameraKeepsThePicturesWholeAndEndsByTheSignal) {
  // The emulator sends the signal to the tool while it reads the 5th frame's payload.
  const EmulatedRun run =
      run_emulated(std::string("stop_") + GetParam().name,
                   {"--fps", "25", "--interrupt-after", "5", "--signal", GetParam().name});
  EXPECT_EQ(run.status, 128 + GetParam().signal_number);  // as a shell shows a process the signal ended
  EXPECT_EQ(run.err, "tarnwick: capture interrupted: 5 frames saved\n");
  expect_frames_as_sent(run, 5);  // the payload under way was read, and its frame kept
  EXPECT_FALSE(fs::exists(run.pictures / "thermal_005.bmp"));
  // No read after the last frame's: straight to the shutdown (CMD_74 and its reply) and the release.
  EXPECT_EQ(run.trace, expected_trace(run.dump));
  EXPECT_FALSE(fs::exists(run.testbed));
}

// Ctrl-C, a termination request, and the terminal closed.
INSTANTIATE_TEST_SUITE_P(Signals, Stop,
                         testing::Values(StopCase{"INT", SIGINT}, StopCase{"TERM", SIGTERM},
                                         StopCase{"HUP", SIGHUP}),
                         CaseName{});

// Too late to cut anything short: the whole capture and shutdown happen, and the run still ends as
// stopped.
class LateStop : public testing::TestWithParam<OptionsCase> {};

TEST_P(LateStop, EndsAsStoppedAfterTheWholeShutdown) {
  std::vector<std::string> options = {"--fps", "0"};
  options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
  const EmulatedRun run = run_emulated(GetParam().name, options);
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.err, "tarnwick: capture interrupted: 60 frames saved\n");
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, expected_trace(run.dump));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, LateStop,
    testing::Values(OptionsCase{"stop_during_the_last_payload", {"--interrupt-after", "60"}},
                    OptionsCase{"stop_during_the_shutdown", {"--interrupt-at-shutdown"}}),
    CaseName{});

// nohup tarnwick &, then logging out: the SIGHUP that its parent ignored stays ignored.
TEST(EmulatedCamera, HangupIgnoredAtStartStaysIgnored) {
  const EmulatedRun run =
      run_emulated("nohup", {"--fps", "25", "--interrupt-after", "5", "--signal", "HUP", "--nohup"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, expected_trace(run.dump));
}

// A script that runs the tool in a loop stops with it on Ctrl-C: bash goes on after a child that
// exited, even with 130, but not after one that the signal ended.
TEST(EmulatedCamera, CtrlCStopsTheScriptThatRunsTheTool) {
  const EmulatedRun run =
      run_emulated("script", {"--fps", "25", "--interrupt-after", "5"}, std::nullopt,
                   {"/bin/bash", "-c", "for i in 1 2; do \"$0\"; echo next run; done", TARNWICK_TOOL});
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_EQ(run.err, "tarnwick: capture interrupted: 5 frames saved\n");
  EXPECT_EQ(run.out.find("next run"), std::string::npos) << run.out;
  EXPECT_EQ(count(run.trace, "release 0"), 1u);  // one run of the tool, its camera released
}

// "tarnwick | head -3": the reader leaves after three lines; the next report line finds the pipe
// closed, and the run ends as on Ctrl-C, with the camera stopped and released.
TEST(EmulatedCamera, ReaderOfTheReportLeaves) {
  const EmulatedRun run = run_emulated("reader_leaves", {"--fps", "25"}, 3);
  EXPECT_EQ(run.status, 130) << run.err;
  const auto expected = expected_frames(run.dump);
  ASSERT_GE(expected.size(), 2u);
  EXPECT_EQ(run.out, BANNER + expected[0].line + "\n" + expected[1].line + "\n");
  EXPECT_TRUE(run.err.starts_with("tarnwick: capture interrupted: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(" frames saved\n")) << run.err;
  EXPECT_LT(expected.size(), 60u);
  expect_shutdown_last(run);
}

// Standard streams closed by whoever started the tool (`tarnwick >&-`, a service manager): the
// number of a closed one must not go to libusb or a picture.
struct ClosedStreamCase {
  const char* name;
  const char* redirect;  // how the shell starts the tool
  int fd;                // the stream it closes
  std::vector<std::string> options;
  int status;
  std::size_t frames;
  std::string err;  // as the test's own standard error file saw it
};

class ClosedStream : public testing::TestWithParam<ClosedStreamCase> {};

// Closed by the shell that starts the tool, or for the emulator itself, which passes it on closed:
// none of the emulator's own files (its trace) takes the stream's place.
TEST_P(ClosedStream, NothingGoesAstray) {
  const ClosedStreamCase& c = GetParam();
  std::vector<std::string> options = {"--fps", "0"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  for (const EmulatedRun& run :
       {run_in_shell(c.name, c.options, std::string("exec \"$0\" ") + c.redirect),
        run_emulated_without(std::string(c.name) + "_for_the_emulator", c.fd, options)}) {
    SCOPED_TRACE(run.dir.filename().string());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    if (c.frames > 0) {
      expect_frames_as_sent(run, c.frames);
    } else {
      // Nothing read after the banner failed, nothing written: straight to the shutdown.
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.dump.size(), 0u);
      EXPECT_FALSE(fs::exists(run.pictures / "thermal_000.bmp"));
    }
    for (const std::string& line : run.trace) {
      EXPECT_FALSE(line.starts_with("frame ") || line.starts_with("capturing ") ||
                   line.starts_with("tarnwick"))
          << line;
    }
    expect_shutdown_last(run);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStream,
    testing::Values(
        // Like any report that cannot be written: the run stops as on Ctrl-C.
        ClosedStreamCase{.name = "stdout",
                         .redirect = ">&-",
                         .fd = 1,
                         .options = {},
                         .status = 130,
                         .frames = 0,
                         .err = "tarnwick: cannot write the report: " + std::string(std::strerror(EBADF)) +
                                "\ntarnwick: capture interrupted: 0 frames saved\n"},
        ClosedStreamCase{
            .name = "stdin", .redirect = "<&-", .fd = 0, .options = {}, .status = 0, .frames = 60, .err = ""},
        // The stop's line goes nowhere; the run is as with standard error open.
        ClosedStreamCase{.name = "stderr",
                         .redirect = "2>&-",
                         .fd = 2,
                         .options = {"--interrupt-after", "5"},
                         .status = 128 + SIGINT,
                         .frames = 5,
                         .err = ""}),
    CaseName{});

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

TEST(EmulatedCamera, HaltedFrameEndpointIsCleared) {
  expect_halt_cleared(run_emulated("halt", {"--fps", "0", "--fault", "halt@6"}));
}

// A camera that stops answering after a few frames: a stall fails each read at once, so the run
// takes no time and says why it ended short, with 3, as for a camera that went away.
TEST(EmulatedCamera, FrameEndpointStalledForGood) {
  const EmulatedRun run = run_emulated("stall_forever", {"--fps", "0", "--fault", "stall-forever@4"});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err,
            "tarnwick: the camera stopped answering after frame 3: 4 frames saved; the last read failed: "
            "LIBUSB_ERROR_PIPE\n");
  expect_frames_as_sent(run, 4);
  // The remaining 596 passes each end at a stalled header read; then the usual shutdown.
  EXPECT_EQ(count(run.trace, "stall 81"), 596u);
  expect_shutdown_last(run);
}

// A camera whose picture froze answers every read, with the same header: not a failed camera.
TEST(EmulatedCamera, FrozenCameraAnsweredToTheEnd) {
  const EmulatedRun run = run_emulated("frozen", {"--fps", "0", "--fault", "frozen@5"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "tarnwick: the camera kept answering but sent only 5 distinct frames in 600 passes\n");
  expect_frames_as_sent(run, 5);
  EXPECT_EQ(run.trace, expected_trace(run.dump));
}

// A camera that hangs: every read waits for libusb's 2 s timeout. After 10 s of that the user is
// told once, and Ctrl-C ends the run with the camera stopped.
TEST(EmulatedCamera, HungCameraIsToldOfAndCtrlCStopsIt) {
  const std::string notice_end = " more passes, up to 20 minutes; Ctrl-C ends the run and stops the camera\n";
  const EmulatedRun run = run_emulated_until_said("hang", {"--fps", "0", "--fault", "hang@5"}, notice_end);
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_TRUE(run.err.starts_with("tarnwick: the camera has stopped answering: trying up to ")) << run.err;
  EXPECT_EQ(run.err.substr(run.err.find(notice_end) + notice_end.size()),
            "tarnwick: capture interrupted: 5 frames saved\n");
  expect_frames_as_sent(run, 5);
  // At least five header reads timed out before the notice; then the shutdown as usual.
  EXPECT_GE(count(run.trace, "discard 81"), 5u);
  expect_shutdown_last(run);
}

// A run killed mid-capture (SIGKILL: no shutdown, reads under way) and the next run under the same
// emulator: as with a real camera, the dead run's reads are cancelled, the camera streams on, and the
// next run starts it again and captures.
TEST(EmulatedCamera, RunAfterAKilledRunCaptures) {
  const EmulatedRun run = run_in_shell("after_a_killed_run", {"--fps", "25"}, R"sh(
    : >first.txt
    "$0" >first.txt 2>&1 &
    tool=$!
    until [ "$(grep -c '^frame' first.txt)" -ge 3 ] || ! kill -0 $tool 2>/dev/null; do sleep 0.05; done
    kill -KILL $tool
    wait $tool
    echo $? >first-status.txt
    exec "$0")sh");
  expect_capture_after_a_killed_run(run, run.dir / "first.txt", run.dir / "first-status.txt");
  EXPECT_EQ(count(run.trace, "open"), 2u);
}

// Requests whose argument cannot be read or written get EFAULT, as from the kernel, and the camera
// serves the next program as if nothing had happened.
TEST(EmulatedCamera, RequestsItCannotReadAreRefused) {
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

// Runs killed at random moments, inside any request (the capabilities, a reap): the camera outlives
// every one of them, and the run after them captures.
TEST(EmulatedCamera, RunAfterManyKilledRunsCaptures) {
  const EmulatedRun run = run_in_shell("many_killed_runs", {}, R"sh(
    i=0
    while [ $i -lt 60 ]; do
      "$0" >/dev/null 2>&1 & tool=$!
      sleep 0.0$((i % 6))
      kill -KILL $tool
      wait $tool
      i=$((i + 1))
    done 2>/dev/null
    exec "$0")sh");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::count_if(run.out.begin(), run.out.end(), [](char c) { return c == '\n'; }), 61);
  EXPECT_FALSE(fs::exists(run.testbed));
}

// Stopped and started again, the camera paces its frames from the new start: the next run's first
// header comes at once, never after libusb's 2 s timeout.
TEST(EmulatedCamera, FrameClockStartsAgainWithEachRun) {
  const EmulatedRun run = run_in_shell("two_runs", {"--fps", "25"}, R"sh(
    "$0" >first.txt 2>&1 || exit
    exec "$0")sh");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(count(run.trace, "discard 81"), 0u);
  EXPECT_EQ(count(run.trace, "claim 0"), 2u);
}

// From a terminal, the command is its foreground job, as under a shell: it reads the terminal and
// writes to it with tostop set, and the terminal is the caller's again after it.
TEST(EmulatedCamera, CommandIsTheTerminalsForegroundJob) {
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
TEST(EmulatedCamera, CameraStaysUntilTheCommandsLastProcessEnds) {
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

// None of the emulator's own files is open in the command: not its trace, its dump, or the camera's
// device node.
TEST(EmulatedCamera, CommandGetsNoneOfTheEmulatorsFiles) {
  const EmulatedRun run = run_in_shell("open_files", {}, R"sh(
    for f in /proc/$$/fd/*; do readlink "$f" || :; done >files.txt)sh");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string files = read_text(run.dir / "files.txt");
  ASSERT_NE(files, "");
  for (const std::string& own : {(run.dir / "trace.txt").string(), (run.dir / "dump").string(), run.testbed})
    EXPECT_EQ(files.find(own), std::string::npos) << own << " in:\n" << files;
}

// A second program finds the camera held by the first, as the kernel has it: its configuration and
// claim are refused with EBUSY, which it explains; it sends nothing more, says "no device" and ends
// with 1, and the first run's capture is undisturbed.
TEST(EmulatedCamera, SecondProgramIsRefusedTheCamera) {
  const EmulatedRun run = run_in_shell("second_program", {"--fps", "25"}, R"sh(
    : >first.txt
    "$0" >first.txt 2>first-err.txt & first=$!
    until grep -q '^frame 3 ' first.txt || ! kill -0 $first 2>/dev/null; do sleep 0.05; done
    "$0" >second.txt 2>second-err.txt
    echo $? >second-status.txt
    wait $first)sh");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_text(run.dir / "first-err.txt"), "");
  EXPECT_EQ(std::count(run.trace.begin(), run.trace.end(), "claim 0"), 1);
  EXPECT_EQ(std::count(run.trace.begin(), run.trace.end(), "claim 0 busy"), 1);
  for (const std::string& line : run.trace)
    EXPECT_FALSE(line.ends_with(" busy") && (line.starts_with("in ") || line.starts_with("out "))) << line;
  EXPECT_EQ(read_text(run.dir / "second-status.txt"), "1\n");
  EXPECT_EQ(read_text(run.dir / "second.txt"), "no device\n");
  EXPECT_EQ(read_text(run.dir / "second-err.txt"),
            "tarnwick: cannot select configuration 1 of the camera: LIBUSB_ERROR_BUSY\n"
            "tarnwick: cannot claim interface 0 of the camera: LIBUSB_ERROR_BUSY: another program is "
            "using the camera; close it, then run again\n");
  const std::string first = read_text(run.dir / "first.txt");
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 61) << first;
  expect_shutdown_last(run);
}

// What a device redirector (usbredirect) and a guest's kernel ask of the camera besides a capture,
// answered as the kernel and a real device answer them: no driver bound to detach or attach, one
// alternate setting, the standard requests on endpoint 0, a stall for the rest. Through the real
// libusb, whose own mapping of the kernel's answers shows.
TEST(EmulatedCamera, AnswersADeviceRedirectorsRequests) {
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
  EXPECT_EQ(count(run.trace, "driver: detach"), 2u);  // the second by libusb, after the reset
  EXPECT_EQ(count(run.trace, "reset"), 1u);
}

}  // namespace
