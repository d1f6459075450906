// The tool on a host controller without bulk scatter-gather (a Raspberry Pi's own USB port, dwc2):
// libusb splits each 40,000-byte payload read into URBs of 16,384, 16,384 and 7,232 bytes. Whatever
// the camera does within or between those URBs, the run must end as it does with one URB.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "emulated_run.h"
#include "expected_run.h"
#include "helpers/case_name.h"

namespace {

const std::string SPLIT = "--no-scatter-gather";

TEST(SplitReads, WholeRunAtTheCamerasPace) {
  const EmulatedRun run = run_emulated("split_whole_run", {SPLIT, "--fps", "25", "--seed", "7"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, expected_trace(run.dump));
  // Every payload came in three URBs, the last one short.
  EXPECT_GE(count_lines(run.trace, "in 81 16384"), 120u);
  EXPECT_GE(count_lines(run.trace, "in 81 7232"), 60u);
  EXPECT_EQ(count_lines(run.trace, "in 81 40000"), 0u);
}

struct SplitFaultCase {
  const char* name;
  const char* fault;  // at camera frame 3, whose payload is the 4th
};

class SplitFault : public testing::TestWithParam<SplitFaultCase> {};

// The same fault with one URB and with three: the same status, report, lines and pictures.
TEST_P(SplitFault, EndsAsWithOneUrb) {
  const SplitFaultCase& c = GetParam();
  const EmulatedRun whole = run_emulated(std::string("whole_") + c.name, {"--fps", "0", "--fault", c.fault});
  const EmulatedRun split =
      run_emulated(std::string("split_") + c.name, {SPLIT, "--fps", "0", "--fault", c.fault});
  EXPECT_EQ(split.status, whole.status) << split.err;
  EXPECT_EQ(without_silence_notice(split.err), without_silence_notice(whole.err));
  EXPECT_EQ(split.out, whole.out);
  const std::size_t frames =
      static_cast<std::size_t>(std::count(split.out.begin(), split.out.end(), '\n')) - 1;
  expect_frames_as_sent(split, frames);
  if (std::find(split.trace.begin(), split.trace.end(), "unplug") == split.trace.end())
    expect_shutdown_last(split);
  else
    EXPECT_EQ(split.trace.back(), "release after unplug");
}

// Where each fault falls in the split read: before it (a header's faults), in its last URB (the
// payload's length), or between two of its URBs (halfway through the payload).
INSTANTIATE_TEST_SUITE_P(Kinds, SplitFault,
                         testing::Values(SplitFaultCase{"header_timeout_before", "header-timeout@3"},
                                         SplitFaultCase{"stall_before", "stall@3"},
                                         SplitFaultCase{"halt_before", "halt@3"},
                                         SplitFaultCase{"bad_magic_before", "bad-magic@3"},
                                         SplitFaultCase{"disconnect_before", "disconnect@3"},
                                         SplitFaultCase{"stall_forever_before", "stall-forever@3"},
                                         SplitFaultCase{"frozen_before", "frozen@3"},
                                         SplitFaultCase{"short_in_the_last_urb", "short-payload@3"},
                                         SplitFaultCase{"exact_in_the_last_urb", "exact-payload@3"},
                                         SplitFaultCase{"overflow_in_the_last_urb", "long-payload@3"},
                                         SplitFaultCase{"disconnect_between_urbs", "disconnect-payload@3"}),
                         CaseName{});

struct StopCase {
  const char* name;
  int signal_number;
};

class SplitStop : public testing::TestWithParam<StopCase> {};

// The signal comes while the second URB has half its bytes and the third none: libusb discards both,
// and the run stops the camera as it would after one URB.
TEST_P(SplitStop, StopsTheCameraWithinTheTimeouts) {
  const EmulatedRun run = run_emulated(
      std::string("split_stop_") + GetParam().name,
      {SPLIT, "--fps", "0", "--fault", "hang-payload@3", "--interrupt-at-hang", "--signal", GetParam().name});
  EXPECT_EQ(run.status, 128 + GetParam().signal_number);
  EXPECT_EQ(run.err, "tarnwick: capture interrupted: 3 frames saved\n");
  expect_frames_as_sent(run, 3);
  EXPECT_EQ(count_lines(run.trace, "discard 81"), 2u);
  expect_shutdown_last(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, SplitStop,
                         testing::Values(StopCase{"INT", SIGINT}, StopCase{"TERM", SIGTERM}), CaseName{});

// libusb's timeout in the middle of a split read: it discards the URBs under way, the kernel hands
// back the one that had bytes with them, and the tool goes on as after any timed-out read until
// it tells of the hung camera and Ctrl-C stops it.
TEST(SplitReads, TimeoutBetweenUrbsIsATimedOutRead) {
  const EmulatedRun run = run_emulated_until_said(
      "split_hang", {SPLIT, "--fps", "0", "--fault", "hang-payload@5"}, HANG_NOTICE_END);
  expect_hang_told_then_stopped(run, 5);
  // The payload's second and third URBs, then at least four header reads.
  EXPECT_GE(count_lines(run.trace, "discard 81"), 6u);
}

}  // namespace
