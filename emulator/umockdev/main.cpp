// camera-emulator: runs a command against an emulated thermal camera. The command sees a USB device
// with the camera's vendor id through the real libusb; its traffic is answered live by the camera
// model in this process.
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/camera_model.h"
#include "shell/command.h"
#include "shell/options.h"
#include "shell/recorder.h"
#include "umockdev/usb_testbed.h"

namespace {

const char USAGE[] =
    "usage: camera-emulator [options] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND with an emulated USB thermal camera (vendor id 0x833c) attached, answers its USB\n"
    "traffic live, and exits with COMMAND's exit status (128 + N if it was killed by signal N).\n"
    "\n"
    "options:\n"
    "  --other-device     also attach a device of another vendor, listed before the camera\n"
    "  --second-camera    also attach a second camera, listed by libusb after the first\n"
    "  --unopenable-camera  also attach a camera that cannot be opened, listed before the camera\n";

int fail(const std::string& message) { return emulator::complain("camera-emulator", message); }

}  // namespace

int main(int argc, char** argv) {
  // umockdev's file system redirection lives in a preloaded library; the command inherits it.
  if (std::getenv("CAMERA_EMULATOR_PRELOADED") == nullptr) {
    const char* old = std::getenv("LD_PRELOAD");
    const std::string preload =
        std::string("libumockdev-preload.so.0") + (old != nullptr ? std::string(":") + old : "");
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("CAMERA_EMULATOR_PRELOADED", "1", 1);
    execv("/proc/self/exe", argv);
    return fail(std::string("cannot restart under umockdev: ") + std::strerror(errno));
  }
  unsetenv("CAMERA_EMULATOR_PRELOADED");

  emulator::Options options;
  if (const int status = emulator::read_command_line("camera-emulator", USAGE, argc, argv, options);
      status >= 0)
    return status;
  std::string error;
  if (options.port != 0) return fail("--port is for camera-usbip");

  emulator::CameraModel model(options.config);
  emulator::Recorder recorder(options.trace, options.dump);
  if (!recorder.failure().empty()) {
    fail(recorder.failure());
    return emulator::EXIT_CANNOT_RECORD;
  }
  emulator::UsbTestbed bed(model, recorder);
  // libusb lists the devices from the highest address down. The second camera gets a lower address
  // than the camera, so the tool meets it only after the camera; the other vendor's device and the
  // camera that cannot be opened get higher ones, so the tool meets them first.
  if ((options.second_camera && !bed.add_device(emulator::DeviceRole::second_camera, error)) ||
      (options.camera && !bed.add_device(emulator::DeviceRole::camera, error)) ||
      (options.other_device && !bed.add_device(emulator::DeviceRole::other_vendor, error)) ||
      (options.unopenable_camera && !bed.add_device(emulator::DeviceRole::unopenable_camera, error)))
    return fail(error);
  const int interrupt_signal = options.interrupt_signal;
  bed.set_interrupt(options.interrupt_after, options.interrupt_at_shutdown,
                    [interrupt_signal] { emulator::signal_command(interrupt_signal); });
  bed.start();

  const pid_t child = emulator::start_command(options.command, options.nohup, error);
  if (child < 0) return fail(error);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  bed.stop();
  return emulator::exit_status_of(status);
}
