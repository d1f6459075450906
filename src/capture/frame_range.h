#pragma once

#include <cstdint>

#include "camera/protocol.h"

struct FrameRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

// Over the statistics window, the payload's first 160 x 120 words: it starts 14 words ahead of the
// image, so the image's last 14 pixels count for nothing.
FrameRange frame_range(const Payload& payload);
