// The camera's USB contract: ids, endpoints and the byte layouts of commands and frame headers. No
// USB calls here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/little_endian.h"

inline constexpr std::uint16_t CAMERA_VENDOR_ID = 0x833C;  // the product id is not examined

inline constexpr int CAMERA_CONFIGURATION = 1;
inline constexpr int CAMERA_INTERFACE = 0;

inline constexpr unsigned char EP_CMD_OUT = 0x03;   // bulk OUT: command packets
inline constexpr unsigned char EP_CMD_IN = 0x82;    // bulk IN: replies to command packets
inline constexpr unsigned char EP_FRAME_IN = 0x81;  // bulk IN: header packets and frame payloads

inline constexpr unsigned int USB_TIMEOUT_MS = 2000;  // every bulk transfer

inline constexpr std::uint32_t CMD_6B = 0x6BB6B66B;
inline constexpr std::uint32_t CMD_6C = 0x6BB6B66C;
inline constexpr std::uint32_t CMD_6F = 0x6BB6B66F;
inline constexpr std::uint32_t CMD_72 = 0x6BB6B672;  // sent with an argument: 8-byte packet
inline constexpr std::uint32_t CMD_73 = 0x6BB6B673;
inline constexpr std::uint32_t CMD_74 = 0x6BB6B674;  // shutdown

inline constexpr std::size_t COMMAND_PACKET_SIZE = 8;  // word, then the optional argument
inline constexpr std::size_t REPLY_BUFFER_SIZE = 4096;

inline constexpr std::uint32_t FRAME_MAGIC = 0x1BB1B11B;
inline constexpr int FRAME_WIDTH = 160;
inline constexpr int FRAME_HEIGHT = 120;
inline constexpr std::size_t FRAME_PIXELS = static_cast<std::size_t>(FRAME_WIDTH) * FRAME_HEIGHT;

// The camera sends 32-byte headers. A longer packet loses its frame on both platforms, and nothing
// wrong is saved: on Linux the read fails (an overflow); WinUSB hands over the first 64 bytes and
// keeps the rest for the next read, which then fails the payload's length check.
inline constexpr std::size_t HEADER_BUFFER_SIZE = 64;
inline constexpr std::size_t HEADER_MIN_SIZE = 28;
inline constexpr std::size_t PAYLOAD_BUFFER_SIZE = 40000;
inline constexpr std::size_t PAYLOAD_MIN_SIZE = FRAME_PIXELS * 2;  // 38,400 bytes

// The picture starts 14 words (28 bytes) into the payload; the statistics window (a frame's lo and
// hi) starts at word 0. So the picture's last 14 pixels are outside the window and may fall outside
// lo..hi, and a shortest payload (38,400 bytes) leaves them as the buffer held them.
inline constexpr std::size_t IMAGE_FIRST_WORD = 14;
inline constexpr std::uint32_t MAX_PIXEL_WORD = 0xFFFF;

using Payload = std::array<unsigned char, PAYLOAD_BUFFER_SIZE>;

// The first `length` bytes (4 or 8) go on the wire; the argument only in an 8-byte packet.
inline constexpr void encode_command(unsigned char (&packet)[COMMAND_PACKET_SIZE], std::uint32_t word,
                                     std::uint32_t argument, int length) {
  for (unsigned char& octet : packet) octet = 0;
  write_le32(packet, word);
  if (length > 7) write_le32(packet + 4, argument);
}

// Header packet fields, little-endian: magic at 0, frame counter at 4, frame type at 12.
inline constexpr std::uint32_t header_magic(const unsigned char* header) { return read_le32(header); }
inline constexpr std::uint32_t header_counter(const unsigned char* header) { return read_le32(header + 4); }
inline constexpr unsigned int header_type(const unsigned char* header) { return header[12]; }
