// The emulated camera's own behaviour: the camera the end-to-end tests rely on must itself be right.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "helpers/expected_traffic.h"
#include "model/camera_model.h"
#include "model/descriptors.h"
#include "model/scene.h"

namespace {

using emulator::CameraModel;
using emulator::Clock;
using emulator::FrameAnswer;
using emulator::Packet;

const std::vector<std::uint8_t> STREAM_ON_PACKET = packet(STREAM_ON);
const std::vector<std::uint8_t> SHUTDOWN_PACKET = packet(STOP);

TEST(CameraModel, RepliesToEachCommandOnceAndStreamsOnlyAfterCmd72One) {
  CameraModel camera({0, 1, 0, {}});
  const auto t0 = Clock::now();
  EXPECT_EQ(camera.frame_read(t0).kind, FrameAnswer::Kind::hold);  // not streaming yet
  EXPECT_FALSE(camera.reply().has_value());
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  EXPECT_EQ(camera.reply(), (std::vector<std::uint8_t>{0x72, 0xB6, 0xB6, 0x6B}));
  EXPECT_FALSE(camera.reply().has_value());

  const FrameAnswer header = camera.frame_read(t0);
  ASSERT_EQ(header.kind, FrameAnswer::Kind::data);
  EXPECT_EQ(header.packet.kind, Packet::Kind::header);
  EXPECT_EQ(header.packet.bytes.size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(header.packet.bytes.begin(), header.packet.bytes.begin() + 4),
            (std::vector<std::uint8_t>{0x1B, 0xB1, 0xB1, 0x1B}));
  const FrameAnswer payload = camera.frame_read(t0);
  EXPECT_EQ(payload.packet.kind, Packet::Kind::payload);
  EXPECT_EQ(payload.packet.bytes, emulator::scene_payload(1, 0));

  camera.command(SHUTDOWN_PACKET.data(), SHUTDOWN_PACKET.size(), t0);
  EXPECT_EQ(camera.frame_read(t0).kind, FrameAnswer::Kind::hold);
}

TEST(CameraModel, PacesNewFramesAndRepeatsAHeaderNowAndThen) {
  CameraModel camera({25, 1, 2, {}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  EXPECT_EQ(camera.frame_read(t0).packet.kind, Packet::Kind::header);  // frame 0 is due at once
  EXPECT_EQ(camera.frame_read(t0).packet.kind, Packet::Kind::payload);
  const FrameAnswer early = camera.frame_read(t0);
  ASSERT_EQ(early.kind, FrameAnswer::Kind::hold_until);
  EXPECT_EQ(early.due, t0 + std::chrono::milliseconds(40));
  const auto t1 = t0 + std::chrono::milliseconds(40);
  const FrameAnswer second = camera.frame_read(t1);
  EXPECT_EQ(second.packet.counter, camera.counter_of(0) + 1);
  EXPECT_EQ(camera.frame_read(t1).packet.kind, Packet::Kind::payload);
  const FrameAnswer repeat = camera.frame_read(t1);  // after every 2nd frame
  EXPECT_EQ(repeat.packet.kind, Packet::Kind::repeat);
  EXPECT_EQ(repeat.packet.bytes, second.packet.bytes);
}

TEST(CameraModel, FaultsHitTheirFrameOnly) {
  CameraModel camera({0, 1, 0, {{emulator::FaultKind::short_payload, 1}, {emulator::FaultKind::stall, 2}}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  std::vector<std::size_t> payload_sizes;
  int stalls = 0;
  for (int read = 0; read < 9; ++read) {
    const FrameAnswer answer = camera.frame_read(t0);
    if (answer.kind == FrameAnswer::Kind::stall) ++stalls;
    if (answer.packet.kind == Packet::Kind::payload) payload_sizes.push_back(answer.packet.bytes.size());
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
  for (int read = 0; read < 8; ++read) answers.push_back(camera.frame_read(t0));
  for (int read = 4; read < 8; ++read) {
    const FrameAnswer& answer = answers[static_cast<std::size_t>(read)];
    ASSERT_EQ(answer.kind, FrameAnswer::Kind::data) << read;
    EXPECT_EQ(answer.packet.kind, Packet::Kind::repeat) << read;
    EXPECT_EQ(answer.packet.bytes, answers[2].packet.bytes) << read;  // frame 1's header
  }
}

TEST(CameraModel, HaltedFrameEndpointStallsUntilTheHostClearsIt) {
  CameraModel camera({0, 1, 0, {{emulator::FaultKind::halt, 1}}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  EXPECT_EQ(camera.frame_read(t0).packet.kind, Packet::Kind::header);
  EXPECT_EQ(camera.frame_read(t0).packet.kind, Packet::Kind::payload);
  for (int read = 0; read < 3; ++read)
    EXPECT_EQ(camera.frame_read(t0).kind, FrameAnswer::Kind::stall) << read;
  camera.clear_halt(0x82);  // another endpoint's halt changes nothing
  EXPECT_EQ(camera.frame_read(t0).kind, FrameAnswer::Kind::stall);
  camera.clear_halt(0x81);
  const FrameAnswer header = camera.frame_read(t0);
  ASSERT_EQ(header.kind, FrameAnswer::Kind::data);
  EXPECT_EQ(header.packet.frame, 1u);  // the frame due when it stalled comes next
}

// Stopped and started again a while later: the new stream's first frame is due at once and the next
// one a frame's time after it, not where the old stream's clock would have them.
TEST(CameraModel, FrameClockStartsAgainWithTheStream) {
  CameraModel camera({25, 1, 0, {}});
  const auto t0 = Clock::now();
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t0);
  for (int frame = 0; frame < 3; ++frame) {
    const auto at = t0 + std::chrono::milliseconds(40 * frame);
    EXPECT_EQ(camera.frame_read(at).packet.kind, Packet::Kind::header);
    EXPECT_EQ(camera.frame_read(at).packet.kind, Packet::Kind::payload);
  }
  camera.command(SHUTDOWN_PACKET.data(), SHUTDOWN_PACKET.size(), t0 + std::chrono::seconds(1));

  const auto t1 = t0 + std::chrono::seconds(5);
  camera.command(STREAM_ON_PACKET.data(), STREAM_ON_PACKET.size(), t1);
  const FrameAnswer first = camera.frame_read(t1);
  ASSERT_EQ(first.kind, FrameAnswer::Kind::data);
  EXPECT_EQ(first.packet.counter, camera.counter_of(3));  // the counters go on
  EXPECT_EQ(camera.frame_read(t1).packet.kind, Packet::Kind::payload);
  const FrameAnswer early = camera.frame_read(t1);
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
  EXPECT_EQ(camera.frame_read(t0).packet.kind, Packet::Kind::header);
}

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
  for (const char* bad : {"stall", "stall@", "stall@x", "melt@3", "@3", "stall@3x"})
    EXPECT_FALSE(emulator::parse_fault(bad).has_value()) << bad;
}

}  // namespace
