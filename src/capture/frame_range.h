// A frame's range of pixel values, which its false colours are scaled against.
#pragma once

#include <cstdint>

#include "camera/protocol.h"

struct FrameRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

// Lowest and highest pixel word of the statistics window: the payload's first 160 x 120 words, which
// start 14 words ahead of the image and so leave out its last 14 pixels. Always lo <= hi <= 65,535.
FrameRange frame_range(const Payload& payload);
