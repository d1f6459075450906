// What a frame must become, written out plainly from the camera's payload layout and the picture's
// file format, sharing no code with the tool: the tests' own expectation of a frame's range and of
// its picture's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

struct Range {
  unsigned lo;
  unsigned hi;
};

// Pixel word k of a payload: bytes 2k and 2k + 1, low byte first.
inline unsigned word_at(const unsigned char* payload, std::size_t k) {
  return payload[2 * k] + 256u * payload[2 * k + 1];
}

// The lowest and highest word of the statistics window: words 0 to 19,199.
inline Range frame_range(const unsigned char* payload) {
  Range range{65535, 0};
  for (std::size_t k = 0; k < 160 * 120; ++k) {
    const unsigned w = word_at(payload, k);
    if (w < range.lo) range.lo = w;
    if (w > range.hi) range.hi = w;
  }
  return range;
}

// The level of a word against lo..hi: 0 below lo, (w - lo) * 255 / (hi - lo + 1), at most 255.
inline unsigned level(unsigned w, unsigned lo, unsigned hi) {
  if (w < lo) return 0;
  const unsigned l = (w - lo) * 255 / (hi - lo + 1);
  return l > 255 ? 255 : l;
}

struct Colour {
  unsigned char red, green, blue;
};

// The ramp's four bands of 64 levels: blue to cyan, cyan to green, green to yellow, yellow to red.
inline Colour colour(unsigned l) {
  if (l <= 63) return {0, static_cast<unsigned char>(4 * l), 255};
  if (l <= 127) return {0, 255, static_cast<unsigned char>(255 - 4 * (l - 64))};
  if (l <= 191) return {static_cast<unsigned char>(4 * (l - 128)), 255, 0};
  return {255, static_cast<unsigned char>(255 - 4 * (l - 192)), 0};
}

inline void put32(std::vector<unsigned char>& file, std::size_t at, unsigned value) {
  for (int i = 0; i < 4; ++i)
    file[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// The whole BMP file: the 54-byte header, then image rows 119 down to 0, each pixel blue, green,
// red. Image row r, column c is payload word 14 + 160 r + c.
inline std::vector<unsigned char> picture(const unsigned char* payload, unsigned lo, unsigned hi) {
  std::vector<unsigned char> file(54 + 160 * 120 * 3, 0);
  file[0] = 'B';
  file[1] = 'M';
  put32(file, 2, 57654);  // file size
  put32(file, 10, 54);    // where the rows start
  put32(file, 14, 40);    // info header size
  put32(file, 18, 160);   // width
  put32(file, 22, 120);   // height: positive, bottom row first
  file[26] = 1;           // planes
  file[28] = 24;          // bits per pixel
  std::size_t at = 54;
  for (int r = 119; r >= 0; --r) {
    for (std::size_t c = 0; c < 160; ++c) {
      const Colour rgb = colour(level(word_at(payload, 14 + 160 * static_cast<std::size_t>(r) + c), lo, hi));
      file[at++] = rgb.blue;
      file[at++] = rgb.green;
      file[at++] = rgb.red;
    }
  }
  return file;
}

// The picture of a payload against its own range, as the tool saves it.
inline std::vector<unsigned char> picture(const unsigned char* payload) {
  const Range range = frame_range(payload);
  return picture(payload, range.lo, range.hi);
}

}  // namespace reference
