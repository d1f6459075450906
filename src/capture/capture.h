// The capture phase: pulls frames from the started camera, skips repeats, saves each new frame as a
// picture and reports it on standard output.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "image/bmp.h"

inline constexpr int FRAMES_WANTED = 60;
inline constexpr int MAX_PASSES = 600;

struct FrameRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

// Lowest and highest pixel word of the statistics window: the payload's first 160 x 120 words, which
// start 14 words ahead of the image and so leave out its last 14 pixels.
FrameRange frame_range(const Payload& payload);

struct CaptureResult {
  int frames_saved;   // frames captured and reported; also the index the next one would get
  int passes;         // passes spent, whatever ended each
  int pictures_lost;  // frames reported whose picture could not be written whole
};

// Runs until 60 frames are captured or 600 passes are spent, writing the pictures into `output_dir`.
CaptureResult capture_frames(libusb_device_handle* handle, const char* output_dir);
