// Frames from the started camera: repeats skipped, each new frame saved as a picture and printed.
#pragma once

#include <libusb.h>

#include <atomic>

#include "storage/picture_folder.h"

inline constexpr int FRAMES_WANTED = 60;
inline constexpr int MAX_PASSES = 600;

struct CaptureResult {
  int frames_taken = 0;
  int passes = 0;
  int pictures_lost = 0;        // taken, but not on disk whole
  bool interrupted = false;     // by `stop`, or by a report line that could not be written
  bool camera_gone = false;     // its disconnection printed already
  bool camera_stopped = false;  // some frames came, then the reads failed to the end; printed

  int pictures_saved() const { return frames_taken - pictures_lost; }
};

// A stop the user asks for, and how they can ask: "Ctrl-C", a signal's name, or null when every way is
// shut (a background job started with Ctrl-C ignored).
struct StopRequest {
  const std::atomic<bool>& requested;
  const char* key;
};

// An unusable `folder` loses every picture. After a stop, the transfer under way finishes and no other
// starts.
CaptureResult capture_frames(libusb_device_handle* handle, const PictureFolder& folder,
                             const StopRequest& stop);
