/*
 * Scans the payload's first FRAME_PIXELS little-endian words once for their lowest and highest
 * value.
 */
#include "capture/frame_range.h"

#include <cstddef>
#include <cstdint>

#include "common/little_endian.h"
#include "protocol/protocol.h"

FrameRange frame_range(const Payload& payload) {
  // Seeded so that the first word sets both ends.
  FrameRange range{MAX_PIXEL_WORD, 0};
  for (std::size_t word = 0; word < FRAME_PIXELS; ++word) {
    const std::uint32_t value = read_le16(&payload[2 * word]);
    if (value < range.lo) range.lo = value;
    if (value > range.hi) range.hi = value;
  }
  return range;
}
