// tarnwick-usbip: runs a command against the emulated thermal camera attached to this machine's real
// USB stack. The camera is served over USB/IP on the loopback and attached to vhci-hcd (load
// usbip-core and vhci-hcd first; root only); the kernel enumerates it like any USB device, and the
// command meets it through usbfs. Made for a throwaway virtual machine: it changes the machine's
// USB devices while it runs.

#include <memory>
#include <string>

#include "program/options.h"
#include "program/program.h"
#include "program/session.h"
#include "usbip/usbip_transport.h"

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

std::string refusal(const emulator::Options& options) {
  if (options.other_device || options.second_camera || options.unopenable_camera)
    return "one camera only over USB/IP: --other-device, --second-camera and --unopenable-camera are "
           "tarnwick-emulator's";
  if (options.no_scatter_gather)
    return "--no-scatter-gather is tarnwick-emulator's: here the host's kernel splits reads";
  return options.udc.empty() ? "" : "--udc is for tarnwick-gadget";
}

std::unique_ptr<emulator::Transport> usbip(const emulator::Options& options, emulator::Session& session) {
  return std::make_unique<emulator::UsbipTransport>(options, session);
}

}  // namespace

int main(int argc, char** argv) {
  return emulator::run({"tarnwick-usbip", USAGE, false, refusal, usbip}, argc, argv);
}
