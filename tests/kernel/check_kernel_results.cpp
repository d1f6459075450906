// What the unmodified tarnwick left in the QEMU guest, run against the emulated camera through the
// real kernel's USB stack (make kernel-test), checked like the end-to-end runs under umockdev:
// exit status, standard output byte for byte, every picture byte for byte against the tests' own
// reference, and the camera's trace on the bulk endpoints, the configuration requests that reach it
// and the clear-halts.
//   check_kernel_results RESULTS_DIR
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/expected_run.h"
#include "helpers/case_name.h"
#include "helpers/expected_traffic.h"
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

TEST(RealKernel, WholeRunAtTheCamerasPace) {
  const GuestRun run = read_run("whole_run");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, usbip_trace(run.dump));
}

TEST(RealKernel, NoCameraAttached) {
  const GuestRun run = read_run("no_camera");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "no device\n");
  EXPECT_EQ(run.trace, std::vector<std::string>{});
}

// A header that never comes: libusb's timeout makes the kernel unlink the read at the camera.
TEST(RealKernel, HeaderReadTimesOut) {
  const GuestRun run = read_run("header_timeout");
  EXPECT_EQ(run.status, 0) << run.err;
  expect_frames_as_sent(run, 60);
  // The unanswered read is in the trace, with its unlink, but not in the dump: it delivered nothing.
  std::vector<std::string> trace = run.trace;
  const auto unlink = std::find(trace.begin(), trace.end(), "unlink 81");
  ASSERT_NE(unlink, trace.end());
  ASSERT_EQ(*(unlink - 1), "in 81 64");
  trace.erase(unlink - 1, unlink + 1);
  EXPECT_EQ(trace, usbip_trace(run.dump));
}

// A payload longer than the read: the packet that does not fit is babble, the frame is lost, the
// next one comes.
TEST(RealKernel, LongPayloadIsBabble) {
  const GuestRun run = read_run("babble");
  EXPECT_EQ(run.status, 0) << run.err;
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(run.trace, usbip_trace(run.dump));
}

// The tool's clear-halt reaches the camera through the kernel.
TEST(RealKernel, HaltedFrameEndpointIsCleared) { expect_halt_cleared(read_run("halt")); }

TEST(RealKernel, CameraUnpluggedMidRun) {
  const GuestRun run = read_run("unplug");
  EXPECT_EQ(run.status, 3) << run.err;  // the camera went away
  expect_frames_as_sent(run, 5);
  EXPECT_EQ(run.err, "tarnwick: the camera was disconnected: 5 frames saved\n");
  ASSERT_FALSE(run.trace.empty());
  EXPECT_EQ(run.trace.back(), "unplug");
}

// The stop comes with the unplug: the disconnection is said first, then the stop, as under umockdev.
TEST(RealKernel, StoppedAsTheCameraWent) {
  const GuestRun run = read_run("stop_at_unplug");
  EXPECT_EQ(run.status, 128 + 2) << run.err;
  expect_frames_as_sent(run, 5);
  EXPECT_EQ(run.err,
            "tarnwick: the camera was disconnected: 5 frames saved\ntarnwick: capture interrupted: 5 frames "
            "saved\n");
}

// Every read stalls from frame 5 on: the run says so and ends with 3, as under umockdev.
TEST(RealKernel, CameraThatStopsAnsweringEndsWith3) {
  const GuestRun run = read_run("stopped_answering");
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err,
            "tarnwick: the camera stopped answering after frame 4: 5 frames saved; the last read failed: "
            "LIBUSB_ERROR_PIPE\n");
  expect_frames_as_sent(run, 5);
}

// Ctrl-C in the guest once five frames are reported: the frames taken by then are kept whole.
void expect_stopped_by_ctrl_c(const GuestRun& run) {
  EXPECT_EQ(run.status, 130);
  const auto frames = static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')) - 1;
  EXPECT_GE(frames, 5u);
  EXPECT_LT(frames, 60u);
  EXPECT_EQ(run.err, "tarnwick: capture interrupted: " + std::to_string(frames) + " frames saved\n");
  expect_frames_as_sent(run, frames);
}

