// tarnwick-usbip: runs a command against the emulated thermal camera attached to this machine's real
// USB stack. The camera is served over USB/IP on the loopback and attached to vhci-hcd (load
// usbip-core and vhci-hcd first; root only); the kernel enumerates it like any USB device, and the
// command meets it through usbfs. Made for a throwaway virtual machine: it changes the machine's
// USB devices while it runs.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "program/options.h"
#include "program/program.h"
#include "program/serving.h"
#include "program/session.h"
#include "usbip/usbip_server.h"

namespace {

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
    if (!emulator::serve_until_configured(serve_, [this] { return server_.configured(); })) {
      error = "the kernel did not enumerate the camera";
      return false;
    }
    return true;
  }

  int serve_until_exit(pid_t) override { return emulator::serve_while_command_runs(serve_, options_.camera); }

  void detach() override { server_.detach(); }

 private:
  const emulator::Options& options_;
  emulator::UsbipServer server_;
  const emulator::ServeSlice serve_ = [this](std::chrono::milliseconds wait) { return server_.serve(wait); };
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
