/*
 * Packs and unpacks the 48-byte USB/IP headers, every field big-endian, by byte offset. decode
 * reads the five common words and then the fields that only a submit or an unlink carries.
 * ret_submit and ret_unlink build answers on a zeroed header from base.
 */
#include "usbip/usbip.h"

#include <cstddef>
#include <cstdint>

namespace emulator::usbip {
namespace {

// Reads big-endian: bytes 01 02 03 04 at `at` give 0x01020304.
std::uint32_t get32(const Header& h, std::size_t at) {
  return static_cast<std::uint32_t>(h[at]) << 24 | static_cast<std::uint32_t>(h[at + 1]) << 16 |
         static_cast<std::uint32_t>(h[at + 2]) << 8 | h[at + 3];
}

// Writes the most significant byte first, the inverse of get32.
void put32(Header& h, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

Header base(std::uint32_t command, std::uint32_t seqnum) {
  Header h{};  // devid, direction and endpoint stay 0 in answers
  put32(h, 0, command);
  put32(h, 4, seqnum);
  return h;
}

}  // namespace

Command decode(const Header& h) {
  Command c{};
  c.command = get32(h, 0);
  c.seqnum = get32(h, 4);
  c.devid = get32(h, 8);
  c.direction = get32(h, 12);
  c.endpoint = get32(h, 16);
  // Only submits carry the buffer length at 24 and the setup packet at 40..47, and only unlinks
  // carry a seqnum at 20. Fields a command lacks stay zero from c{}.
  if (c.command == CMD_SUBMIT) {
    c.buffer_length = static_cast<std::int32_t>(get32(h, 24));
    for (std::size_t i = 0; i < 8; ++i) c.setup[i] = h[40 + i];
  } else if (c.command == CMD_UNLINK) {
    c.unlink_seqnum = get32(h, 20);
  }
  return c;
}

Header ret_submit(std::uint32_t seqnum, std::int32_t status, std::int32_t actual_length) {
  Header h = base(RET_SUBMIT, seqnum);
  // A negative errno such as -EPIPE travels as its two's-complement bits.
  put32(h, 20, static_cast<std::uint32_t>(status));
  put32(h, 24, static_cast<std::uint32_t>(actual_length));
  // start frame, number of packets (0: not isochronous) and error count stay 0
  return h;
}

Header ret_unlink(std::uint32_t seqnum, std::int32_t status) {
  Header h = base(RET_UNLINK, seqnum);
  put32(h, 20, static_cast<std::uint32_t>(status));
  return h;
}

}  // namespace emulator::usbip
