// Failures are printed with libusb's error name; none changes the course of the run.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>

// The first device with the camera's vendor id that opens, or nullptr.
libusb_device_handle* find_camera(libusb_context* context);

// False when the interface could not be claimed: another program may hold the camera, so nothing is
// sent to it. Past the claim nothing that fails stops the start-up: the capture loop copes with a
// camera that does not stream. After `stop`, no further command or pause.
bool start_camera(libusb_device_handle* handle, const std::atomic<bool>& stop);

// Where a command's failure is printed: the first failure of a phase explains the rest, so later
// ones are quiet.
struct CommandPhase {
  const char* name;  // "start-up", "shutdown"
  bool quiet = false;
};

// Returns the status of the last transfer made; no reply is read after a failed write.
int sendcmd(libusb_device_handle* handle, std::uint32_t command, std::uint32_t argument, int length,
            CommandPhase& phase);

// `camera_gone`: the disconnection was printed already, so a failed shutdown command is not.
void stop_camera(libusb_device_handle* handle, bool camera_gone);

void release_camera(libusb_device_handle* handle);
