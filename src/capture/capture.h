// The capture phase: pulls frames from the started camera, skips repeats, saves each new frame as a
// picture and reports it on standard output.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>

#include "capture/frame_range.h"
#include "image/bmp.h"

inline constexpr int FRAMES_WANTED = 60;
inline constexpr int MAX_PASSES = 600;

struct CaptureResult {
  int frames_saved;   // frames captured and reported; also the index the next one would get
  int passes;         // passes spent, whatever ended each
  int pictures_lost;  // frames reported whose picture could not be written whole
  bool interrupted;   // `stop` cut the capture short
};

// Runs until 60 frames are captured or 600 passes are spent, writing the pictures into `output_dir`.
// Once `stop` is set, the transfer under way finishes and no other is started.
CaptureResult capture_frames(libusb_device_handle* handle, const char* output_dir,
                             const std::atomic<bool>& stop);