TEST(RealKernel, CtrlCStopsTheCamera) {
  const GuestRun run = read_run("ctrl_c");
  expect_stopped_by_ctrl_c(run);
  EXPECT_EQ(run.trace, usbip_trace(run.dump));
}

// The same camera served by tarnwick-gadget through gadgetfs on the guest's dummy_hcd: device side
// and host side both the kernel's. A USB device never learns a read's length, and the controller
// answers the clear-halts itself: the trace is compared without either.
std::vector<std::string> gadget_trace(const std::vector<DumpRow>& dump) {
  std::vector<std::string> trace;
  for (std::string line : usbip_trace(dump)) {
    if (line.starts_with("clear-halt ")) continue;
    if (line.starts_with("in ")) line.resize(std::string("in 81").size());
    trace.push_back(line);
  }
  return trace;
}

struct GadgetCase {
  const char* name;
  int status;
  std::size_t frames;
  std::string err;
  bool unplugged = false;
};

class ThroughGadget : public testing::TestWithParam<GadgetCase> {};

TEST_P(ThroughGadget, AsThroughVhci) {
  const GadgetCase& c = GetParam();
  const GuestRun run = read_run(std::string("gadget_") + c.name);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.err, c.err);
  expect_frames_as_sent(run, c.frames);
  if (c.unplugged) {
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.back(), "unplug");
  } else if (c.status == 0) {
    EXPECT_EQ(run.trace, gadget_trace(run.dump));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ThroughGadget,
    testing::Values(
        GadgetCase{"whole_run", 0, 60, ""}, GadgetCase{"header_timeout", 0, 60, ""},
        GadgetCase{"babble", 0, 60, ""},
        GadgetCase{"unplug", 3, 5, "tarnwick: the camera was disconnected: 5 frames saved\n", true},
        GadgetCase{"stopped_answering", 3, 5,
                   "tarnwick: the camera stopped answering after frame 4: 5 frames saved; the last "
                   "read failed: LIBUSB_ERROR_PIPE\n"}),
    CaseName{});

// The halt is the controller's from the stall until the host clears it: one halt, and no frame lost
// to it beyond the stalled read.
TEST(ThroughGadget, HaltedFrameEndpointIsCleared) {
  const GuestRun run = read_run("gadget_halt");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  std::vector<std::string> trace = run.trace;
  EXPECT_EQ(std::erase(trace, "stall 81"), 1u);
  EXPECT_EQ(trace, gadget_trace(run.dump));
}

TEST(ThroughGadget, CtrlCStopsTheCamera) {
  const GuestRun run = read_run("gadget_ctrl_c");
  expect_stopped_by_ctrl_c(run);
  EXPECT_EQ(run.trace, gadget_trace(run.dump));
}

TEST(ThroughGadget, RunAfterAKilledRunCaptures) {
  const fs::path dir = results_dir / "gadget_killed_then_again";
  expect_capture_after_a_killed_run(read_run("gadget_killed_then_again"), dir / "first.txt",
                                    dir / "first-status.txt");
}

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

// The command's signal after the unplug. The gadget cannot see the host's reads, so the unplug
// comes when frame 5 is due, while the tool is still saving frame 4: the tool may take the stop
// before a read shows it the camera gone, and then its shutdown command says so.
TEST(ThroughGadget, StoppedAsTheCameraWent) {
  const GuestRun run = read_run("gadget_stop_at_unplug");
  EXPECT_EQ(run.status, 128 + 2) << run.err;
  expect_frames_as_sent(run, 5);
  const std::string stopped = "tarnwick: capture interrupted: 5 frames saved\n";
  EXPECT_TRUE(run.err == "tarnwick: the camera was disconnected: 5 frames saved\n" + stopped ||
              run.err ==
                  "tarnwick: camera shutdown command 0x6BB6B674: the write failed: LIBUSB_ERROR_NO_DEVICE\n" +
                      stopped)
      << run.err;
  ASSERT_FALSE(run.trace.empty());
  EXPECT_EQ(run.trace.back(), "unplug");
}

