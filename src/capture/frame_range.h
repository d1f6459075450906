#pragma once

#include <cstdint>

#include "protocol/protocol.h"

struct FrameRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

// Over the statistics window (see IMAGE_FIRST_WORD).
FrameRange frame_range(const Payload& payload);
