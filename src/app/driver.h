// One run of the tool, from opening the USB library to releasing it. Returns the exit status.
#pragma once

inline constexpr int EXIT_CAPTURED = 0;   // the capture ran
inline constexpr int EXIT_NO_DEVICE = 1;  // no camera found, or none that opened

int run_tool();
