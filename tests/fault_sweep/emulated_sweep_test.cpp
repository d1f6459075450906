// The emulated camera's own faults at every frame of a whole run, through the real libusb and the
// unmodified tool; after each run the same rules as in the fake USB's sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/emulated_run.h"
#include "e2e/expected_run.h"
#include "listed_lines.h"

namespace {

namespace fs = std::filesystem;

struct FaultKind {
  const char* name;    // as --fault takes it
  bool split = false;  // through a kernel without scatter-gather: each payload read in three URBs
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The camera frames a good run at full speed captured, from the camera's own record of what it sent.
std::vector<unsigned> frames_of_a_good_run(const std::string& name, const std::vector<std::string>& bus) {
  std::vector<std::string> options = {"--fps", "0"};
  options.insert(options.end(), bus.begin(), bus.end());
  const EmulatedRun run = run_emulated(name, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, expected_trace(run.dump));
  std::set<unsigned> frames;
  for (const DumpRow& row : run.dump)
    if (row.kind == "header") frames.insert(row.frame);
  return {frames.begin(), frames.end()};
}

// The rules after a run: the frames reported are the pictures on disk, whole, as the camera sent
// them; the camera stopped and released, or gone; every line said is one the troubleshooting lists;
// the exit status: 3 for fewer than 60 frames from a camera that never runs out of them, else 0.
void expect_rules_kept(const EmulatedRun& run) {
  const std::vector<std::string> out = lines_of(run.out);
  const std::size_t frames = out.empty() ? 0 : out.size() - 1;
  expect_frames_as_sent(run, frames);
  EXPECT_EQ(run.status, frames < 60 ? 3 : 0) << run.err;
  const std::vector<std::string> err = lines_of(run.err);
  for (const std::string& line : err) EXPECT_TRUE(listed(line)) << "not in the troubleshooting: " << line;
  if (run.status != 0) {
    EXPECT_FALSE(err.empty());
  }

  ASSERT_FALSE(run.trace.empty());
  if (std::find(run.trace.begin(), run.trace.end(), "unplug") != run.trace.end()) {
    EXPECT_EQ(run.trace.back(), "release after unplug");
  } else {
    const std::vector<std::string> shutdown = shutdown_trace();
    ASSERT_GE(run.trace.size(), shutdown.size());
    EXPECT_TRUE(std::equal(shutdown.rbegin(), shutdown.rend(), run.trace.rbegin()))
        << "the camera was not stopped and released last: " << run.trace.back();
  }
  std::error_code none;
  for (const auto& entry : fs::directory_iterator(run.pictures, none))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  EXPECT_FALSE(fs::exists(run.testbed));
}

class EveryFrame : public testing::TestWithParam<FaultKind> {};

TEST_P(EveryFrame, RulesHold) {
  // The kinds run side by side: each in folders of its own.
  const std::string kind = GetParam().name;
  const std::string prefix = GetParam().split ? "sweep_split_" : "sweep_";
  const std::vector<std::string> bus =
      GetParam().split ? std::vector<std::string>{"--no-scatter-gather"} : std::vector<std::string>{};
  const std::vector<unsigned> frames = frames_of_a_good_run(prefix + kind + "_recording", bus);
  ASSERT_EQ(frames.size(), 60u);
  const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Split, every frame's payload meets the same three URBs: every third frame (each place in the
    // camera's cycle of seven, its repeated header among them) and the last.
    if (GetParam().split && i % 3 != 0 && i + 1 != frames.size()) continue;
    const unsigned frame = frames[i];
    const std::string fault = kind + "@" + std::to_string(frame);
    SCOPED_TRACE("the emulated camera's " + fault);
    const int failures_before = result.total_part_count();
    std::vector<std::string> options = {"--fps", "0", "--fault", fault};
    options.insert(options.end(), bus.begin(), bus.end());
    const EmulatedRun run = run_emulated(prefix + kind + "_" + std::to_string(frame), options);
    expect_rules_kept(run);
    if (result.total_part_count() == failures_before) fs::remove_all(run.dir);  // kept to look at
  }
}

std::string kind_name(const testing::TestParamInfo<FaultKind>& kind) {
  std::string name = kind.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// A stalled read, the frame endpoint halted until cleared, a header read that times out, the camera
// unplugged before a header or during a payload, a payload longer than the read (babble), one short.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryFrame,
                         testing::Values(FaultKind{"stall"}, FaultKind{"halt"}, FaultKind{"header-timeout"},
                                         FaultKind{"disconnect"}, FaultKind{"disconnect-payload"},
                                         FaultKind{"long-payload"}, FaultKind{"short-payload"}),
                         kind_name);

// The same, each payload read split into URBs of 16 KiB as on a Raspberry Pi's own USB port: the
// unplug falls between two URBs, the babble and the short packet in the last.
INSTANTIATE_TEST_SUITE_P(SplitKinds, EveryFrame,
                         testing::Values(FaultKind{"stall", true}, FaultKind{"halt", true},
                                         FaultKind{"header-timeout", true}, FaultKind{"disconnect", true},
                                         FaultKind{"disconnect-payload", true},
                                         FaultKind{"long-payload", true}, FaultKind{"short-payload", true}),
                         kind_name);

}  // namespace
