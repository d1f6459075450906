#include "camera/camera.h"

#include <cstdio>

#include "camera/open_failure.h"
#include "camera/pause.h"
#include "camera/protocol.h"

libusb_device_handle* find_camera(libusb_context* context) {
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) return nullptr;  // no list: nothing to walk, nothing to free

  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) continue;
    if (descriptor.idVendor != CAMERA_VENDOR_ID) continue;
    const int error = libusb_open(devices[i], &handle);
    if (error != 0) {
      handle = nullptr;
      char line[320];
      describe_open_failure(line, sizeof line, libusb_get_bus_number(devices[i]),
                            libusb_get_device_address(devices[i]), error, libusb_error_name(error),
                            THIS_PLATFORM);
      std::fputs(line, stderr);
    }
  }
  // The open handle holds its own reference to the device, so the whole list can go.
  libusb_free_device_list(devices, 1);
  return handle;
}

int sendcmd(libusb_device_handle* handle, std::uint32_t command, std::uint32_t argument, int length) {
  unsigned char packet[COMMAND_PACKET_SIZE];
  const int wire_length = encode_command(packet, command, argument, length);

  int transferred = 0;
  const int written =
      libusb_bulk_transfer(handle, EP_CMD_OUT, packet, wire_length, &transferred, USB_TIMEOUT_MS);
  if (written != 0) return written;

  // The camera answers every command; its reply means nothing to us but must be drained.
  unsigned char reply[REPLY_BUFFER_SIZE];
  return libusb_bulk_transfer(handle, EP_CMD_IN, reply, static_cast<int>(sizeof reply), &transferred,
                              USB_TIMEOUT_MS);
}

void start_camera(libusb_device_handle* handle) {
  libusb_set_configuration(handle, 2);
  libusb_set_configuration(handle, CAMERA_CONFIGURATION);
  libusb_claim_interface(handle, CAMERA_INTERFACE);

  sendcmd(handle, CMD_6B, 0, 4);
  sendcmd(handle, CMD_6C, 0, 4);
  sendcmd(handle, CMD_6F, 0, 4);
  sendcmd(handle, CMD_72, 0, 8);
  sendcmd(handle, CMD_72, 0, 8);
  pause_ms(300);
  sendcmd(handle, CMD_73, 0, 4);
  pause_ms(500);
  sendcmd(handle, CMD_72, 1, 8);  // start streaming
  pause_ms(300);
}

void stop_camera(libusb_device_handle* handle) {
  // The frame endpoint 0x81 is left alone: only the command pipes must be clear for CMD_74.
  libusb_clear_halt(handle, EP_CMD_OUT);
  libusb_clear_halt(handle, EP_CMD_IN);
  pause_ms(100);
  sendcmd(handle, CMD_74, 0, 4);
}
