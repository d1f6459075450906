/*
 * Renders one frame of the emulated camera's scene as the byte payload laid out in scene.h, one
 * 16-bit word per reference value and per pixel. The seed and the frame number alone decide every
 * byte.
 */
#include "model/scene.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emulator {
namespace {

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;
constexpr int BACKGROUND = 7400;

// splitmix64: small, fast and the same everywhere, so a seed always gives the same noise.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void put_word(std::vector<std::uint8_t>& bytes, std::size_t word, int value) {
  // Clamps to 0..65535 before the write, so a hot or noisy value cannot wrap around.
  const auto v = static_cast<std::uint16_t>(value < 0 ? 0 : value > 0xFFFF ? 0xFFFF : value);
  bytes[2 * word] = static_cast<std::uint8_t>(v);
  bytes[2 * word + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::vector<std::uint8_t> scene_payload(std::uint64_t seed, std::uint32_t frame) {
  std::vector<std::uint8_t> bytes(SCENE_PAYLOAD_BYTES);
  for (std::size_t w = 0; w < 14; ++w) {
    put_word(bytes, w, BACKGROUND);
    put_word(bytes, SCENE_WORDS - 14 + w, BACKGROUND);
  }

  // The body walks across and back every 120 frames.
  const int step = static_cast<int>(frame % 120);
  // Frame 30 gives x = 25 + 110 × 30 / 60 = 80; frame 90 gives 120 − 90 = 30 and the same 80.
  // Frames 0 and 60 are the ends, 25 and 135.
  const double body_x = 25.0 + 110.0 * (step < 60 ? step : 120 - step) / 60.0;
  const double body_y = 70.0 + 6.0 * std::sin(frame * 0.2);
  // The frame goes in the high 32 bits so that seed and frame both change the chain, and each
  // pixel then draws the next value from it.
  std::uint64_t noise = mix(seed ^ (static_cast<std::uint64_t>(frame) << 32));

  for (int r = 0; r < HEIGHT; ++r) {
    for (int c = 0; c < WIDTH; ++c) {
      double value = BACKGROUND + 1.5 * r + 0.8 * c;  // floor warmer than ceiling, a warm wall right
      const double dx = (c - body_x) / 14.0, dy = (r - body_y) / 30.0;
      const double d2 = dx * dx + dy * dy;
      // An ellipse 14 columns by 30 rows in radius, +800 at its centre and falling to 0 at its
      // rim.
      if (d2 < 1.0) value += 800.0 * (1.0 - d2 * d2);
      const int sx = c - 128, sy = r - 22;
      if (sx * sx + sy * sy <= 4) value += 1100.0;
      noise = mix(noise);
      value += static_cast<int>(noise % 13) - 6;
      put_word(bytes, 14 + static_cast<std::size_t>(r * WIDTH + c), static_cast<int>(value));
    }
  }
  return bytes;
}

}  // namespace emulator
