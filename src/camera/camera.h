// Finding, starting, commanding and stopping the camera. The handle is the driver's; these borrow it.
// Each operation says on standard error what went wrong with the camera, naming the step and libusb's
// error; the course of the run does not change for it.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>

// Opens the first attached device with the camera's vendor id that opens, or returns nullptr. Each
// such device that would not open is named on standard error, with what to do about it.
libusb_device_handle* find_camera(libusb_context* context);

// Selects configuration 2 then 1, claims interface 0 and sends the start-up commands with their
// pauses. Failures along the way do not stop it: the camera either streams afterwards or it does not,
// and the capture loop copes with both. Once `stop` is set no further command or pause follows; a
// command already written still has its reply read.
void start_camera(libusb_device_handle* handle, const std::atomic<bool>& stop);

// Which transfer of a command failed, if one did.
enum class CommandStep { none, write, reply_read };

struct CommandResult {
  int status;          // libusb status of the last transfer made
  CommandStep failed;  // the transfer that failed, or none
};

// Sends one command packet (`length` 4 or 8 bytes) and, when the write succeeded, reads and discards
// the camera's reply.
CommandResult send_command(libusb_device_handle* handle, std::uint32_t command, std::uint32_t argument,
                           int length);

// The same, returning only the libusb status of the last transfer made.
int sendcmd(libusb_device_handle* handle, std::uint32_t command, std::uint32_t argument, int length);

// Clears the command endpoints' halts and sends the shutdown command. A failed shutdown command is
// said on standard error, unless `camera_gone` (its disconnection was said already).
void stop_camera(libusb_device_handle* handle, bool camera_gone);

// Gives up the interface that start_camera claimed.
void release_camera(libusb_device_handle* handle);
