// Finding, starting, commanding and stopping the camera. The handle is the driver's; these borrow it.
#pragma once

#include <libusb.h>

#include <cstdint>

// Opens the first attached device with the camera's vendor id that opens, or returns nullptr. Each
// such device that would not open is named on standard error, with what to do about it.
libusb_device_handle* find_camera(libusb_context* context);

// Selects configuration 2 then 1, claims interface 0 and sends the start-up commands with their
// pauses. Failures along the way are not fatal: the camera either streams afterwards or it does not,
// and the capture loop copes with both.
void start_camera(libusb_device_handle* handle);

// Sends one command packet (`length` 4 or 8 bytes) and, when the write succeeded, reads and discards
// the camera's reply. Returns the libusb status of the last transfer made.
int sendcmd(libusb_device_handle* handle, std::uint32_t command, std::uint32_t argument, int length);

// Clears the command endpoints' halts and sends the shutdown command.
void stop_camera(libusb_device_handle* handle);
