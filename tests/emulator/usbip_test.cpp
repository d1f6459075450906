// The emulated camera over USB/IP, with the test playing the kernel's vhci-hcd on a socket pair: the
// wire format, enumeration from the descriptors, and how bulk transfers end, stall and are unlinked.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "helpers/case_name.h"
#include "helpers/expected_traffic.h"
#include "model/camera_model.h"
#include "model/descriptors.h"
#include "program/options.h"
#include "program/session.h"
#include "usbip/usbip.h"
#include "usbip/usbip_transport.h"

namespace {

using namespace std::chrono_literals;
using emulator::usbip::Header;

void put32(Header& h, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

struct Reply {
  std::uint32_t command, seqnum;
  std::int32_t status, actual;
  std::vector<std::uint8_t> data;
};

class Usbip : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
    server_.adopt(ends_[0]);
  }
  void TearDown() override { close(ends_[1]); }

  // The kernel submits a URB; `data` follows an OUT one.
  void submit(std::uint32_t seqnum, unsigned endpoint, bool in, std::uint32_t length,
              std::array<std::uint8_t, 8> setup = {}, const std::vector<std::uint8_t>& data = {}) {
    Header h{};
    put32(h, 0, emulator::usbip::CMD_SUBMIT);
    put32(h, 4, seqnum);
    put32(h, 8, 1 << 16 | 2);
    put32(h, 12, in ? 1 : 0);
    put32(h, 16, endpoint);
    put32(h, 24, length);
    std::copy(setup.begin(), setup.end(), h.begin() + 40);
    ASSERT_EQ(write(ends_[1], h.data(), h.size()), 48);
    if (!data.empty()) {
      ASSERT_EQ(write(ends_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
  }
  void unlink(std::uint32_t seqnum, std::uint32_t victim) {
    Header h{};
    put32(h, 0, emulator::usbip::CMD_UNLINK);
    put32(h, 4, seqnum);
    put32(h, 20, victim);
    ASSERT_EQ(write(ends_[1], h.data(), h.size()), 48);
  }
  // The next answer, IN data included (`in`: the URB was an IN one).
  Reply next(bool in) {
    server_.serve(50ms);
    std::uint8_t h[48];
    Reply r{};
    if (recv(ends_[1], h, sizeof h, MSG_WAITALL) != 48) return r;
    r = {get32(h),
         get32(h + 4),
         static_cast<std::int32_t>(get32(h + 20)),
         static_cast<std::int32_t>(get32(h + 24)),
         {}};
    if (in && r.command == emulator::usbip::RET_SUBMIT && r.actual > 0) {
      r.data.resize(static_cast<std::size_t>(r.actual));
      if (recv(ends_[1], r.data.data(), r.data.size(), MSG_WAITALL) != r.actual) r.data.clear();
    }
    return r;
  }
  void start_streaming() {
    const std::vector<std::uint8_t> stream = packet(STREAM_ON);
    submit(1, 3, false, 8, {}, stream);
    EXPECT_EQ(next(false).actual, 8);
  }

  static emulator::Options camera_options() {
    emulator::Options options;
    options.config = {0,
                      1,
                      0,
                      {{emulator::FaultKind::long_payload, 1},
                       {emulator::FaultKind::halt, 2},
                       {emulator::FaultKind::header_timeout, 3}}};
    return options;
  }
  const emulator::Options options_ = camera_options();
  emulator::Session session_{options_};
  emulator::UsbipTransport server_{options_, session_};
  int ends_[2] = {-1, -1};
};

TEST_F(Usbip, EnumerationFromTheDescriptors) {
  submit(7, 0, true, 64, {0x80, 6, 0, 1, 0, 0, 64, 0});  // GET_DESCRIPTOR device, 64 bytes asked
  const Reply device = next(true);
  EXPECT_EQ(device.command, emulator::usbip::RET_SUBMIT);
  EXPECT_EQ(device.seqnum, 7u);
  EXPECT_EQ(device.status, 0);
  EXPECT_EQ(device.data, emulator::bytes_of(emulator::camera_device(0x833C, 0x0001)));  // 18 bytes

  submit(8, 0, true, 9, {0x80, 6, 0, 2, 0, 0, 9, 0});  // the configuration's first 9 bytes
  const Reply head = next(true);
  ASSERT_EQ(head.data.size(), 9u);
  EXPECT_EQ(head.data[2], 39);  // wTotalLength: the host asks again for all of it

  submit(9, 0, false, 0, {0x00, 9, 2, 0, 0, 0, 0, 0});  // SET_CONFIGURATION 2: the camera has one
  EXPECT_EQ(next(false).status, -EPIPE);
  submit(10, 0, false, 0, {0x00, 9, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(next(false).status, 0);
}

TEST_F(Usbip, BulkTransfersEndAsOnAHighSpeedBus) {
  start_streaming();
  submit(2, 1, true, 64);  // frame 0's header: 32 bytes, a short packet
  const Reply header = next(true);
  EXPECT_EQ(header.status, 0);
  EXPECT_EQ(header.actual, 32);
  submit(3, 1, true, 40000);
  EXPECT_EQ(next(true).actual, 38456);
  submit(4, 1, true, 64);
  EXPECT_EQ(next(true).actual, 32);
  // Frame 1's payload is 40,512 bytes: the packet that finds 64 bytes of room is babble.
  submit(5, 1, true, 40000);
  const Reply babble = next(true);
  EXPECT_EQ(babble.status, -EOVERFLOW);
  EXPECT_EQ(babble.actual, 40000);

  // Frame 2 halts the endpoint: every read stalls until the host clears the halt.
  for (std::uint32_t seqnum : {6u, 7u}) {
    submit(seqnum, 1, true, 64);
    EXPECT_EQ(next(true).status, -EPIPE);
  }
  submit(8, 0, false, 0, {0x02, 1, 0, 0, 0x81, 0, 0, 0});  // CLEAR_FEATURE(ENDPOINT_HALT) on 0x81
  EXPECT_EQ(next(false).status, 0);
  submit(9, 1, true, 64);
  EXPECT_EQ(next(true).actual, 32);
  submit(10, 1, true, 40000);
  EXPECT_EQ(next(true).actual, 38456);

  // Frame 3's header never comes: the host's timeout unlinks the read, which is cancelled.
  submit(11, 1, true, 64);
  server_.serve(20ms);
  unlink(12, 11);
  const Reply cancelled = next(false);
  EXPECT_EQ(cancelled.command, emulator::usbip::RET_UNLINK);
  EXPECT_EQ(cancelled.seqnum, 12u);
  EXPECT_EQ(cancelled.status, -ECONNRESET);
  unlink(13, 10);  // one already answered
  EXPECT_EQ(next(false).status, 0);
}

// The standard requests on endpoint 0 beyond enumeration, as the kernel passes them on from a
// program: the camera's answer, or a stall.
struct ControlCase {
  const char* name;
  std::array<std::uint8_t, 8> setup;
  int status;
  std::vector<std::uint8_t> data;
};

class UsbipControl : public Usbip, public testing::WithParamInterface<ControlCase> {};

TEST_P(UsbipControl, AnsweredAsTheCameraAnswersThem) {
  const ControlCase& c = GetParam();
  const bool in = (c.setup[0] & 0x80) != 0;
  submit(5, 0, in, static_cast<std::uint32_t>(c.setup[6] | c.setup[7] << 8), c.setup);
  const Reply reply = next(in);
  EXPECT_EQ(reply.seqnum, 5u);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.data, c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UsbipControl,
    testing::Values(
        ControlCase{"languages", {0x80, 6, 0, 3, 0, 0, 64, 0}, 0, {4, 3, 0x09, 0x04}},
        ControlCase{"no_string_1", {0x80, 6, 1, 3, 0x09, 0x04, 64, 0}, -EPIPE, {}},
        ControlCase{"device_qualifier", {0x80, 6, 0, 6, 0, 0, 64, 0}, 0, {10, 6, 0, 2, 0, 0, 0, 64, 1, 0}},
        ControlCase{"status", {0x80, 0, 0, 0, 0, 0, 2, 0}, 0, {0, 0}},
        ControlCase{"configuration", {0x80, 8, 0, 0, 0, 0, 1, 0}, 0, {1}},
        ControlCase{"interface_alternate_0", {0x01, 11, 0, 0, 0, 0, 0, 0}, 0, {}},
        ControlCase{"no_interface_alternate_1", {0x01, 11, 1, 0, 0, 0, 0, 0}, -EPIPE, {}},
        ControlCase{"clear_halt_81", {0x02, 1, 0, 0, 0x81, 0, 0, 0}, 0, {}},
        ControlCase{"vendor_request", {0xC0, 1, 0, 0, 0, 0, 4, 0}, -EPIPE, {}}),
    CaseName{});

}  // namespace
