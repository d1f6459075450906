// One run of the tool, from opening the USB library to releasing it. Returns the exit status.
#pragma once

#include <atomic>

inline constexpr int EXIT_CAPTURED = 0;       // the capture ran and every frame reported was saved
inline constexpr int EXIT_NO_DEVICE = 1;      // no camera found, or none that opened
inline constexpr int EXIT_PICTURES_LOST = 2;  // the capture ran, but some pictures were not saved
inline constexpr int EXIT_INTERRUPTED = 130;  // stopped: Ctrl-C, a termination request, or the report
                                              // could not be written

// Pictures go into `output_dir`, which is created if it is missing and checked once a camera has been
// started; nullptr when the user's folder could not be found (said then, and no picture is saved).
// `interrupted` cuts the capture short; the camera is stopped and released all the same.
int run_tool(const char* output_dir, const std::atomic<bool>& interrupted);
