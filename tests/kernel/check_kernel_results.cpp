// What the unmodified tarnwick left in the QEMU guest, run against the emulated camera through the
// real kernel's USB stack (make kernel-test), checked like the end-to-end runs under umockdev:
// exit status, standard output byte for byte, every picture byte for byte against the tests' own
// reference, and the camera's trace on the bulk endpoints, the configuration requests that reach it
// and the clear-halts.
//   check_kernel_results RESULTS_DIR
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/expected_run.h"
#include "helpers/case_name.h"
#include "helpers/expected_traffic.h"
#include "helpers/frames_saved.h"
#include "helpers/temp_dir.h"

namespace {

namespace fs = std::filesystem;

fs::path results_dir;

// A run in the guest; its trace holds the lines this transport is checked on.
using GuestRun = RunResult;

bool checked(const std::string& line) {
  for (const char* start : {"out ", "in ", "configuration", "clear-halt", "stall", "unlink", "unplug"})
    if (line.starts_with(start)) return true;
  return false;
}

GuestRun read_run(const std::string& name) {
  const fs::path dir = results_dir / name;
  GuestRun run;
  std::ifstream(dir / "status") >> run.status;
  run.out = read_text(dir / "stdout.txt");
  run.err = read_text(dir / "stderr.txt");
  run.pictures = dir / "pictures";
  std::ifstream trace(dir / "trace.txt");
  for (std::string line; std::getline(trace, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (checked(line)) run.trace.push_back(line);
  }
  run.dump = read_dump(dir / "dump");
  return run;
}

// Over USB/IP the kernel stands between the tool and the camera: it selects configuration 1 itself
// while enumerating, answers the tool's configuration 2 itself (the camera has one configuration),
// passes the tool's configuration 1 on, and keeps claims and releases to itself.
std::vector<std::string> usbip_trace(const std::vector<DumpRow>& dump) {
  std::vector<std::string> trace = {"configuration 1", "configuration 1"};
  const auto transfers = transfers_trace(dump);
  trace.insert(trace.end(), transfers.begin(), transfers.end());
  return trace;
}

// A USB device never learns a read's length, and the controller answers the clear-halts itself:
// through the gadget the trace is compared without either.
std::vector<std::string> gadget_trace(const std::vector<DumpRow>& dump) {
  std::vector<std::string> trace;
  for (std::string line : usbip_trace(dump)) {
    if (line.starts_with("clear-halt ")) continue;
    if (line.starts_with("in ")) line.resize(std::string("in 81").size());
    trace.push_back(line);
  }
  return trace;
}

// The buses of tests/kernel/scenarios, in its words.
enum class Bus { vhci, xhci, dwc2, gadget, usbip_host };
constexpr Bus BUSES[] = {Bus::vhci, Bus::xhci, Bus::dwc2, Bus::gadget, Bus::usbip_host};

const char* name_of(Bus bus) {
  switch (bus) {
    case Bus::vhci:
      return "vhci";
    case Bus::xhci:
      return "xhci";
    case Bus::dwc2:
      return "dwc2";
    case Bus::gadget:
      return "gadget";
    case Bus::usbip_host:
      return "usbip_host";
  }
  return "";
}

enum class Ending {
  saved,              // the run ends by itself, with `frames` saved
  no_camera,          // "no device", nothing sent
  ctrl_c,             // SIGINT once five frames are reported: the frames taken by then, kept whole
  killed_then_again,  // SIGKILL once three are, then a run that must capture all 60
};

// What a scenario's run must leave, whatever the bus: tests/kernel/scenarios has one line for each.
struct Scenario {
  const char* name;
  Ending ending = Ending::saved;
  int status = 0;
  std::size_t frames = 60;
  std::string err{};
  bool whole_trace = true;             // the camera's trace is what the dump's traffic gives (where compared)
  bool ends_unplugged = false;         // nothing reaches the camera after its unplug (where compared)
  std::vector<Bus> overlong_cut_on{};  // buses whose controller cuts an overlong payload to the read
};

const std::string UNPLUGGED = "tarnwick: the camera was disconnected: 5 frames saved\n";
const std::string INTERRUPTED = "tarnwick: capture interrupted: 5 frames saved\n";

const Scenario SCENARIOS[] = {
    {.name = "whole_run"},
    {.name = "no_camera", .ending = Ending::no_camera, .status = 1},
    // A header that never comes: libusb's timeout gives up on the read, and the next header comes.
    {.name = "header_timeout"},
    // A payload longer than the read: the packet that does not fit is babble, the frame is lost. Linux's
    // dwc2 asks for whole packets (7,680 bytes for the last URB's 7,232) and trims what came to the
    // URB without an error: the frame is kept, and the payload's last 64 bytes come to the next
    // header read, which the tool skips.
    {.name = "babble", .overlong_cut_on = {Bus::dwc2}},
    // The frame endpoint halted once, until the tool clears it: no frame lost beyond the stalled read.
    {.name = "halt"},
    {.name = "unplug",
     .status = 3,
     .frames = 5,
     .err = UNPLUGGED,
     .whole_trace = false,
     .ends_unplugged = true},
    // The stop comes with the unplug: the disconnection is said first, then the stop.
    {.name = "stop_at_unplug",
     .status = 128 + 2,
     .frames = 5,
     .err = UNPLUGGED + INTERRUPTED,
     .whole_trace = false,
     .ends_unplugged = true},
    {.name = "ctrl_c", .ending = Ending::ctrl_c, .status = 128 + 2},
    // Every read stalls from frame 5 on: the run says so and ends with 3.
    {.name = "stopped_answering",
     .status = 3,
     .frames = 5,
     .err = "tarnwick: the camera stopped answering after frame 4: 5 frames saved; the last read failed: "
            "LIBUSB_ERROR_PIPE\n",
     .whole_trace = false},
    {.name = "killed_then_again", .ending = Ending::killed_then_again, .whole_trace = false},
};

// Whether the boot of that bus ran at all: the xHCI boot and the kernel's own server are x86-64's,
// the Raspberry Pi's arm64's.
bool lent(Bus bus) { return bus == Bus::xhci || bus == Bus::dwc2; }

bool boot_ran(Bus bus) {
  if (lent(bus)) return fs::exists(results_dir / (std::string(name_of(bus)) + "-boot"));
  if (bus == Bus::usbip_host) return fs::exists(results_dir / "usbip-host-boot");
  return true;
}

// Everything that differs by bus, for a run that passed the scenario's own checks. vhci: the camera
// over USB/IP, the kernel between it and the tool. gadget: the same camera on dummy_hcd, which never
// sees a read's length or a clear-halt, and whose unplug may come before the tool's next read (the
// tool may then take the stop first, and its shutdown says the camera is gone). xhci and dwc2: lent
// by tarnwick-emulator and usbredirect from the host; the trace holds usbredirect's requests too and
// is not compared, but usbredirect must end well. usbip_host: the gadget's camera exported by the
// kernel's own USB/IP server, the reference for tarnwick-usbip; the camera's program must end well.
void expect_as_the_bus_has_it(Bus bus, const Scenario& s, const GuestRun& run, const fs::path& dir) {
  const std::string name = s.name;
  if (s.ending == Ending::saved && bus == Bus::gadget && name == "stop_at_unplug") {
    EXPECT_TRUE(
        run.err == s.err ||
        run.err ==
            "tarnwick: camera shutdown command 0x6BB6B674: the write failed: LIBUSB_ERROR_NO_DEVICE\n" +
                INTERRUPTED)
        << run.err;
  } else if (s.ending == Ending::saved) {
    EXPECT_EQ(run.err, s.err);
  }
  if (lent(bus) || bus == Bus::usbip_host) {
    // usbredirect ends with the camera or when the host stops it, never by a crash.
    if (lent(bus) && s.ending == Ending::saved) {
      EXPECT_EQ(read_text(dir / "usbredirect-status"), "0\n");
    }
    if (bus == Bus::usbip_host) {
      EXPECT_EQ(read_text(dir / "camera-status"), "0\n");
    }
    return;
  }
  std::vector<std::string> trace = run.trace;
  if (s.ends_unplugged) {
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "unplug");
  }
  if (name == "halt" && bus == Bus::vhci) {
    expect_halt_cleared(run);  // the tool's clear-halt reaches the camera through the kernel
    return;
  }
  if (name == "halt") {
    EXPECT_EQ(std::erase(trace, "stall 81"), 1u);
  }
  if (name == "header_timeout" && bus == Bus::vhci) {
    // The unanswered read is in the trace, with its unlink, but not in the dump: it delivered nothing.
    const auto unlink = std::find(trace.begin(), trace.end(), "unlink 81");
    ASSERT_NE(unlink, trace.end());
    ASSERT_EQ(*(unlink - 1), "in 81 64");
    trace.erase(unlink - 1, unlink + 1);
  }
  if (s.whole_trace) {
    EXPECT_EQ(trace, bus == Bus::vhci ? usbip_trace(run.dump) : gadget_trace(run.dump));
  }
}

// A line of tests/kernel/scenarios on one of its buses.
struct KernelRun {
  Scenario scenario;
  Bus bus;
};

std::vector<KernelRun> kernel_runs() {
  std::vector<KernelRun> runs;
  std::ifstream list(KERNEL_SCENARIOS);
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, buses;
    words >> name >> buses;
    const auto row = std::find_if(std::begin(SCENARIOS), std::end(SCENARIOS),
                                  [&](const Scenario& s) { return name == s.name; });
    if (row == std::end(SCENARIOS)) {
      std::fprintf(stderr, "check_kernel_results: no expectation for the scenario %s\n", name.c_str());
      std::exit(2);
    }
    for (const Bus bus : BUSES)
      if (("," + buses + ",").find(std::string(",") + name_of(bus) + ",") != std::string::npos)
        runs.push_back({*row, bus});
  }
  return runs;
}

