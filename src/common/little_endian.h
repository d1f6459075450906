// The camera's packets and the BMP files both store numbers low byte first.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t read_le16(const unsigned char* bytes) {
  // bytes[1] is promoted to int before the shift, so {0x34, 0x12} gives 0x1234 and the high byte
  // is kept.
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline constexpr std::uint32_t read_le32(const unsigned char* bytes) {
  // Each byte is widened to 32 bits before its shift, so bytes[3] << 24 cannot overflow a signed
  // int.
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline constexpr void write_le16(unsigned char* bytes, std::uint16_t value) {
  // The casts keep the low 8 bits of each shift: 0x1234 stores 0x34, then 0x12.
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

inline constexpr void write_le32(unsigned char* bytes, std::uint32_t value) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
  bytes[2] = static_cast<unsigned char>(value >> 16);
  bytes[3] = static_cast<unsigned char>(value >> 24);
}
