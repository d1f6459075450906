// The capture phase: pulls frames from the started camera, skips repeats, saves each new frame as a
// picture and reports it on standard output.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>

#include "capture/frame_range.h"
#include "image/bmp.h"
#include "image/picture_folder.h"

inline constexpr int FRAMES_WANTED = 60;
inline constexpr int MAX_PASSES = 600;

// A frame is reported when its line is printed, and saved when its picture is on disk whole.
struct CaptureResult {
  int frames_reported;  // frames taken and reported; also the index the next one would get
  int passes;           // passes spent, whatever ended each
  int pictures_lost;    // frames reported whose picture is not on disk whole
  bool interrupted;     // `stop`, or a report line that could not be written, cut the capture short
  bool camera_gone;     // a frame read found the camera disconnected (said then, once)

  int frames_saved() const { return frames_reported - pictures_lost; }
};

// Runs until 60 frames are reported or 600 passes are spent, saving the pictures into `folder`. A
// folder that is not usable loses every picture without a line each: its refusal was said once.
// Once `stop` is set, the transfer under way finishes and no other is started; a report line that
// cannot be written stops the capture the same way.
// A stalled frame endpoint is cleared before the next pass. A disconnected camera, and a run that
// got no frame at all, are said on standard error.
CaptureResult capture_frames(libusb_device_handle* handle, const PictureFolder& folder,
                             const std::atomic<bool>& stop);
