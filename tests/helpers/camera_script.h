// The camera's frame stream for the fake USB: header packets and payloads queued on 0x81.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/little_endian.h"
#include "fake_usb/fake_usb.h"
#include "helpers/payload.h"
#include "protocol/protocol.h"

// A header packet: magic, counter at 4, type at 12; `size` bytes long (28 is the shortest valid).
inline std::vector<std::uint8_t> header_packet(std::uint32_t counter, unsigned type = 1,
                                               std::size_t size = 28, std::uint32_t magic = FRAME_MAGIC) {
  std::vector<std::uint8_t> bytes(size < 13 ? 13 : size, 0);
  write_le32(bytes.data(), magic);
  write_le32(bytes.data() + 4, counter);
  bytes[12] = static_cast<std::uint8_t>(type);
  bytes.resize(size);
  return bytes;
}

// A payload of `size` bytes whose every word is `fill`.
inline std::vector<std::uint8_t> payload_bytes(std::uint16_t fill, std::size_t size = PAYLOAD_MIN_SIZE) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    bytes[i] = static_cast<std::uint8_t>(fill);
    bytes[i + 1] = static_cast<std::uint8_t>(fill >> 8);
  }
  return bytes;
}

inline void send_header(std::uint32_t counter, unsigned type = 1, std::size_t size = 28) {
  fake_usb::queue_in(EP_FRAME_IN, {0, header_packet(counter, type, size)});
}
inline void send_payload(std::vector<std::uint8_t> bytes) {
  fake_usb::queue_in(EP_FRAME_IN, {0, std::move(bytes)});
}
inline void send_frame(std::uint32_t counter, std::uint16_t fill, unsigned type = 1) {
  send_header(counter, type);
  send_payload(payload_bytes(fill));
}
inline void send_error(int status) { fake_usb::queue_in(EP_FRAME_IN, {status, {}}); }

// The frame reads the tool made, one letter each: 'h' a 64-byte header read, 'p' a 40,000-byte
// payload read, '?' anything else.
inline std::string frame_reads() {
  std::string reads;
  for (const auto& e : fake_usb::events_of(fake_usb::Call::bulk_in)) {
    if (e.endpoint != EP_FRAME_IN) continue;
    reads += e.length == 64 && e.timeout == 2000 ? 'h' : e.length == 40000 && e.timeout == 2000 ? 'p' : '?';
  }
  return reads;
}
