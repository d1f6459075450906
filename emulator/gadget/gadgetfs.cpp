/*
 * Implements GadgetIo on the running kernel: it picks a controller under /sys/class/udc, checks
 * that gadgetfs is mounted on /dev/gadget, writes the device setup to the controller's ep0 file
 * and then lists the endpoint files that appear. open, read, write, close and readable pass
 * straight to the system calls, and soft_connect writes the controller's sysfs file. Endpoint
 * threads start with the forwarded signals blocked, so wake's SIGUSR1 reaches only them and breaks
 * their blocking call.
 */
#include "gadget/gadgetfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gadget/gadget_io.h"

namespace emulator::gadget {
namespace {

constexpr char GADGETFS[] = "/dev/gadget";
constexpr char UDC_CLASS[] = "/sys/class/udc";
constexpr std::uint32_t GADGETFS_MAGIC = 0xaee71ee7;  // f_type, a long, holds it negative on 32-bit CPUs

// Installed for SIGUSR1 so the signal interrupts a blocking call with EINTR instead of taking the
// default action of ending the process.
void nothing(int) {}

// Hidden entries are skipped; a folder that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
  }
  // Sorted so the single controller and the names listed in errors come out in a fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The gadget a controller serves, if any: gadgetfs names it after itself once ep0 is set up.
std::string function_of(const std::string& udc) {
  std::string line;
  // A missing file leaves the line empty, read the same as a controller serving nothing.
  std::ifstream file(std::string(UDC_CLASS) + "/" + udc + "/function");
  std::getline(file, line);
  return line;
}

// Success is read off `error` staying empty, so callers pass it empty.
bool choose_controller(const std::string& udc, std::string& chosen, std::string& error) {
  const std::vector<std::string> controllers = names_in(UDC_CLASS);
  if (controllers.empty()) {
    error =
        "no USB device controller in /sys/class/udc: on a PC, modprobe dummy_hcd; on a board, the "
        "overlay that puts its USB port in device mode (dtoverlay=dwc2 on a Raspberry Pi)";
  } else if (!udc.empty() && std::find(controllers.begin(), controllers.end(), udc) == controllers.end()) {
    error = "no USB device controller " + udc + " in /sys/class/udc (there: " + joined(controllers) + ")";
  } else if (udc.empty() && controllers.size() > 1) {
    error = "several USB device controllers (" + joined(controllers) + "): choose one with --udc NAME";
  } else {
    chosen = udc.empty() ? controllers[0] : udc;
  }
  return error.empty();
}

// gadgetfs has one file for endpoint 0, named after the controller it serves; the endpoints' files
// appear once the device is set up there.
bool find_ep0_file(std::string& ep0_file, std::string& error) {
  struct statfs mounted {};
  // A failing statfs, as when /dev/gadget is absent, gives the same not-mounted error.
  if (statfs(GADGETFS, &mounted) != 0 || static_cast<std::uint32_t>(mounted.f_type) != GADGETFS_MAGIC) {
    error = std::string("gadgetfs is not mounted on ") + GADGETFS + ": modprobe gadgetfs; mkdir -p " +
            GADGETFS + "; mount -t gadgetfs gadgetfs " + GADGETFS;
    return false;
  }
  // Any name not starting with "ep" is taken as ep0's file; with several, the last in sorted order
  // wins.
  for (const std::string& name : names_in(GADGETFS))
    if (!name.starts_with("ep")) ep0_file = std::string(GADGETFS) + "/" + name;
  if (ep0_file.empty())
    error = std::string("gadgetfs on ") + GADGETFS +
            " has no controller's file: mount it again once the controller is there";
  return !ep0_file.empty();
}

}  // namespace

int Gadgetfs::open_device(const std::string& udc, const std::vector<std::uint8_t>& setup, Place& place,
                          std::string& error) {
  if (!choose_controller(udc, place.udc, error) || !find_ep0_file(place.ep0_file, error)) return -1;
  place.folder = GADGETFS;
  // Checked before opening, so a controller already bound to a gadget is left untouched.
  if (!function_of(place.udc).empty()) {
    error = "USB device controller " + place.udc + " already serves a gadget";
    return -1;
  }
  const int ep0 = ::open(place.ep0_file.c_str(), O_RDWR | O_CLOEXEC);
  if (ep0 < 0) {
    error = "cannot open " + place.ep0_file + ": " + std::strerror(errno) +
            (errno == EBUSY ? " (another program serves the controller)" : "");
    return -1;
  }
  const ssize_t put = ::write(ep0, setup.data(), setup.size());
  if (put < 0 || static_cast<std::size_t>(put) != setup.size()) {
    error = "cannot set the camera up on " + place.ep0_file + ": " + std::strerror(errno);
  } else if (function_of(place.udc).empty()) {
    error = "gadgetfs serves the first free USB device controller, not " + place.udc;
  } else {
    // Listed only after setup, since the endpoint files appear then; ep0's own name is in the list
    // too.
    place.files = names_in(GADGETFS);
    return ep0;
  }
  ::close(ep0);
  return -1;
}

int Gadgetfs::open(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

ssize_t Gadgetfs::read(int fd, void* bytes, std::size_t size) { return ::read(fd, bytes, size); }

ssize_t Gadgetfs::write(int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }

void Gadgetfs::close(int fd) { ::close(fd); }

bool Gadgetfs::readable(int fd, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLIN, 0};
  // Error and timeout both read as not readable.
  return poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

void Gadgetfs::soft_connect(const std::string& udc, bool connect) {
  // A temporary stream, flushed at once; a failed write is not reported.
  std::ofstream(std::string(UDC_CLASS) + "/" + udc + "/soft_connect")
      << (connect ? "connect" : "disconnect") << std::flush;
}

// The endpoint threads are woken out of a read or write by SIGUSR1, and by nothing else: the signals
// this program forwards stay with the main thread.
std::thread Gadgetfs::start(std::function<void()> work) {
  struct sigaction wake {};
  wake.sa_handler = nothing;
  sigemptyset(&wake.sa_mask);
  // The handler is process-wide; each call installs it again.
  sigaction(SIGUSR1, &wake, nullptr);
  sigset_t others, before;
  sigemptyset(&others);
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&others, number);
  // A new thread inherits the creator's mask, so the signals are blocked just around its creation
  // and the old mask restored.
  pthread_sigmask(SIG_BLOCK, &others, &before);
  std::thread thread(std::move(work));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

void Gadgetfs::wake(std::thread& thread) {
  // A thread that is not joinable has no handle to signal and is skipped.
  if (thread.joinable()) pthread_kill(thread.native_handle(), SIGUSR1);
}

}  // namespace emulator::gadget
