#include "app/driver.h"

#include <libusb.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "camera/camera.h"
#include "camera/protocol.h"
#include "capture/capture.h"

namespace {

// The pictures' folder must be there before the first frame; a failure is reported here, and then
// once per picture that cannot be written.
void ensure_output_dir(const char* output_dir) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(output_dir), error);
  if (error) std::fprintf(stderr, "tarnwick: cannot create %s: %s\n", output_dir, error.message().c_str());
}

}  // namespace

int run_tool(const char* output_dir, const std::atomic<bool>& interrupted) {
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
  ensure_output_dir(output_dir);
  const CaptureResult capture = capture_frames(camera, output_dir, interrupted);
  stop_camera(camera);

  libusb_release_interface(camera, CAMERA_INTERFACE);
  libusb_close(camera);
  libusb_exit(context);
  if (capture.interrupted) {
    std::fprintf(stderr, "tarnwick: capture interrupted: %d frames saved\n",
                 capture.frames_saved - capture.pictures_lost);
    return EXIT_INTERRUPTED;
  }
  return capture.pictures_lost > 0 ? EXIT_PICTURES_LOST : EXIT_CAPTURED;
}
