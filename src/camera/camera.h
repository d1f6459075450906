// Finding, starting, commanding and stopping the camera. The handle is the driver's; these borrow it.
// What fails is printed with libusb's error name; the run goes on the same way.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>

// Opens the first device with the camera's vendor id that opens, or returns nullptr. A camera that
// will not open is printed with what to do about it.
libusb_device_handle* find_camera(libusb_context* context);

// Selects configuration 2 then 1, claims interface 0 and sends the start-up commands with their
// pauses. Nothing that fails stops it: the capture loop copes with a camera that does not stream.
// After `stop` no further command or pause follows.
void start_camera(libusb_device_handle* handle, const std::atomic<bool>& stop);

// Writes one command packet (`length` 4 or 8) and, if the write went out, reads and drops the reply.
// Returns the status of the last transfer made. With `phase` set, a failure is printed as a failure
// of that phase's command.
int sendcmd(libusb_device_handle* handle, std::uint32_t command, std::uint32_t argument, int length,
            const char* phase = nullptr);

// Clears the command endpoints' halts and sends the shutdown command. Its failure is printed unless
// `camera_gone` (the disconnection was printed already).
void stop_camera(libusb_device_handle* handle, bool camera_gone);

void release_camera(libusb_device_handle* handle);
