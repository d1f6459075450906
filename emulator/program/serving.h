// For the transports that answer the camera's traffic on this program's own thread, a slice at a
// time (USB/IP, gadget): how long they serve before and while the command runs.
#pragma once

#include <chrono>
#include <functional>

namespace emulator {

// Answers the camera's traffic for at most the time given; false once the camera is gone.
using ServeSlice = std::function<bool(std::chrono::milliseconds)>;

// Serves until `configured()` (the host has enumerated the camera and selected its configuration),
// then a moment more for the host to finish binding it. False after 30 s, or once the camera is gone.
bool serve_until_configured(const ServeSlice& serve, const std::function<bool()>& configured);

// Serves while the command's process group runs (see command_gone()), the camera there or not;
// returns the command's wait status.
int serve_while_command_runs(const ServeSlice& serve, bool camera_there);

}  // namespace emulator
