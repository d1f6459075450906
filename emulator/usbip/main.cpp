// camera-usbip: runs a command against the emulated thermal camera attached to this machine's real
// USB stack. The camera is served over USB/IP on the loopback and attached to vhci-hcd (load
// usbip-core and vhci-hcd first; root only); the kernel enumerates it like any USB device, and the
// command meets it through usbfs. Made for a throwaway virtual machine: it changes the machine's
// USB devices while it runs.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "model/camera_model.h"
#include "shell/command.h"
#include "shell/options.h"
#include "shell/recorder.h"
#include "usbip/usbip_server.h"

namespace {

const char USAGE[] =
    "usage: camera-usbip [options] -- COMMAND [ARGS...]\n"
    "\n"
    "Attaches the emulated USB thermal camera (vendor id 0x833c) to this machine's vhci-hcd over USB/IP,\n"
    "waits until the kernel has enumerated it, runs COMMAND, answers the camera's USB traffic until\n"
    "COMMAND ends, detaches the camera and exits with COMMAND's exit status (128 + N if signal N\n"
    "killed it).\n"
    "\n"
    "options:\n"
    "  --port N           the loopback TCP port the camera is served on (default 3240)\n";

int fail(const std::string& message) { return emulator::complain("camera-usbip", message); }

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  emulator::Options options;
  if (const int status = emulator::read_command_line("camera-usbip", USAGE, argc, argv, options); status >= 0)
    return status;
  std::string error;
  if (options.other_device || options.second_camera || options.unopenable_camera)
    return fail(
        "one camera only over USB/IP: --other-device, --second-camera and --unopenable-camera are "
        "camera-emulator's");

  emulator::CameraModel model(options.config);
  emulator::Recorder recorder(options.trace, options.dump);
  if (!recorder.failure().empty()) {
    fail(recorder.failure());
    return emulator::EXIT_CANNOT_RECORD;
  }
  emulator::UsbipServer server(model, recorder);
  const int interrupt_signal = options.interrupt_signal;
  server.set_interrupt(options.interrupt_after, options.interrupt_at_shutdown,
                       [interrupt_signal] { emulator::signal_command(interrupt_signal); });
  if (options.camera) {
    const auto port = static_cast<unsigned>(options.port != 0 ? options.port : 3240);
    if (!server.attach(port, error)) return fail(error);
    // Enumeration: the kernel reads the descriptors and selects the configuration; then a moment
    // for it to finish binding the device.
    const auto give_up = emulator::Clock::now() + 30s;
    while (!server.configured()) {
      if (!server.serve(50ms) || emulator::Clock::now() > give_up)
        return fail("the kernel did not enumerate the camera");
    }
    server.serve(200ms);
  }

  const pid_t child = emulator::start_command(options.command, options.nohup, error);
  if (child < 0) return fail(error);
  int status = 0;
  for (bool camera_there = options.camera;;) {
    if (camera_there) camera_there = server.serve(20ms);
    const pid_t ended = waitpid(child, &status, camera_there ? WNOHANG : 0);
    if (ended == child) break;
  }
  server.detach();
  return emulator::exit_status_of(status);
}
