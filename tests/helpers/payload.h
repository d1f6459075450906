// Building frame payloads for tests: pixel words low byte first, the image from word 14.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/bmp.h"
#include "protocol/protocol.h"

inline void set_word(Payload& payload, std::size_t word, std::uint16_t value) {
  payload[2 * word] = static_cast<unsigned char>(value);
  payload[2 * word + 1] = static_cast<unsigned char>(value >> 8);
}

inline void set_pixel(Payload& payload, std::size_t row, std::size_t column, std::uint16_t value) {
  set_word(payload, IMAGE_FIRST_WORD + FRAME_WIDTH * row + column, value);
}

// Where image row `row`, column `column` is stored in a picture file: rows bottom-up behind the
// 54-byte header, 3 bytes a pixel.
inline std::size_t pixel_at(std::size_t row, std::size_t column) {
  return 54 + 480 * (119 - row) + 3 * column;
}

// The picture the tool writes for `payload` against lo..hi, as bytes.
inline std::vector<unsigned char> rendered(const Payload& payload, std::uint32_t lo, std::uint32_t hi) {
  auto image = std::make_unique<BmpImage>();  // big: on the heap in the tests
  build_bmp_image(payload, lo, hi, *image);
  return {image->begin(), image->end()};
}

// Every word of the 40,000-byte buffer set to `fill`.
inline std::unique_ptr<Payload> make_payload(std::uint16_t fill) {
  auto payload = std::make_unique<Payload>();
  for (std::size_t k = 0; k < PAYLOAD_BUFFER_SIZE / 2; ++k) set_word(*payload, k, fill);
  return payload;
}