// Each unplug's pull-up is restored while gadgetfs is still bound: the controller never stops twice
// or connects without a gadget driver.
TEST(ThroughGadget, KernelLogHasNoComplaintOfTheUnplugs) {
  const std::string log = read_text(results_dir / "gadget-kernel-log.txt");
  ASSERT_NE(log, "");
  for (const char* complaint : {"UDC had already stopped", "soft-connect without a gadget driver"})
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << " in:\n" << log;
}

// The kernel's own USB/IP server as a reference for tarnwick-usbip: the camera on dummy_hcd,
// exported to vhci-hcd by usbip-host, where Debian's usbip tools go into the guest (x86-64). A
// killed run through it and through tarnwick-usbip must leave the kernel alike.
bool usbip_host_ran() { return fs::exists(results_dir / "usbip-host-boot"); }

TEST(ThroughKernelUsbipServer, WholeRun) {
  if (!usbip_host_ran()) GTEST_SKIP() << "no usbip tools for this architecture's guest";
  const GuestRun run = read_run("usbip_host_whole_run");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  EXPECT_EQ(read_text(results_dir / "usbip_host_whole_run" / "camera-status"), "0\n");
}

TEST(ThroughKernelUsbipServer, RunAfterAKilledRunCaptures) {
  if (!usbip_host_ran()) GTEST_SKIP() << "no usbip tools for this architecture's guest";
  const fs::path dir = results_dir / "usbip_host_killed_then_again";
  expect_capture_after_a_killed_run(read_run("usbip_host_killed_then_again"), dir / "first.txt",
                                    dir / "first-status.txt");
  EXPECT_EQ(read_text(dir / "camera-status"), "0\n");
}

// The same camera behind QEMU's xHCI controller, lent to the guest by tarnwick-emulator and
// usbredirect on the host: the guest's xhci_hcd moves the data in USB packets, as on a PC. The
// pictures and report are checked against the camera's dump as through vhci-hcd; the trace holds
// usbredirect's requests too, and is not compared whole.
struct XhciCase {
  const char* name;
  int status;
  std::size_t frames;
  std::string err;
};

// The xHCI boot runs on x86-64 only; kernel-test marks the results when it ran.
bool xhci_boot_ran() { return fs::exists(results_dir / "xhci-boot"); }

class ThroughXhci : public testing::TestWithParam<XhciCase> {};

TEST_P(ThroughXhci, AsThroughVhci) {
  if (!xhci_boot_ran()) GTEST_SKIP() << "no xHCI boot on this architecture";
  const XhciCase& c = GetParam();
  const GuestRun run = read_run(std::string("xhci_") + c.name);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.err, c.err);
  expect_frames_as_sent(run, c.frames);
  // usbredirect ended when the host stopped it, or with the camera, never by a crash.
  EXPECT_EQ(read_text(results_dir / (std::string("xhci_") + c.name) / "usbredirect-status"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ThroughXhci,
    testing::Values(XhciCase{"whole_run", 0, 60, ""}, XhciCase{"header_timeout", 0, 60, ""},
                    XhciCase{"babble", 0, 60, ""}, XhciCase{"halt", 0, 60, ""},
                    XhciCase{"unplug", 3, 5, "tarnwick: the camera was disconnected: 5 frames saved\n"},
                    XhciCase{"stopped_answering", 3, 5,
                             "tarnwick: the camera stopped answering after frame 4: 5 frames saved; the last "
                             "read failed: LIBUSB_ERROR_PIPE\n"}),
    CaseName{});

TEST(ThroughXhci, RunAfterAKilledRunCaptures) {
  if (!xhci_boot_ran()) GTEST_SKIP() << "no xHCI boot on this architecture";
  const GuestRun run = read_run("xhci_killed_then_again");
  expect_capture_after_a_killed_run(run, results_dir / "xhci_killed_then_again" / "first.txt",
                                    results_dir / "xhci_killed_then_again" / "first-status.txt");
}

TEST(ThroughXhci, CtrlCStopsTheCamera) {
  if (!xhci_boot_ran()) GTEST_SKIP() << "no xHCI boot on this architecture";
  expect_stopped_by_ctrl_c(read_run("xhci_ctrl_c"));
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
