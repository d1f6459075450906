// tarnwick-emulator: runs a command against an emulated thermal camera. The command sees a USB device
// with the camera's vendor id through the real libusb; its traffic is answered live by the camera
// model in this process.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "program/command.h"
#include "program/options.h"
#include "program/program.h"
#include "program/session.h"
#include "umockdev/umockdev_transport.h"

namespace {

const char USAGE[] =
    "usage: tarnwick-emulator [options] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND with an emulated USB thermal camera (vendor id 0x833c) attached, answers its USB\n"
    "traffic live, and exits with COMMAND's exit status (128 + N if it was killed by signal N); 125\n"
    "for its own failure, 126 for a COMMAND that cannot be run, 127 for one that is not found.\n"
    "\n"
    "options:\n"
    "  --other-device     also attach a device of another vendor, listed before the camera\n"
    "  --second-camera    also attach a second camera, listed by libusb after the first\n"
    "  --unopenable-camera  also attach a camera that cannot be opened, listed before the camera\n"
    "  --no-scatter-gather  report a kernel without bulk scatter-gather, as on a Raspberry Pi's own\n"
    "                     USB port (dwc2): libusb splits each read longer than 16 KiB into 16 KiB URBs\n";

// umockdev makes its testbed's folder in $TMPDIR (else /tmp) and aborts the program when it cannot:
// tried here first, so that a folder that cannot be used is a line, before any record is made.
std::string temporary_folder_refusal() {
  const char* named = std::getenv("TMPDIR");
  const std::string folder = named != nullptr && *named != '\0' ? named : "/tmp";
  std::string probe = folder + "/tarnwick-emulator.XXXXXX";
  if (mkdtemp(probe.data()) == nullptr)
    return "cannot make the camera's folder in " + folder + ": " + std::strerror(errno);
  rmdir(probe.c_str());
  return "";
}

std::string refusal(const emulator::Options& options) {
  if (options.port != 0) return "--port is for tarnwick-usbip";
  if (!options.udc.empty()) return "--udc is for tarnwick-gadget";
  return temporary_folder_refusal();
}

std::unique_ptr<emulator::Transport> umockdev(const emulator::Options& options, emulator::Session& session) {
  return std::make_unique<emulator::UmockdevTransport>(options, session);
}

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
    return emulator::complain("tarnwick-emulator",
                              std::string("cannot restart under umockdev: ") + std::strerror(errno));
  }
  unsetenv("CAMERA_EMULATOR_PRELOADED");
  return emulator::run({"tarnwick-emulator", USAGE, false, refusal, umockdev}, argc, argv);
}
