// A pixel word scaled against its frame's range to a level 0..255, which picks a colour on the ramp
// blue, cyan, green, yellow, red.
#pragma once

#include <cstdint>

struct Bgr {  // in the order a BMP stores it
  std::uint8_t blue;
  std::uint8_t green;
  std::uint8_t red;
};

// Within lo..hi the level stays at or below 254. A pixel below lo (see IMAGE_FIRST_WORD) gets 0, so
// that unsigned wrap-round never shows a cold pixel as the hottest. The division costs about 2 ns a
// pixel (bench/): not worth a multiply-and-shift's trickiness.
inline constexpr std::uint32_t pixel_level(std::uint32_t word, std::uint32_t lo, std::uint32_t hi) {
  if (word < lo) return 0;
  const std::uint32_t level = (word - lo) * 255u / (hi - lo + 1u);
  return level > 255u ? 255u : level;
}

// Four bands of 64 levels, one channel moving by 4 a level. Where bands meet it steps by 3 (green 252
// at level 63, 255 at 64); it never reaches pure red.
inline constexpr Bgr level_to_bgr(std::uint32_t level) {
  if (level < 64) return {255, static_cast<std::uint8_t>(4 * level), 0};
  if (level < 128) return {static_cast<std::uint8_t>(255 - 4 * (level - 64)), 255, 0};
  if (level < 192) return {0, 255, static_cast<std::uint8_t>(4 * (level - 128))};
  return {0, static_cast<std::uint8_t>(255 - 4 * (level - 192)), 255};
}
