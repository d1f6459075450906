// USB/IP as the kernel's vhci-hcd speaks it after a device is attached: 48-byte headers, every field
// big-endian; a submitted URB's OUT data follows its header, an answered URB's IN data follows its
// answer. Pure byte work, and how a high-speed bulk IN transfer ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace emulator::usbip {

inline constexpr std::uint32_t CMD_SUBMIT = 1;
inline constexpr std::uint32_t CMD_UNLINK = 2;
inline constexpr std::uint32_t RET_SUBMIT = 3;
inline constexpr std::uint32_t RET_UNLINK = 4;
inline constexpr std::size_t HEADER_SIZE = 48;
inline constexpr std::uint32_t DIRECTION_IN = 1;

using Header = std::array<std::uint8_t, HEADER_SIZE>;

// A command from the kernel.
struct Command {
  std::uint32_t command;
  std::uint32_t seqnum;
  std::uint32_t devid;
  std::uint32_t direction;  // 0 OUT, 1 IN
  std::uint32_t endpoint;   // the endpoint's number, without the direction bit
  std::int32_t buffer_length;
  std::array<std::uint8_t, 8> setup;  // endpoint 0's setup packet
  std::uint32_t unlink_seqnum;        // CMD_UNLINK: the URB to cancel
};

Command decode(const Header& header);
Header ret_submit(std::uint32_t seqnum, std::int32_t status, std::int32_t actual_length);
Header ret_unlink(std::uint32_t seqnum, std::int32_t status);

}  // namespace emulator::usbip
