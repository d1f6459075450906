// One run of the tool; returns its exit status.
#pragma once

#include <atomic>

inline constexpr int EXIT_CAPTURED = 0;
inline constexpr int EXIT_NO_DEVICE = 1;
inline constexpr int EXIT_PICTURES_LOST = 2;
inline constexpr int EXIT_CAMERA_FAILED = 3;  // no frame at all, it stopped answering, or it went away
inline constexpr int EXIT_INTERRUPTED = 130;  // also when the report could not be written

// `output_dir` nullptr: the user's folder could not be found. The camera is stopped and released
// however the capture ends. Where several statuses apply, the first of: stopped, camera failed,
// pictures lost. `stop_key`: how the user can stop the run (see capture_frames).
int run_tool(const char* output_dir, const std::atomic<bool>& interrupted, const char* stop_key,
             int& pictures_saved);
