// The emulated camera's picture: a plausible thermal scene in raw sensor units.
//
// Payload layout, as the real camera sends it (38,456 bytes, 19,228 little-endian words):
//   words 0..13        reference words: the background level at the top-left corner, unchanging
//   words 14..19,213   the image, 160 x 120, row by row from the top
//   words 19,214..     14 more reference words, as at the start
// The scene: a cool background (about 7,400) with a gentle gradient, a warm body (about +800) that
// moves from left to right over the first 60 frames and back, a small hot spot (+1,100) near the
// top right, and a little sensor noise (+/-6). Deterministic for a given seed and frame number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emulator {

inline constexpr std::size_t SCENE_WORDS = 14 + 160 * 120 + 14;
inline constexpr std::size_t SCENE_PAYLOAD_BYTES = SCENE_WORDS * 2;  // 38,456

std::vector<std::uint8_t> scene_payload(std::uint64_t seed, std::uint32_t frame);

}  // namespace emulator
