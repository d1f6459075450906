// tarnwick-usbip: runs a command against the emulated thermal camera attached to this machine's real
// USB stack. The camera is served over USB/IP on the loopback and attached to vhci-hcd (load
// usbip-core and vhci-hcd first; root only); the kernel enumerates it like any USB device, and the
// command meets it through usbfs. Made for a throwaway virtual machine: it changes the machine's
// USB devices while it runs.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "model/camera_model.h"
#include "program/command.h"
#include "program/options.h"
#include "program/program.h"
#include "program/session.h"
#include "usbip/usbip_server.h"

namespace {

using namespace std::chrono_literals;

const char USAGE[] =
    "usage: tarnwick-usbip [options] -- COMMAND [ARGS...]\n"
    "\n"
    "Attaches the emulated USB thermal camera (vendor id 0x833c) to this machine's vhci-hcd over USB/IP,\n"
    "waits until the kernel has enumerated it, runs COMMAND, answers the camera's USB traffic until\n"
    "COMMAND ends, detaches the camera and exits with COMMAND's exit status (128 + N if signal N\n"
    "killed it); 125 for its own failure, 126 for a COMMAND that cannot be run, 127 for one that\n"
    "is not found.\n"
    "\n"
    "options:\n"
    "  --port N           the loopback TCP port the camera is served on (default 3240)\n";

class UsbipBus : public emulator::Transport {
 public:
  UsbipBus(const emulator::Options& options, emulator::Session& session)
      : options_(options), server_(session) {}

  bool attach(std::string& error) override {
    if (!options_.camera) return true;
    const auto port = static_cast<unsigned>(options_.port != 0 ? options_.port : 3240);
    if (!server_.attach(port, error)) return false;
    // Enumeration: the kernel reads the descriptors and selects the configuration; then a moment
    // for it to finish binding the device.
    const auto give_up = emulator::Clock::now() + 30s;
    while (!server_.configured()) {
      if (!server_.serve(50ms) || emulator::Clock::now() > give_up) {
        error = "the kernel did not enumerate the camera";
        return false;
      }
    }
    server_.serve(200ms);
    return true;
  }

  int serve_until_exit(pid_t) override {
    int status = 0;
    for (bool camera_there = options_.camera;;) {
      if (camera_there) camera_there = server_.serve(20ms);
      if (emulator::command_gone(!camera_there, status)) return status;
    }
  }

  void detach() override { server_.detach(); }

 private:
  const emulator::Options& options_;
  emulator::UsbipServer server_;
};

std::string refusal(const emulator::Options& options) {
  if (options.other_device || options.second_camera || options.unopenable_camera)
    return "one camera only over USB/IP: --other-device, --second-camera and --unopenable-camera are "
           "tarnwick-emulator's";
  return options.udc.empty() ? "" : "--udc is for tarnwick-gadget";
}

std::unique_ptr<emulator::Transport> usbip_bus(const emulator::Options& options, emulator::Session& session) {
  return std::make_unique<UsbipBus>(options, session);
}

}  // namespace

int main(int argc, char** argv) {
  return emulator::run({"tarnwick-usbip", USAGE, false, refusal, usbip_bus}, argc, argv);
}
