#include "app/driver.h"

#include <libusb.h>

#include <cstdio>

#include "camera/camera.h"
#include "camera/protocol.h"

int run_tool() {
  libusb_context* context = nullptr;
  // Without the library no camera can be found, so a failed init takes the "no device" path.
  libusb_device_handle* camera = libusb_init(&context) == 0 ? find_camera(context) : nullptr;
  if (camera == nullptr) {
    std::printf("no device\n");
    std::fflush(stdout);
    if (context != nullptr) libusb_exit(context);
    return EXIT_NO_DEVICE;
  }

  start_camera(camera);
  stop_camera(camera);

  libusb_release_interface(camera, CAMERA_INTERFACE);
  libusb_close(camera);
  libusb_exit(context);
  return EXIT_CAPTURED;
}
