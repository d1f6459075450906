// Camera control against the fake USB: the exact traffic of finding, starting and
// stopping the camera.
#include "camera/camera.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "fake_usb/fake_usb.h"
#include "helpers/expected_traffic.h"
#include "protocol/protocol.h"

#include "helpers/case_name.h"

namespace {

using fake_usb::Call;

class CameraControl : public testing::Test {
 protected:
  void SetUp() override { handle_ = fake_usb::open_camera(); }
  void TearDown() override { libusb_close(handle_); }
  libusb_device_handle* handle_ = nullptr;
  std::atomic<bool> stop_{false};
};

// Every part of each expected line must be in standard error, and each line the camera control
// printed must be one of them: the step and libusb's error name, not the whole sentence.
void expect_lines(const std::string& err, const std::vector<std::vector<std::string>>& lines) {
  EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')), lines.size()) << err;
  for (const auto& parts : lines)
    for (const auto& part : parts) EXPECT_NE(err.find(part), std::string::npos) << part << " in " << err;
}

// A camera behaviour during the start-up: past the claim the traffic stays the fixed sequence whatever
// fails, and the first failure of each kind is printed. An interface that cannot be claimed may be
// another program's: nothing is sent to it.
struct StartupCase {
  const char* name;
  void (*camera)();
  Lines traffic;
  std::vector<std::vector<std::string>> lines;  // on standard error
  bool started = true;
};

const Lines UP_TO_THE_CLAIM(STARTUP.begin(), STARTUP.begin() + 3);

class Startup : public CameraControl, public testing::WithParamInterface<StartupCase> {};

TEST_P(Startup, SendsTheSevenCommandsAndSaysWhatFailed) {
  GetParam().camera();
  testing::internal::CaptureStderr();
  const bool started = start_camera(handle_, stop_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(started, GetParam().started);
  EXPECT_EQ(fake_usb::trace(), GetParam().traffic);
  expect_lines(err, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, Startup,
    testing::Values(
        StartupCase{"every_transfer_answered", [] {}, STARTUP, {}},
        // A camera with a single configuration refuses the second: normal, and not printed.
        StartupCase{"configuration_2_refused",
                    [] { fake_usb::fail_configuration(2, LIBUSB_ERROR_NOT_FOUND); },
                    STARTUP,
                    {}},
        StartupCase{"configuration_1_refused",
                    [] { fake_usb::fail_configuration(1, LIBUSB_ERROR_IO); },
                    STARTUP,
                    {{"configuration 1", "LIBUSB_ERROR_IO"}}},
        StartupCase{"interface_held_by_another_program",
                    [] { fake_usb::fail(Call::claim_interface, LIBUSB_ERROR_BUSY); },
                    UP_TO_THE_CLAIM,
                    {{"claim interface 0", "LIBUSB_ERROR_BUSY", "another program is using the camera"}},
                    false},
        // Another program holds the camera: the claim's line alone, which says what to do.
        StartupCase{"configuration_busy_as_the_interface",
                    [] {
                      fake_usb::fail(Call::set_configuration, LIBUSB_ERROR_BUSY);
                      fake_usb::fail(Call::claim_interface, LIBUSB_ERROR_BUSY);
                    },
                    UP_TO_THE_CLAIM,
                    {{"claim interface 0", "LIBUSB_ERROR_BUSY", "another program is using the camera"}},
                    false},
        StartupCase{"both_refused",
                    [] {
                      fake_usb::fail(Call::set_configuration, LIBUSB_ERROR_BUSY);
                      fake_usb::fail(Call::claim_interface, LIBUSB_ERROR_ACCESS);
                    },
                    UP_TO_THE_CLAIM,
                    {{"configuration 1", "LIBUSB_ERROR_BUSY"}, {"claim interface 0", "LIBUSB_ERROR_ACCESS"}},
                    false},
        // The first and the fifth commands fail to go out: no reply read for them, the others
        // answered as usual, one line for the first.
        StartupCase{
            "writes_fail",
            [] {
              for (int status : std::initializer_list<int>{LIBUSB_ERROR_TIMEOUT, 0, 0, 0, LIBUSB_ERROR_PIPE})
                fake_usb::queue_out(status);
            },
            unanswered(STARTUP, {1, 5}),
            {{"start-up command 0x6BB6B66B", "write", "LIBUSB_ERROR_TIMEOUT"}}},
        StartupCase{"replies_fail",
                    [] {
                      fake_usb::queue_in(EP_CMD_IN, {0, {1, 0, 0, 0}});
                      fake_usb::queue_in(EP_CMD_IN, {LIBUSB_ERROR_TIMEOUT, {}});
                      fake_usb::queue_in(EP_CMD_IN, {LIBUSB_ERROR_NO_DEVICE, {}});
                    },
                    STARTUP,
                    {{"start-up command 0x6BB6B66C", "reply read", "LIBUSB_ERROR_TIMEOUT"}}}),
    CaseName{});

// A stop raised during the start-up: configuration and claim as usual, the reply of a command
// already written is still read, then nothing more: no command and no pause.
struct StartupStopCase {
  const char* name;
  void (*arm)(std::atomic<bool>& stop);
  std::string last_line;  // of the start-up made, its `occurrence`th
  int occurrence;
};

class StartupStop : public CameraControl, public testing::WithParamInterface<StartupStopCase> {};

TEST_P(StartupStop, SendsNoFurtherCommandOrPause) {
  const StartupStopCase& c = GetParam();
  c.arm(stop_);
  start_camera(handle_, stop_);
  auto last = STARTUP.begin();
  for (int seen = 0; last != STARTUP.end(); ++last)
    if (*last == c.last_line && ++seen == c.occurrence) break;
  ASSERT_NE(last, STARTUP.end());
  EXPECT_EQ(fake_usb::trace(), Lines(STARTUP.begin(), last + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StartupStop,
    testing::Values(
        StartupStopCase{"before_the_first_command", [](std::atomic<bool>& stop) { stop = true; }, "claim 0",
                        1},
        StartupStopCase{
            "during_the_first_reply",
            [](std::atomic<bool>& stop) { fake_usb::during_read(EP_CMD_IN, 1, [&stop] { stop = true; }); },
            REPLY, 1},
        StartupStopCase{
            "during_a_reply_before_a_pause",
            [](std::atomic<bool>& stop) { fake_usb::during_read(EP_CMD_IN, 5, [&stop] { stop = true; }); },
            REPLY, 5},
        StartupStopCase{"during_the_first_pause",
                        [](std::atomic<bool>& stop) { fake_usb::during_pause(1, [&stop] { stop = true; }); },
                        "pause 300", 1},
        StartupStopCase{"during_the_second_pause",
                        [](std::atomic<bool>& stop) { fake_usb::during_pause(2, [&stop] { stop = true; }); },
                        "pause 500", 1},
        StartupStopCase{
            "during_the_streaming_commands_reply",
            [](std::atomic<bool>& stop) { fake_usb::during_read(EP_CMD_IN, 7, [&stop] { stop = true; }); },
            REPLY, 7}),
    CaseName{});

struct ShutdownCase {
  const char* name;
  void (*camera)();
  bool camera_gone;  // its disconnection was printed already
  Lines traffic;
  std::vector<std::vector<std::string>> lines;
};

class Shutdown : public CameraControl, public testing::WithParamInterface<ShutdownCase> {};

TEST_P(Shutdown, ClearsTheCommandPipesPausesAndSendsCmd74) {
  GetParam().camera();
  testing::internal::CaptureStderr();
  stop_camera(handle_, GetParam().camera_gone);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake_usb::trace(), GetParam().traffic);
  expect_lines(err, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, Shutdown,
    testing::Values(ShutdownCase{"answered", [] {}, false, SHUTDOWN, {}},
                    ShutdownCase{"clear_halt_fails",
                                 [] { fake_usb::fail(Call::clear_halt, LIBUSB_ERROR_PIPE); },
                                 false,
                                 SHUTDOWN,
                                 {}},
                    ShutdownCase{"command_write_fails",
                                 [] { fake_usb::queue_out(LIBUSB_ERROR_PIPE); },
                                 false,
                                 unanswered(SHUTDOWN, {1}),
                                 {{"shutdown command 0x6BB6B674", "write", "LIBUSB_ERROR_PIPE"}}},
                    ShutdownCase{"reply_read_fails",
                                 [] {
                                   fake_usb::queue_in(EP_CMD_IN, {LIBUSB_ERROR_TIMEOUT, {}});
                                 },
                                 false,
                                 SHUTDOWN,
                                 {{"shutdown command 0x6BB6B674", "reply read", "LIBUSB_ERROR_TIMEOUT"}}},
                    ShutdownCase{"camera_gone_and_printed_so",
                                 [] { fake_usb::queue_out(LIBUSB_ERROR_NO_DEVICE); },
                                 true,
                                 unanswered(SHUTDOWN, {1}),
                                 {}}),
    CaseName{});

// One command on its own: the status of the last transfer made, which the start-up and shutdown
// rows do not see. A phase that failed already stays quiet.
struct SendCase {
  const char* name;
  int write_status;
  int reply_status;
  int expected_status;
};

class SendCommand : public CameraControl, public testing::WithParamInterface<SendCase> {};

TEST_P(SendCommand, ReturnsTheLastTransfersStatus) {
  const SendCase& c = GetParam();
  fake_usb::queue_out(c.write_status);
  fake_usb::queue_in(EP_CMD_IN, {c.reply_status, {}});
  CommandPhase phase{"start-up", true};
  testing::internal::CaptureStderr();
  EXPECT_EQ(sendcmd(handle_, CMD_6B, 0, 4, phase), c.expected_status);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SendCommand,
    testing::Values(SendCase{"answered", 0, 0, 0},
                    SendCase{"write_times_out", LIBUSB_ERROR_TIMEOUT, 0, LIBUSB_ERROR_TIMEOUT},
                    SendCase{"reply_times_out", 0, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT}),
    CaseName{});

TEST_F(CameraControl, ReplyLongerThanTheBufferIsStillDrainedOnce) {
  fake_usb::queue_in(EP_CMD_IN, {0, std::vector<std::uint8_t>(5000, 0x55)});
  CommandPhase phase{"start-up"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(sendcmd(handle_, CMD_73, 0, 4, phase), LIBUSB_ERROR_OVERFLOW);
  EXPECT_EQ(fake_usb::trace(), (Lines{"out 03 73 b6 b6 6b", "in 82 4096"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwick: camera start-up command 0x6BB6B673: the reply read failed: LIBUSB_ERROR_OVERFLOW\n");
}

// find_camera: which device is opened, and what is tried on the way.
struct FindCase {
  const char* name;
  std::vector<fake_usb::Device> devices;
  int list_status;
  int opened;   // index of the device whose handle comes back, -1 for none
  Lines opens;  // every open attempted, in order
};

class FindCamera : public testing::TestWithParam<FindCase> {};

TEST_P(FindCamera, OpensTheFirstMatchingDeviceThatOpens) {
  const FindCase& c = GetParam();
  fake_usb::reset();
  fake_usb::set_device_list_status(c.list_status);
  for (const auto& device : c.devices) fake_usb::add_device(device);
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);

  testing::internal::CaptureStderr();
  libusb_device_handle* handle = find_camera(context);
  const std::string err = testing::internal::GetCapturedStderr();

  // One line on standard error for each camera that would not open, none for the others; a list that
  // cannot be had is one line too.
  std::size_t failed = c.list_status < 0 ? 1u : 0u;
  for (const auto& e : fake_usb::events_of(Call::open)) failed += e.status != 0 ? 1u : 0u;
  EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')), failed) << err;

  Lines opens;
  for (const auto& e : fake_usb::events_of(Call::open)) opens.push_back(fake_usb::describe(e));
  EXPECT_EQ(opens, c.opens);
  // The list is always released, with its references, once the walk is over.
  if (c.list_status >= 0) {
    ASSERT_EQ(fake_usb::events_of(Call::free_device_list).size(), 1u);
    EXPECT_EQ(fake_usb::events_of(Call::free_device_list)[0].value, 1);
  } else {
    EXPECT_TRUE(fake_usb::events_of(Call::free_device_list).empty());
  }
  if (c.opened < 0) {
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(fake_usb::live_device_references(), 0);
  } else {
    ASSERT_NE(handle, nullptr);
    libusb_set_configuration(handle, 1);
    EXPECT_EQ(fake_usb::events().back().device, c.opened);
    EXPECT_EQ(fake_usb::live_device_references(), 1);  // held by the open handle alone
    libusb_close(handle);
    EXPECT_EQ(fake_usb::live_device_references(), 0);
  }
}

constexpr std::uint16_t OTHER_VENDOR_ID = 0x1D6B;
const fake_usb::Device CAMERA{};
const fake_usb::Device OTHER_VENDOR{OTHER_VENDOR_ID, 0x0002};
const fake_usb::Device OTHER_PRODUCT_CAMERA{0x833C, 0x7777};
const fake_usb::Device UNOPENABLE{0x833C, 0x0001, 0, LIBUSB_ERROR_ACCESS};
const fake_usb::Device NO_DESCRIPTOR{0x833C, 0x0001, LIBUSB_ERROR_IO};

INSTANTIATE_TEST_SUITE_P(
    Devices, FindCamera,
    testing::Values(
        FindCase{"no_devices", {}, 0, -1, {}},
        FindCase{"other_vendors_only", {OTHER_VENDOR, OTHER_VENDOR}, 0, -1, {}},
        FindCase{"camera_after_others", {OTHER_VENDOR, CAMERA}, 0, 1, {"open #1"}},
        FindCase{"any_product_id", {OTHER_PRODUCT_CAMERA}, 0, 0, {"open #0"}},
        FindCase{"first_of_two_cameras", {CAMERA, CAMERA}, 0, 0, {"open #0"}},
        FindCase{
            "unopenable_camera_skipped", {UNOPENABLE, OTHER_VENDOR, CAMERA}, 0, 2, {"open #0", "open #2"}},
        FindCase{"only_unopenable_cameras", {UNOPENABLE, UNOPENABLE}, 0, -1, {"open #0", "open #1"}},
        FindCase{"unreadable_descriptor_skipped", {NO_DESCRIPTOR, CAMERA}, 0, 1, {"open #1"}},
        FindCase{"device_list_fails", {CAMERA}, LIBUSB_ERROR_NO_MEM, -1, {}}),
    CaseName{});

// What a person whose camera will not open is told: the device, libusb's error and, for the
// platform's usual cause, what to do about it.
struct OpenFailureCase {
  const char* name;
  int error;
  std::vector<std::string> advice;  // parts of what follows the error's name; none: nothing follows
};

class OpenFailure : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailure, NamesTheDeviceTheErrorAndWhatToDo) {
  const OpenFailureCase& c = GetParam();
  fake_usb::reset();
  fake_usb::add_device({0x833C, 0x0001, 0, c.error, 1, 4});
  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(find_camera(context), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  libusb_exit(context);

  const std::string named =
      std::string("tarnwick: cannot open the camera on bus 001 device 004: ") + libusb_error_name(c.error);
  EXPECT_TRUE(err.starts_with(named)) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(err.size() > named.size() + 1, !c.advice.empty()) << err;
  for (const auto& part : c.advice) EXPECT_NE(err.find(part), std::string::npos) << part << " in " << err;
}

const std::vector<OpenFailureCase> OPEN_FAILURES = {
#ifdef _WIN32
    {"no_driver", LIBUSB_ERROR_NOT_SUPPORTED, {"WinUSB", "Zadig"}},
    {"access", LIBUSB_ERROR_ACCESS, {}},
#else
    {"no_permission",
     LIBUSB_ERROR_ACCESS,
     {"70-tarnwick.rules", "udevadm control --reload-rules", "plugdev", "or run as root"}},
    {"not_supported", LIBUSB_ERROR_NOT_SUPPORTED, {}},
#endif
    {"busy", LIBUSB_ERROR_BUSY, {}},
    {"gone_meanwhile", LIBUSB_ERROR_NO_DEVICE, {}},
};

INSTANTIATE_TEST_SUITE_P(Causes, OpenFailure, testing::ValuesIn(OPEN_FAILURES), CaseName{});

}  // namespace
