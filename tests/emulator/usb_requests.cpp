// Under the emulated camera: the requests a device redirector (usbredirect) and a guest's kernel send
// a real device besides a capture's, through the real libusb. One line each: what was asked, what
// libusb returned, and the bytes that came. With "frame-reads": the camera streamed, and two frame
// reads as long as a payload's, the first of which meets a header.
#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

void say(const char* what, int result, const unsigned char* bytes = nullptr) {
  std::string line =
      std::string(what) + ": " + (result < 0 ? libusb_error_name(result) : std::to_string(result));
  for (int i = 0; bytes != nullptr && i < result; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
    line += hex;
  }
  std::printf("%s\n", line.c_str());
}

int control_in(libusb_device_handle* camera, std::uint8_t type, std::uint8_t request, std::uint16_t value,
               std::uint16_t index, unsigned char* bytes, std::uint16_t length) {
  return libusb_control_transfer(camera, type, request, value, index, bytes, length, 1000);
}

// A bulk transfer: the bytes moved, or libusb's error.
int bulk(libusb_device_handle* camera, unsigned char endpoint, unsigned char* bytes, int length) {
  int moved = 0;
  const int result = libusb_bulk_transfer(camera, endpoint, bytes, length, &moved, 1000);
  return result < 0 ? result : moved;
}

// The stream started, then a header and a payload each taken by a payload-sized read.
void frame_reads(libusb_device_handle* camera) {
  unsigned char stream[] = {0x72, 0xB6, 0xB6, 0x6B, 0x01, 0x00, 0x00, 0x00};
  unsigned char reply[4096];
  static unsigned char frame[40000];
  say("claim interface 0", libusb_claim_interface(camera, 0));
  say("stream", bulk(camera, 0x03, stream, sizeof stream));
  say("reply", bulk(camera, 0x82, reply, sizeof reply));
  say("header", bulk(camera, 0x81, frame, sizeof frame));
  say("payload", bulk(camera, 0x81, frame, sizeof frame));
  say("release interface 0", libusb_release_interface(camera, 0));
}

}  // namespace

int main(int argc, char** argv) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return 1;
  libusb_device_handle* camera = libusb_open_device_with_vid_pid(context, 0x833C, 0x0001);
  if (camera == nullptr) {
    std::printf("no camera\n");
    return 1;
  }
  if (argc > 1 && std::string(argv[1]) == "frame-reads") {
    frame_reads(camera);
    libusb_close(camera);
    libusb_exit(context);
    return 0;
  }
  unsigned char bytes[64];
  say("kernel driver active", libusb_kernel_driver_active(camera, 0));
  say("detach kernel driver", libusb_detach_kernel_driver(camera, 0));
  say("attach kernel driver", libusb_attach_kernel_driver(camera, 0));
  say("claim interface 0", libusb_claim_interface(camera, 0));
  say("alternate setting 0", libusb_set_interface_alt_setting(camera, 0, 0));
  say("alternate setting 1", libusb_set_interface_alt_setting(camera, 0, 1));
  say("device descriptor", control_in(camera, 0x80, 6, 0x0100, 0, bytes, 64), bytes);
  say("configuration head", control_in(camera, 0x80, 6, 0x0200, 0, bytes, 9), bytes);
  say("languages", control_in(camera, 0x80, 6, 0x0300, 0, bytes, 64), bytes);
  say("string 1", control_in(camera, 0x80, 6, 0x0301, 0x0409, bytes, 64), bytes);
  say("device qualifier", control_in(camera, 0x80, 6, 0x0600, 0, bytes, 64), bytes);
  say("status", control_in(camera, 0x80, 0, 0, 0, bytes, 2), bytes);
  say("configuration", control_in(camera, 0x80, 8, 0, 0, bytes, 1), bytes);
  say("set interface 0", control_in(camera, 0x01, 11, 0, 0, nullptr, 0));
  say("clear-halt 81", control_in(camera, 0x02, 1, 0, 0x81, nullptr, 0));
  say("vendor request", control_in(camera, 0xC0, 1, 0, 0, bytes, 4), bytes);
  say("reset", libusb_reset_device(camera));
  say("release interface 0", libusb_release_interface(camera, 0));
  libusb_close(camera);
  libusb_exit(context);
  return 0;
}
