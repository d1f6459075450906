#include "app/run_tool.h"

#include <libusb.h>

#include <atomic>
#include <cstdio>

#include "camera/camera.h"
#include "capture/capture.h"
#include "common/plural.h"
#include "common/print_error.h"
#include "storage/picture_folder.h"

int run_tool(const char* output_dir, const std::atomic<bool>& interrupted, const char* stop_key,
             int& pictures_saved) {
  pictures_saved = 0;
  libusb_context* context = nullptr;
  // Without the library no camera can be found, so a failed init takes the "no device" path.
  const int init_status = libusb_init(&context);
  if (init_status != 0) {
    context = nullptr;
    print_error("cannot start libusb: %s", libusb_error_name(init_status));
  }
  libusb_device_handle* camera = init_status == 0 ? find_camera(context) : nullptr;

  // Before the camera streams: a folder on a hung network mount blocks here, where only the
  // camera's handle is open.
  PictureFolder folder;
  const bool folder_usable = camera != nullptr && open_picture_folder(folder, output_dir);
  // A camera another program holds is as good as none: nothing is sent to it.
  if (camera != nullptr && !start_camera(camera, interrupted)) {
    close_picture_folder(folder);
    libusb_close(camera);
    camera = nullptr;
  }
  if (camera == nullptr) {
    std::printf("no device\n");
    std::fflush(stdout);
    if (context != nullptr) libusb_exit(context);
    return EXIT_NO_DEVICE;
  }
  const CaptureResult capture = capture_frames(camera, folder, {interrupted, stop_key});
  close_picture_folder(folder);
  stop_camera(camera, capture.camera_gone);
  release_camera(camera);

  libusb_close(camera);
  libusb_exit(context);
  pictures_saved = capture.pictures_saved();
  // A stop after the last frame or during the shutdown still counts.
  if (capture.interrupted || interrupted.load()) {
    print_error("capture interrupted: %d %s saved", pictures_saved, frames_noun(pictures_saved));
    return EXIT_INTERRUPTED;
  }
  if (capture.camera_gone || capture.camera_stopped || capture.frames_taken == 0) return EXIT_CAMERA_FAILED;
  return capture.pictures_lost > 0 || !folder_usable ? EXIT_PICTURES_LOST : EXIT_CAPTURED;
}