class Scenarios : public testing::TestWithParam<KernelRun> {};

TEST_P(Scenarios, AsTheScenarioSays) {
  const auto& [s, bus] = GetParam();
  if (!boot_ran(bus)) GTEST_SKIP() << "no " << name_of(bus) << " boot on this architecture";
  const std::string results = bus == Bus::vhci ? s.name : std::string(name_of(bus)) + "_" + s.name;
  const fs::path dir = results_dir / results;
  GuestRun run = read_run(results);
  run.overlong_cut_to_the_read =
      std::find(s.overlong_cut_on.begin(), s.overlong_cut_on.end(), bus) != s.overlong_cut_on.end();
  switch (s.ending) {
    case Ending::saved:
      EXPECT_EQ(run.status, s.status) << run.err;
      expect_frames_as_sent(run, s.frames);
      break;
    case Ending::no_camera:
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "no device\n");
      EXPECT_EQ(run.trace, std::vector<std::string>{});
      return;
    case Ending::ctrl_c: {
      EXPECT_EQ(run.status, s.status);
      const auto frames = static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')) - 1;
      EXPECT_GE(frames, 5u);
      EXPECT_LT(frames, 60u);
      EXPECT_EQ(run.err, "tarnwick: capture interrupted: " + frames_saved(frames) + "\n");
      expect_frames_as_sent(run, frames);
      break;
    }
    case Ending::killed_then_again:
      expect_capture_after_a_killed_run(run, dir / "first.txt", dir / "first-status.txt");
      break;
  }
  expect_as_the_bus_has_it(bus, s, run, dir);
}

