/*
 * Checks the camera protocol's byte layouts. A command packet is encoded from a command word, an
 * argument and a length, and the bytes it does not fill must be zero. The magic, counter and type
 * are read from the start of a frame header, all low byte first.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "helpers/case_name.h"

namespace {

// `length` is how many packet bytes are compared; `wire` is what those bytes must be.
struct PacketCase {
  const char* name;
  std::uint32_t word;
  std::uint32_t argument;
  int length;
  std::vector<unsigned char> wire;  // the bytes that go out
};

class CommandPacket : public testing::TestWithParam<PacketCase> {};

TEST_P(CommandPacket, EncodesExactWireBytes) {
  const PacketCase& c = GetParam();
  unsigned char packet[COMMAND_PACKET_SIZE];
  std::fill(std::begin(packet), std::end(packet), 0xEE);  // the encoder must zero what it does not fill
  encode_command(packet, c.word, c.argument, c.length);
  EXPECT_EQ(std::vector<unsigned char>(packet, packet + c.length), c.wire);
  // From the end of `wire` to the packet's end every byte must be 0: in the 4-byte case bytes 4 to
  // 7 stay zero even though an argument was given.
  for (std::size_t i = c.wire.size(); i < COMMAND_PACKET_SIZE; ++i) EXPECT_EQ(packet[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandPacket,
    testing::Values(
        PacketCase{"argument_little_endian", CMD_72, 0x04030201, 8, {0x72, 0xB6, 0xB6, 0x6B, 1, 2, 3, 4}},
        // A 4-byte packet carries no argument even when one is given.
        PacketCase{"short_packet_drops_argument", CMD_6B, 0xDEADBEEF, 4, {0x6B, 0xB6, 0xB6, 0x6B}}),
    CaseName{});

// Magic is at bytes 0 to 3, the counter at 4 to 7, read as 0x80000205 with its top bit set, and
// the type at byte 12; bytes 8 to 11 are read by none of the three.
TEST(FrameHeader, ReadsLittleEndianFields) {
  std::array<unsigned char, HEADER_BUFFER_SIZE> header{};
  const unsigned char start[] = {0x1B, 0xB1, 0xB1, 0x1B, 0x05, 0x02, 0x00,
                                 0x80, 0xAA, 0xBB, 0xCC, 0xDD, 0xFE};
  std::copy(std::begin(start), std::end(start), header.begin());
  EXPECT_EQ(header_magic(header.data()), FRAME_MAGIC);
  EXPECT_EQ(header_counter(header.data()), 0x80000205u);
  EXPECT_EQ(header_type(header.data()), 0xFEu);
}

}  // namespace
