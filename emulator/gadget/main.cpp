// tarnwick-gadget: the emulated thermal camera as a USB device, through the kernel's gadget stack
// on this machine's device controller. With dummy_hcd the camera appears on this machine's own USB
// host side; on a board whose USB port works as a device, it is the camera for the computer at the
// other end of the cable. Root only: it takes the controller while it runs.

#include <memory>
#include <string>

#include "gadget/gadget_transport.h"
#include "gadget/gadgetfs.h"
#include "model/camera_model.h"
#include "program/options.h"
#include "program/program.h"
#include "program/session.h"

namespace {

const char USAGE[] =
    "usage: tarnwick-gadget [options] [-- COMMAND [ARGS...]]\n"
    "\n"
    "Serves the emulated USB thermal camera (vendor id 0x833c) through gadgetfs (mounted on\n"
    "/dev/gadget) on this machine's USB device controller: dummy_hcd's, which attaches it to this\n"
    "machine, or a board's USB port, which makes the board the camera for the computer it is plugged\n"
    "into. With COMMAND: waits until the host has configured the camera, runs COMMAND, answers the\n"
    "camera's USB traffic until COMMAND ends, takes the camera away and exits with COMMAND's exit\n"
    "status (128 + N if signal N killed it); 125 for its own failure, 126 for a COMMAND that cannot\n"
    "be run, 127 for one that is not found. Without COMMAND: serves until SIGINT, SIGTERM or SIGHUP,\n"
    "then exits with 0.\n"
    "\n"
    "options:\n"
    "  --udc NAME         the device controller (a name in /sys/class/udc); needed when there are several,\n"
    "                     and only ever the first free one, which gadgetfs takes\n";

std::string refusal(const emulator::Options& options) {
  if (options.other_device || options.second_camera || options.unopenable_camera)
    return "one camera only on a device controller: --other-device, --second-camera and --unopenable-camera "
           "are tarnwick-emulator's";
  if (!options.camera) return "--no-camera: without a camera there is nothing to serve";
  if (options.no_scatter_gather)
    return "--no-scatter-gather is tarnwick-emulator's: here the host's kernel splits reads";
  if (options.port != 0) return "--port is for tarnwick-usbip";
  for (const emulator::Fault& fault : options.config.faults)
    if (fault.kind == emulator::FaultKind::stall)
      return "--fault stall: on a wire a stalled endpoint stays halted until the host clears it: use halt";
  if (options.command == nullptr && (options.interrupt_after != 0 || options.interrupt_at_shutdown ||
                                     options.interrupt_at_unplug || options.interrupt_at_hang))
    return "--interrupt-after, --interrupt-at-shutdown, --interrupt-at-unplug and --interrupt-at-hang need a "
           "COMMAND";
  return "";
}

std::unique_ptr<emulator::Transport> gadget(const emulator::Options& options, emulator::Session& session) {
  static emulator::gadget::Gadgetfs gadgetfs;
  return std::make_unique<emulator::gadget::GadgetTransport>(options, session, gadgetfs);
}

}  // namespace

int main(int argc, char** argv) {
  return emulator::run({"tarnwick-gadget", USAGE, true, refusal, gadget}, argc, argv);
}
