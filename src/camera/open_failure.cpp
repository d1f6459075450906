/*
 * Formats the line shown when an attached camera cannot be opened: libusb's error name, plus
 * advice only for denied access on Linux-like systems or an unsupported open on Windows; any other
 * error ends the line at its name.
 */
#include "camera/open_failure.h"

#include <libusb.h>

#include <cstdio>

void describe_open_failure(char* line, std::size_t size, unsigned bus, unsigned address, int error,
                           const char* error_name, Platform platform) {
  const char* advice = "";
  if (platform == Platform::linux_like && error == LIBUSB_ERROR_ACCESS) {
    advice =
        ": no permission; install the udev rule 70-tarnwick.rules (it comes with tarnwick), then run "
        "'sudo udevadm control --reload-rules && sudo udevadm trigger' and plug the camera in again; "
        "without a seat (SSH, a headless board) join the plugdev group; or run as root";
  } else if (platform == Platform::windows && error == LIBUSB_ERROR_NOT_SUPPORTED) {
    advice =
        ": no WinUSB driver; bind the WinUSB driver to the camera (for example with Zadig), then run again";
  }
  // %03u pads bus 1 and address 5 to "bus 001 device 005"; snprintf cuts the line at size rather
  // than writing past it.
  std::snprintf(line, size, "tarnwick: cannot open the camera on bus %03u device %03u: %s%s\n", bus, address,
                error_name, advice);
}
