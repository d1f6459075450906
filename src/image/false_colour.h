// False colour: a pixel word is scaled against its frame's range to a level 0..255, and the level
// picks a colour on a ramp blue, cyan, green, yellow, red, from coldest to hottest.
#pragma once

#include <cstdint>

struct Bgr {  // in the order a BMP stores it
  std::uint8_t blue;
  std::uint8_t green;
  std::uint8_t red;
};

// level = (p - lo) * 255 / (hi - lo + 1), truncated, clamped to 255. Needs lo <= hi <= 65,535.
// Within the range the level stays at or below 254; only a word above hi reaches 255. A word below
// lo (possible only for the image's last 14 pixels, which lie outside the statistics window) is the
// coldest level, 0, so that a cold pixel never shows as the hottest.
inline constexpr std::uint32_t pixel_level(std::uint32_t word, std::uint32_t lo, std::uint32_t hi) {
  if (word < lo) return 0;
  const std::uint32_t level = (word - lo) * 255u / (hi - lo + 1u);
  return level > 255u ? 255u : level;
}

// Four bands of 64 levels; in each, one channel moves by 4 a level while the others hold. Where two
// bands meet the ramp steps by 3 (e.g. green 252 at level 63, 255 at 64), and it never reaches pure red.
inline constexpr Bgr level_to_bgr(std::uint32_t level) {
  if (level < 64) return {255, static_cast<std::uint8_t>(4 * level), 0};
  if (level < 128) return {static_cast<std::uint8_t>(255 - 4 * (level - 64)), 255, 0};
  if (level < 192) return {0, 255, static_cast<std::uint8_t>(4 * (level - 128))};
  return {0, static_cast<std::uint8_t>(255 - 4 * (level - 192)), 255};
}
