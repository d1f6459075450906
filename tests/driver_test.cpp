// A whole run of the tool through its driver, against the scripted stand-in for libusb.
#include "app/driver.h"

#include <gtest/gtest.h>

#include <string>

#include "expected_traffic.h"
#include "stand_in/fake_usb.h"

#include "case_name.h"

namespace {

using fake_usb::Call;

// The exit status of one run_tool call and everything it printed to standard output.
struct ToolRun {
  int status;
  std::string out;
};

// Standard output is captured only around run_tool and read back after it returns, so the report
// holds exactly that run's lines.
ToolRun run_captured() {
  testing::internal::CaptureStdout();
  const int status = run_tool();
  return {status, testing::internal::GetCapturedStdout()};
}

// One bus on which no camera is used: init_status and list_status are what the fake returns for
// library init and the device list, and trace is the exact call sequence expected.
struct NoCameraCase {
  const char* name;
  std::vector<fake_usb::Device> devices;
  int init_status;
  int list_status;
  Lines trace;
};

class NoCamera : public testing::TestWithParam<NoCameraCase> {};

TEST_P(NoCamera, SaysNoDeviceAndExitsWithOneSendingNothing) {
  const NoCameraCase& c = GetParam();
  // The fake is reset and set up before the run, so devices, statuses or trace lines from an
  // earlier case cannot leak in.
  fake_usb::reset();
  fake_usb::set_init_status(c.init_status);
  fake_usb::set_device_list_status(c.list_status);
  for (const auto& device : c.devices) fake_usb::add_device(device);

  const ToolRun run = run_captured();

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "no device\n");
  EXPECT_EQ(fake_usb::trace(), c.trace);
  // Every device reference taken with the list must be dropped, even when no device was used.
  EXPECT_EQ(fake_usb::live_device_references(), 0);
}

// When init fails the trace stops at "init"; when the list fails, "exit" follows with no "free
// list unref", since there is no list to free.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoCamera,
    testing::Values(NoCameraCase{"nothing_attached", {}, 0, 0, {"init", "list", "free list unref", "exit"}},
                    NoCameraCase{"other_vendor",
                                 {{0x1D6B, 2}},
                                 0,
                                 0,
                                 {"init", "list", "descriptor #0", "free list unref", "exit"}},
                    NoCameraCase{"camera_will_not_open",
                                 {{0x833C, 1, 0, LIBUSB_ERROR_ACCESS}},
                                 0,
                                 0,
                                 {"init", "list", "descriptor #0", "open #0", "free list unref", "exit"}},
                    // Without the library there is no camera to find, and no context to release.
                    NoCameraCase{"library_init_fails", {{}}, LIBUSB_ERROR_OTHER, 0, {"init"}},
                    NoCameraCase{
                        "device_list_fails", {{}}, 0, LIBUSB_ERROR_NO_MEM, {"init", "list", "exit"}}),
    CaseName{});

TEST(WithCamera, StartsStopsReleasesAndExitsWithZero) {
  fake_usb::reset();
  fake_usb::add_device({});

  const ToolRun run = run_captured();

  EXPECT_EQ(run.status, 0);
  // The device list is freed before any startup traffic; after the shutdown come interface 0's
  // release, the close and the library exit, in that order.
  Lines expected = {"init", "list", "descriptor #0", "open #0", "free list unref"};
  expected.insert(expected.end(), kStartup.begin(), kStartup.end());
  expected.insert(expected.end(), kShutdown.begin(), kShutdown.end());
  expected.insert(expected.end(), {"release 0", "close #0", "exit"});
  EXPECT_EQ(fake_usb::trace(), expected);
  EXPECT_EQ(fake_usb::open_handles(), 0);
  EXPECT_EQ(fake_usb::live_device_references(), 0);
}

}  // namespace
