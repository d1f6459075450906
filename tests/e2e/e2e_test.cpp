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
#include "helpers/frames_saved.h"
#include "helpers/temp_dir.h"

namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(count_lines(run.trace, "discard 81"), 1u);  // libusb gave up on the held header read
  EXPECT_EQ(count_lines(run.trace, "stall 81"), 1u);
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
  EXPECT_EQ(run.err, "tarnwick: the camera was disconnected: " + frames_saved(c.frames) + "\n");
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
  EXPECT_EQ(without_silence_notice(run.err), c.err);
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
  EXPECT_EQ(count_lines(run.trace, "release 0"), 1u);  // one run of the tool, its camera released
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
  EXPECT_TRUE(run.err.ends_with(" saved\n")) << run.err;
  EXPECT_LT(expected.size(), 60u);
  expect_shutdown_last(run);
}

// Standard streams closed by whoever started the tool (`tarnwick >&-`, a service manager), one or
// several: the number of a closed one must not go to libusb, a picture or another closed stream.
struct ClosedStreamCase {
  const char* name;
  const char* redirect;  // how the shell starts the tool
  std::vector<int> fds;  // the streams it closes
  std::vector<std::string> options;
  int status;
  std::size_t frames;
  std::string err;  // as the test's own standard error file saw it
};

class ClosedStream : public testing::TestWithParam<ClosedStreamCase> {};

// Like any report that cannot be written: the run stops as on Ctrl-C.
const std::string REPORT_CLOSED = "tarnwick: cannot write the report: " + std::string(std::strerror(EBADF)) +
                                  "\ntarnwick: capture interrupted: 0 frames saved\n";

// Closed by the shell that starts the tool, or for the emulator itself, which passes it on closed:
// none of the emulator's own files (its trace) takes the stream's place.
TEST_P(ClosedStream, NothingGoesAstray) {
  const ClosedStreamCase& c = GetParam();
  std::vector<std::string> options = {"--fps", "0"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  for (const EmulatedRun& run :
       {run_in_shell(c.name, c.options, std::string("exec \"$0\" ") + c.redirect),
        run_emulated_without(std::string(c.name) + "_for_the_emulator", c.fds, options)}) {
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
    testing::Values(ClosedStreamCase{.name = "stdout",
                                     .redirect = ">&-",
                                     .fds = {1},
                                     .options = {},
                                     .status = 130,
                                     .frames = 0,
                                     .err = REPORT_CLOSED},
                    ClosedStreamCase{.name = "stdin",
                                     .redirect = "<&-",
                                     .fds = {0},
                                     .options = {},
                                     .status = 0,
                                     .frames = 60,
                                     .err = ""},
                    // The stop's line goes nowhere; the run is as with standard error open.
                    ClosedStreamCase{.name = "stderr",
                                     .redirect = "2>&-",
                                     .fds = {2},
                                     .options = {"--interrupt-after", "5"},
                                     .status = 128 + SIGINT,
                                     .frames = 5,
                                     .err = ""},
                    // Two or three at once: each closed stream as when it is the only one.
                    ClosedStreamCase{.name = "stdin_and_stdout",
                                     .redirect = "<&- >&-",
                                     .fds = {0, 1},
                                     .options = {},
                                     .status = 130,
                                     .frames = 0,
                                     .err = REPORT_CLOSED},
                    ClosedStreamCase{.name = "stdin_and_stderr",
                                     .redirect = "<&- 2>&-",
                                     .fds = {0, 2},
                                     .options = {"--interrupt-after", "5"},
                                     .status = 128 + SIGINT,
                                     .frames = 5,
                                     .err = ""},
                    ClosedStreamCase{.name = "stdout_and_stderr",
                                     .redirect = ">&- 2>&-",
                                     .fds = {1, 2},
                                     .options = {},
                                     .status = 130,
                                     .frames = 0,
                                     .err = ""},
                    ClosedStreamCase{.name = "all_three",
                                     .redirect = "<&- >&- 2>&-",
                                     .fds = {0, 1, 2},
                                     .options = {},
                                     .status = 130,
                                     .frames = 0,
                                     .err = ""}),
    CaseName{});

TEST(EmulatedCamera, HaltedFrameEndpointIsCleared) {
  expect_halt_cleared(run_emulated("halt", {"--fps", "0", "--fault", "halt@6"}));
}

// A camera that stops answering after a few frames: a stall fails each read at once, so the run
// takes little time and says why it ended short, with 3, as for a camera that went away.
TEST(EmulatedCamera, FrameEndpointStalledForGood) {
  const EmulatedRun run = run_emulated("stall_forever", {"--fps", "0", "--fault", "stall-forever@4"});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(without_silence_notice(run.err),
            "tarnwick: the camera stopped answering after frame 3: 4 frames saved; the last read failed: "
            "LIBUSB_ERROR_PIPE\n");
  expect_frames_as_sent(run, 4);
  // The remaining 596 passes each end at a stalled header read; then the usual shutdown.
  EXPECT_EQ(count_lines(run.trace, "stall 81"), 596u);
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
  const EmulatedRun run =
      run_emulated_until_said("hang", {"--fps", "0", "--fault", "hang@5"}, HANG_NOTICE_END);
  expect_hang_told_then_stopped(run, 5);
  // At least five header reads timed out before the notice.
  EXPECT_GE(count_lines(run.trace, "discard 81"), 5u);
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
  EXPECT_EQ(count_lines(run.trace, "open"), 2u);
}

// Requests whose argument cannot be read or written get EFAULT, as from the kernel, and the camera
// serves the next program as if nothing had happened.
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
  // The configuration is refused as busy too; the claim's line alone says so, with what to do.
  EXPECT_EQ(read_text(run.dir / "second-err.txt"),
            "tarnwick: cannot claim interface 0 of the camera: LIBUSB_ERROR_BUSY: another program is "
            "using the camera; close it, then run again\n");
  const std::string first = read_text(run.dir / "first.txt");
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 61) << first;
  expect_shutdown_last(run);
}

}  // namespace