std::string run_name(const testing::TestParamInfo<KernelRun>& info) {
  return std::string(name_of(info.param.bus)) + "_" + info.param.scenario.name;
}

INSTANTIATE_TEST_SUITE_P(Kernel, Scenarios, testing::ValuesIn(kernel_runs()), run_name);

// A board on a cable: the camera served with no command, the tool run on the host side, then
// SIGTERM to the camera, which ends with 0.
TEST(ThroughGadget, ServedAloneUntilSigterm) {
  const GuestRun run = read_run("gadget_alone");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, gadget_trace(run.dump));
  EXPECT_EQ(read_text(results_dir / "gadget_alone" / "camera-status"), "0\n");
  EXPECT_EQ(read_text(results_dir / "gadget_alone" / "camera-stderr.txt"), "");
}

// Each unplug's pull-up is restored while gadgetfs is still bound: the controller never stops twice
// or connects without a gadget driver.
TEST(ThroughGadget, KernelLogHasNoComplaintOfTheUnplugs) {
  const std::string log = read_text(results_dir / "gadget-kernel-log.txt");
  ASSERT_NE(log, "");
  for (const char* complaint : {"UDC had already stopped", "soft-connect without a gadget driver"})
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << " in:\n" << log;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: check_kernel_results RESULTS_DIR\n");
    return 2;
  }
  results_dir = argv[1];
  return RUN_ALL_TESTS();
}
