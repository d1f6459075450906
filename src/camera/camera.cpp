#include "camera/camera.h"

#include <libusb.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "common/print_error.h"
#include "protocol/protocol.h"
#include "timing/pause.h"

namespace {

// The usual cause: on Linux a device node of root's, on Windows no WinUSB driver.
const char* open_advice(int error) {
#ifdef _WIN32
  if (error == LIBUSB_ERROR_NOT_SUPPORTED)
    return ": no WinUSB driver; bind the WinUSB driver to the camera (for example with Zadig), then run "
           "again";
#else
  if (error == LIBUSB_ERROR_ACCESS)
    return ": no permission; install the udev rule 70-tarnwick.rules (it comes with tarnwick), then run "
           "'sudo udevadm control --reload-rules && sudo udevadm trigger' and plug the camera in again; "
           "without a seat (SSH, a headless board) join the plugdev group; or run as root";
#endif
  return "";
}

}  // namespace

libusb_device_handle* find_camera(libusb_context* context) {
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) {  // nothing to free either
    print_error("cannot list the USB devices: %s", libusb_error_name(static_cast<int>(count)));
    return nullptr;
  }

  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) continue;
    if (descriptor.idVendor != CAMERA_VENDOR_ID) continue;
    const int error = libusb_open(devices[i], &handle);
    if (error != 0) {
      handle = nullptr;
      print_error("cannot open the camera on bus %03u device %03u: %s%s",
                  static_cast<unsigned>(libusb_get_bus_number(devices[i])),
                  static_cast<unsigned>(libusb_get_device_address(devices[i])), libusb_error_name(error),
                  open_advice(error));
    }
  }
  // The open handle holds its own reference to the device.
  libusb_free_device_list(devices, 1);
  return handle;
}

namespace {

struct StartupStep {
  std::uint32_t command;
  std::uint32_t argument;
  int length;
  unsigned pause_after_ms;
};

constexpr int WORD_ONLY = 4;
constexpr int WITH_ARGUMENT = 8;
constexpr std::uint32_t STREAM_ON = 1;

// clang-format off
constexpr StartupStep STARTUP[] = {
    {CMD_6B, 0, WORD_ONLY, 0},
    {CMD_6C, 0, WORD_ONLY, 0},
    {CMD_6F, 0, WORD_ONLY, 0},
    {CMD_72, 0, WITH_ARGUMENT, 0},
    {CMD_72, 0, WITH_ARGUMENT, 300},  // the same packet a second time
    {CMD_73, 0, WORD_ONLY, 500},
    {CMD_72, STREAM_ON, WITH_ARGUMENT, 300},  // start streaming
};
// clang-format on

// Selected first; a camera with one configuration refuses it, so its failure is not printed.
constexpr int UNUSED_CONFIGURATION = 2;
constexpr unsigned SHUTDOWN_PAUSE_MS = 100;

}  // namespace

int sendcmd(libusb_device_handle* handle, std::uint32_t command, std::uint32_t argument, int length,
            CommandPhase& phase) {
  unsigned char packet[COMMAND_PACKET_SIZE];
  encode_command(packet, command, argument, length);

  int transferred = 0;
  int status = libusb_bulk_transfer(handle, EP_CMD_OUT, packet, length, &transferred, USB_TIMEOUT_MS);
  const char* failed = "the write";
  if (status == 0) {
    // The camera answers every command; the reply means nothing to us but must be drained.
    unsigned char reply[REPLY_BUFFER_SIZE];
    status = libusb_bulk_transfer(handle, EP_CMD_IN, reply, static_cast<int>(sizeof reply), &transferred,
                                  USB_TIMEOUT_MS);
    failed = "the reply read";
  }
  if (status != 0 && !phase.quiet) {
    print_error("camera %s command 0x%08X: %s failed: %s", phase.name, command, failed,
                libusb_error_name(status));
    phase.quiet = true;
  }
  return status;
}

bool start_camera(libusb_device_handle* handle, const std::atomic<bool>& stop) {
  libusb_set_configuration(handle, UNUSED_CONFIGURATION);
  const int configured = libusb_set_configuration(handle, CAMERA_CONFIGURATION);
  const int status = libusb_claim_interface(handle, CAMERA_INTERFACE);
  // With the interface held by another program the configuration is refused as busy too: the
  // claim's line says what to do about it, and a line before it would send the user elsewhere.
  if (configured != 0 && !(configured == LIBUSB_ERROR_BUSY && status == LIBUSB_ERROR_BUSY))
    print_error("cannot select configuration %d of the camera: %s", CAMERA_CONFIGURATION,
                libusb_error_name(configured));
  if (status != 0) {
    const char* advice =
        status == LIBUSB_ERROR_BUSY ? ": another program is using the camera; close it, then run again" : "";
    print_error("cannot claim interface %d of the camera: %s%s", CAMERA_INTERFACE, libusb_error_name(status),
                advice);
    return false;
  }

  CommandPhase phase{"start-up"};
  for (const StartupStep& step : STARTUP) {
    if (stop.load()) break;
    sendcmd(handle, step.command, step.argument, step.length, phase);
    if (step.pause_after_ms == 0 || stop.load()) continue;
    pause_ms(step.pause_after_ms);
  }
  return true;
}

void stop_camera(libusb_device_handle* handle, bool camera_gone) {
  // Only the command pipes must be clear for CMD_74; 0x81 is left alone.
  libusb_clear_halt(handle, EP_CMD_OUT);
  libusb_clear_halt(handle, EP_CMD_IN);
  pause_ms(SHUTDOWN_PAUSE_MS);
  CommandPhase phase{"shutdown", camera_gone};
  sendcmd(handle, CMD_74, 0, WORD_ONLY, phase);
}

void release_camera(libusb_device_handle* handle) { libusb_release_interface(handle, CAMERA_INTERFACE); }
