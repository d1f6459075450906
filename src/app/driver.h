// One run of the tool, from opening the USB library to releasing it. Returns the exit status.
#pragma once

inline constexpr int EXIT_CAPTURED = 0;       // the capture ran and every frame reported was saved
inline constexpr int EXIT_NO_DEVICE = 1;      // no camera found, or none that opened
inline constexpr int EXIT_PICTURES_LOST = 2;  // the capture ran, but some pictures could not be written

// Pictures go into `output_dir`, which is created if it is missing once a camera has been started.
int run_tool(const char* output_dir);
