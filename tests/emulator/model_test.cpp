// The emulated camera's own behaviour: the camera the end-to-end tests rely on must itself be right.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "helpers/case_name.h"
#include "helpers/expected_traffic.h"
#include "model/camera_model.h"
#include "model/descriptors.h"
#include "model/scene.h"

namespace {

using emulator::CameraModel;
using emulator::Clock;
using emulator::FrameAnswer;
using emulator::Transfer;

const std::vector<std::uint8_t> STREAM_ON_PACKET = packet(STREAM_ON);
const std::vector<std::uint8_t> SHUTDOWN_PACKET = packet(STOP);

TEST(CameraModel, RepliesToEachCommandOnceAndStreamsOnlyAfterCmd72One) {
  CameraModel camera({0, 1, 0, {}});
  const auto t0 = Clock::now();
  EXPECT_EQ(camera.next_transfer(t0).kind, FrameAnswer::Kind::hold);  // not streaming yet
  EXPECT_FALSE(camera.reply().has_value());
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  EXPECT_EQ(camera.reply(), (std::vector<std::uint8_t>{0x72, 0xB6, 0xB6, 0x6B}));
  EXPECT_FALSE(camera.reply().has_value());

  const FrameAnswer header = camera.next_transfer(t0);
  ASSERT_EQ(header.kind, FrameAnswer::Kind::data);
  EXPECT_EQ(header.transfer.kind, Transfer::Kind::header);
  EXPECT_EQ(header.bytes.size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(header.bytes.begin(), header.bytes.begin() + 4),
            (std::vector<std::uint8_t>{0x1B, 0xB1, 0xB1, 0x1B}));
  const FrameAnswer payload = camera.next_transfer(t0);
  EXPECT_EQ(payload.transfer.kind, Transfer::Kind::payload);
  EXPECT_EQ(payload.bytes, emulator::scene_payload(1, 0));

  camera.command(SHUTDOWN_PACKET.data(), SHUTDOWN_PACKET.size(), t0);
  EXPECT_EQ(camera.next_transfer(t0).kind, FrameAnswer::Kind::hold);
}

TEST(CameraModel, PacesNewFramesAndRepeatsAHeaderNowAndThen) {
  CameraModel camera({25, 1, 2, {}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  EXPECT_EQ(camera.next_transfer(t0).transfer.kind, Transfer::Kind::header);  // frame 0 is due at once
  EXPECT_EQ(camera.next_transfer(t0).transfer.kind, Transfer::Kind::payload);
  const FrameAnswer early = camera.next_transfer(t0);
  ASSERT_EQ(early.kind, FrameAnswer::Kind::hold_until);
  EXPECT_EQ(early.due, t0 + std::chrono::milliseconds(40));
  const auto t1 = t0 + std::chrono::milliseconds(40);
  const FrameAnswer second = camera.next_transfer(t1);
  EXPECT_EQ(second.transfer.counter, camera.counter_of(0) + 1);
  EXPECT_EQ(camera.next_transfer(t1).transfer.kind, Transfer::Kind::payload);
  const FrameAnswer repeat = camera.next_transfer(t1);  // after every 2nd frame
  EXPECT_EQ(repeat.transfer.kind, Transfer::Kind::repeat);
  EXPECT_EQ(repeat.bytes, second.bytes);
}

TEST(CameraModel, FaultsHitTheirFrameOnly) {
  CameraModel camera({0, 1, 0, {{emulator::FaultKind::short_payload, 1}, {emulator::FaultKind::stall, 2}}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  std::vector<std::size_t> payload_sizes;
  int stalls = 0;
  for (int read = 0; read < 9; ++read) {
    const FrameAnswer answer = camera.next_transfer(t0);
    if (answer.kind == FrameAnswer::Kind::stall) ++stalls;
    if (answer.transfer.kind == Transfer::Kind::payload) payload_sizes.push_back(answer.bytes.size());
  }
  EXPECT_EQ(stalls, 1);
  EXPECT_EQ(payload_sizes, (std::vector<std::size_t>{38456, 38399, 38456, 38456}));
}

// A camera whose picture froze: the frame before comes again as a header alone, for good.
TEST(CameraModel, FrozenCameraRepeatsTheLastHeader) {
  CameraModel camera({0, 1, 0, {{emulator::FaultKind::frozen, 2}}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  std::vector<FrameAnswer> answers;
  for (int read = 0; read < 8; ++read) answers.push_back(camera.next_transfer(t0));
  for (int read = 4; read < 8; ++read) {
    const FrameAnswer& answer = answers[static_cast<std::size_t>(read)];
    ASSERT_EQ(answer.kind, FrameAnswer::Kind::data) << read;
    EXPECT_EQ(answer.transfer.kind, Transfer::Kind::repeat) << read;
    EXPECT_EQ(answer.bytes, answers[2].bytes) << read;  // frame 1's header
  }
}

TEST(CameraModel, HaltedFrameEndpointStallsUntilTheHostClearsIt) {
  CameraModel camera({0, 1, 0, {{emulator::FaultKind::halt, 1}}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  EXPECT_EQ(camera.next_transfer(t0).transfer.kind, Transfer::Kind::header);
  EXPECT_EQ(camera.next_transfer(t0).transfer.kind, Transfer::Kind::payload);
  for (int read = 0; read < 3; ++read)
    EXPECT_EQ(camera.next_transfer(t0).kind, FrameAnswer::Kind::stall) << read;
  camera.clear_halt(0x82);  // another endpoint's halt changes nothing
  EXPECT_EQ(camera.next_transfer(t0).kind, FrameAnswer::Kind::stall);
  camera.clear_halt(0x81);
  const FrameAnswer header = camera.next_transfer(t0);
  ASSERT_EQ(header.kind, FrameAnswer::Kind::data);
  EXPECT_EQ(header.transfer.frame, 1u);  // the frame due when it stalled comes next
}

// Stopped and started again a while later: the new stream's first frame is due at once and the next
// one a frame's time after it, not where the old stream's clock would have them.
TEST(CameraModel, FrameClockStartsAgainWithTheStream) {
  CameraModel camera({25, 1, 0, {}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  for (int frame = 0; frame < 3; ++frame) {
    const auto at = t0 + std::chrono::milliseconds(40 * frame);
    EXPECT_EQ(camera.next_transfer(at).transfer.kind, Transfer::Kind::header);
    EXPECT_EQ(camera.next_transfer(at).transfer.kind, Transfer::Kind::payload);
  }
  camera.command(SHUTDOWN_PACKET.data(), SHUTDOWN_PACKET.size(), t0 + std::chrono::seconds(1));

  const auto t1 = t0 + std::chrono::seconds(5);
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t1);
  const FrameAnswer first = camera.next_transfer(t1);
  ASSERT_EQ(first.kind, FrameAnswer::Kind::data);
  EXPECT_EQ(first.transfer.counter, camera.counter_of(3));  // the counters go on
  EXPECT_EQ(camera.next_transfer(t1).transfer.kind, Transfer::Kind::payload);
  const FrameAnswer early = camera.next_transfer(t1);
  ASSERT_EQ(early.kind, FrameAnswer::Kind::hold_until);
  EXPECT_EQ(early.due, t1 + std::chrono::milliseconds(40));
}

TEST(CameraModel, StartupOutOfOrderIsRemarked) {
  CameraModel camera({0, 1, 0, {}});
  const auto t0 = Clock::now();
  for (const auto& line : STARTUP) {
    if (!line.starts_with("out ")) continue;
    const auto bytes = packet(line);
    EXPECT_EQ(camera.command(bytes.data(), bytes.size(), t0), "") << line;
  }
  EXPECT_EQ(camera.command(SHUTDOWN_PACKET.data(), SHUTDOWN_PACKET.size(), t0), "");
  // Started again, the streaming command first: taken, but remarked.
  EXPECT_EQ(camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0),
            "remark: start-up command 1 of 7 due, word 6b");
  EXPECT_EQ(camera.next_transfer(t0).transfer.kind, Transfer::Kind::header);
}

// A read of the frame endpoint, as the bus carries it: whole 512-byte packets until the read is
// full or a packet is short; the rest of a transfer waits for the next read.
struct ReadCase {
  const char* name;
  std::vector<emulator::Fault> faults;  // at frame 0
  std::vector<std::size_t> reads;       // of frame 0's payload and on
  std::vector<std::pair<FrameAnswer::Kind, std::size_t>> answers;
};

class FrameReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReads, TakeWholePacketsUntilFullOrShort) {
  const ReadCase& c = GetParam();
  CameraModel camera({0, 1, 0, c.faults});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  ASSERT_EQ(camera.frame_read(t0, 64).bytes.size(), 32u);  // frame 0's header
  std::vector<std::uint8_t> received;
  ASSERT_EQ(c.reads.size(), c.answers.size());
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    const FrameAnswer answer = camera.frame_read(t0, c.reads[i]);
    EXPECT_EQ(answer.kind, c.answers[i].first) << "read " << i;
    EXPECT_EQ(answer.bytes.size(), c.answers[i].second) << "read " << i;
    if (answer.transfer.kind == Transfer::Kind::payload && answer.transfer.frame == 0) {
      EXPECT_EQ(answer.offset, received.size()) << "read " << i;
      received.insert(received.end(), answer.bytes.begin(), answer.bytes.end());
    }
  }
  const std::vector<std::uint8_t> scene = emulator::scene_payload(1, 0);
  const std::size_t same = std::min(received.size(), scene.size());
  EXPECT_TRUE(
      std::equal(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(same), scene.begin()))
      << "the payload's bytes came out of order";
}

using emulator::FaultKind;
constexpr auto DATA = FrameAnswer::Kind::data;
constexpr auto OVERFLOW = FrameAnswer::Kind::overflow;
constexpr auto HOLD = FrameAnswer::Kind::hold;
// The payload is 38,456 bytes: 75 packets and one of 56 bytes. The tool's reads: 64 for a header,
// 40,000 for a payload, which libusb splits into 16,384 + 16,384 + 7,232 without scatter-gather.
INSTANTIATE_TEST_SUITE_P(
    Packets, FrameReads,
    ::testing::Values(
        ReadCase{"one_read", {}, {40000, 64}, {{DATA, 38456}, {DATA, 32}}},
        ReadCase{
            "split", {}, {16384, 16384, 7232, 64}, {{DATA, 16384}, {DATA, 16384}, {DATA, 5688}, {DATA, 32}}},
        ReadCase{"multiple_of_512_leaves_the_rest", {}, {512, 40000}, {{DATA, 512}, {DATA, 37944}}},
        ReadCase{"one_byte_read_babbles", {}, {1, 64}, {{OVERFLOW, 1}, {DATA, 32}}},
        ReadCase{"header_sized_read_babbles", {}, {64, 64}, {{OVERFLOW, 64}, {DATA, 32}}},
        // 38,400 bytes fill their last packet: an empty packet ends the transfer, in a read of its own
        // when the read before was just full.
        ReadCase{"exact_ends_with_an_empty_packet",
                 {{FaultKind::exact_payload, 0}},
                 {40000, 64},
                 {{DATA, 38400}, {DATA, 32}}},
        ReadCase{"exact_split",
                 {{FaultKind::exact_payload, 0}},
                 {16384, 16384, 7232},
                 {{DATA, 16384}, {DATA, 16384}, {DATA, 5632}}},
        ReadCase{"exact_read_gets_the_empty_packet_next",
                 {{FaultKind::exact_payload, 0}},
                 {38400, 64, 64},
                 {{DATA, 38400}, {DATA, 0}, {DATA, 32}}},
        // 40,512 bytes: 78 packets fit 40,000 bytes, the 79th finds 64 bytes of room.
        ReadCase{"long_babbles_and_loses_the_rest",
                 {{FaultKind::long_payload, 0}},
                 {40000, 64},
                 {{OVERFLOW, 40000}, {DATA, 32}}},
        ReadCase{"long_babbles_in_the_last_urb",
                 {{FaultKind::long_payload, 0}},
                 {16384, 16384, 7232},
                 {{DATA, 16384}, {DATA, 16384}, {OVERFLOW, 7232}}},
        ReadCase{"short_split",
                 {{FaultKind::short_payload, 0}},
                 {16384, 16384, 7232},
                 {{DATA, 16384}, {DATA, 16384}, {DATA, 5631}}},
        // Halfway: after 37 packets, 18,944 bytes, in the second of three URBs.
        ReadCase{"disconnect_between_urbs",
                 {{FaultKind::disconnect_payload, 0}},
                 {16384, 16384},
                 {{DATA, 16384}, {FrameAnswer::Kind::disconnect, 2560}}},
        ReadCase{"disconnect_in_one_read",
                 {{FaultKind::disconnect_payload, 0}},
                 {40000},
                 {{FrameAnswer::Kind::disconnect, 18944}}},
        ReadCase{"hang_between_urbs",
                 {{FaultKind::hang_payload, 0}},
                 {16384, 16384, 7232, 64},
                 {{DATA, 16384}, {HOLD, 2560}, {HOLD, 0}, {HOLD, 0}}}),
    CaseName{});

TEST(Descriptors, TheCamerasBytes) {
  // Device 0x833C:0x0001, USB 2.0, 64-byte control packets, one configuration of one vendor-class
  // interface with bulk 0x03 OUT, 0x82 IN and 0x81 IN of 512 bytes.
  EXPECT_EQ(emulator::bytes_of(emulator::camera_device(0x833C, 0x0001)),
            (std::vector<std::uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x3C, 0x83, 0x01, 0x00, 0x00, 0x01, 0,
                                       0, 0, 1}));
  EXPECT_EQ(emulator::bytes_of(emulator::camera_configuration()),
            (std::vector<std::uint8_t>{9, 2,    39, 0,    1,    1, 0, 0x80, 0xFA, 9,    4,    0,    0,
                                       3, 0xFF, 0,  0,    0,    7, 5, 0x03, 2,    0x00, 0x02, 0,    7,
                                       5, 0x82, 2,  0x00, 0x02, 0, 7, 5,    0x81, 2,    0x00, 0x02, 0}));
}

TEST(FaultOption, ParsesKindAtFrame) {
  EXPECT_EQ(emulator::parse_fault("exact-payload@12")->frame, 12u);
  EXPECT_EQ(emulator::parse_fault("disconnect@0")->kind, emulator::FaultKind::disconnect);
  EXPECT_EQ(emulator::parse_fault("halt@1000000")->frame, 1000000u);
  for (const char* bad : {"stall", "stall@", "stall@x", "melt@3", "@3", "stall@3x", "stall@ 5", "stall@+5",
                          "stall@-1", "stall@1000001", "stall@99999999999999999999"})
    EXPECT_FALSE(emulator::parse_fault(bad).has_value()) << bad;
}

}  // namespace
