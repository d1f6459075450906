// Under the emulated camera: usbdevfs requests whose argument cannot be read or written, as a buggy
// program or one killed in the middle of a request leaves them. One line each: what was asked and
// the error it got. The kernel answers each with EFAULT; the camera must go on serving.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void say(const char* what, int result) {
  std::printf("%s: %s\n", what, result == 0 ? "0" : std::strerror(errno));
}

}  // namespace

int main() {
  const int camera = open("/dev/bus/usb/001/002", O_RDWR | O_CLOEXEC);
  if (camera < 0) {
    std::printf("no camera: %s\n", std::strerror(errno));
    return 1;
  }
  say("capabilities", ioctl(camera, USBDEVFS_GET_CAPABILITIES, nullptr));
  say("configuration", ioctl(camera, USBDEVFS_SETCONFIGURATION, nullptr));
  say("claim", ioctl(camera, USBDEVFS_CLAIMINTERFACE, nullptr));
  say("clear-halt", ioctl(camera, USBDEVFS_CLEAR_HALT, nullptr));
  say("submit", ioctl(camera, USBDEVFS_SUBMITURB, nullptr));

  // A command that completes at once, then reaped into nowhere: the URB is gone all the same.
  unsigned char command[4] = {0x6B, 0xB6, 0xB6, 0x6B};
  // Storage rather than a usbdevfs_urb object: its empty array of isochronous frames ends it.
  alignas(usbdevfs_urb) unsigned char storage[sizeof(usbdevfs_urb)] = {};
  auto* urb = reinterpret_cast<usbdevfs_urb*>(storage);
  urb->type = USBDEVFS_URB_TYPE_BULK;
  urb->endpoint = 0x03;
  urb->buffer = command;
  urb->buffer_length = sizeof command;
  say("submit a command", ioctl(camera, USBDEVFS_SUBMITURB, urb));
  say("reap", ioctl(camera, USBDEVFS_REAPURBNDELAY, nullptr));
  void* reaped = nullptr;
  say("reap again", ioctl(camera, USBDEVFS_REAPURBNDELAY, &reaped));
  close(camera);
  return 0;
}
