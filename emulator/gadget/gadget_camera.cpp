#include "gadget/gadget_camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gadget/gadget_descriptors.h"
#include "model/camera_model.h"
#include "model/descriptors.h"
#include "program/recorder.h"
#include "program/session.h"

namespace emulator::gadget {
namespace {

using namespace std::chrono_literals;

constexpr char GADGETFS[] = "/dev/gadget";
constexpr char UDC_CLASS[] = "/sys/class/udc";
constexpr std::uint32_t GADGETFS_MAGIC = 0xaee71ee7;  // f_type, a long, holds it negative on 32-bit CPUs
// A header read that is never answered: the camera keeps quiet this long, past the host's timeout,
// then goes on. On a wire the device never learns that the host gave up on a read.
constexpr auto QUIET = 3s;
// Between halts while every frame read stalls: the host clears each one, unseen here, and reads
// again at once.
constexpr auto HALT_AGAIN = 5ms;
// dummy_hcd takes a write of up to 64 bytes into a buffer of its own and completes it at once; a
// halt asked while it still holds one is dropped. The host reads it within this.
constexpr auto BUFFERED_READ = 100ms;
constexpr std::size_t CONTROLLER_BUFFER = 64;

void nothing(int) {}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string first_line(const std::string& path) {
  std::string line;
  std::ifstream file(path);
  std::getline(file, line);
  return line;
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  const ssize_t put = write(fd, bytes, size);
  return put >= 0 && static_cast<std::size_t>(put) == size;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

GadgetCamera::GadgetCamera(Session& session) : session_(session) {
  const ConfigurationDescriptor configuration = camera_configuration();
  endpoints_.resize(configuration.interfaces[0].endpoints.size());
  for (std::size_t i = 0; i < endpoints_.size(); ++i)
    endpoints_[i].descriptor = configuration.interfaces[0].endpoints[i];
}

GadgetCamera::~GadgetCamera() { detach(); }

bool GadgetCamera::attach(const std::string& udc, std::string& error) {
  const std::vector<std::string> controllers = names_in(UDC_CLASS);
  if (controllers.empty()) {
    error =
        "no USB device controller in /sys/class/udc: on a PC, modprobe dummy_hcd; on a board, the "
        "overlay that puts its USB port in device mode (dtoverlay=dwc2 on a Raspberry Pi)";
    return false;
  }
  if (!udc.empty() && std::find(controllers.begin(), controllers.end(), udc) == controllers.end()) {
    error = "no USB device controller " + udc + " in /sys/class/udc (there: " + joined(controllers) + ")";
    return false;
  }
  if (udc.empty() && controllers.size() > 1) {
    error = "several USB device controllers (" + joined(controllers) + "): choose one with --udc NAME";
    return false;
  }
  udc_ = udc.empty() ? controllers[0] : udc;
  struct statfs mounted {};
  if (statfs(GADGETFS, &mounted) != 0 || static_cast<std::uint32_t>(mounted.f_type) != GADGETFS_MAGIC) {
    error = std::string("gadgetfs is not mounted on ") + GADGETFS + ": modprobe gadgetfs; mkdir -p " +
            GADGETFS + "; mount -t gadgetfs gadgetfs " + GADGETFS;
    return false;
  }
  folder_ = GADGETFS;
  // gadgetfs has one file for endpoint 0, named after the controller it serves; the endpoints'
  // files appear once the device is set up there.
  std::string ep0_file;
  for (const std::string& name : names_in(folder_))
    if (!name.starts_with("ep")) ep0_file = folder_ + "/" + name;
  if (ep0_file.empty()) {
    error = std::string("gadgetfs on ") + GADGETFS +
            " has no controller's file: mount it again once the "
            "controller is there";
    return false;
  }
  if (!first_line(std::string(UDC_CLASS) + "/" + udc_ + "/function").empty()) {
    error = "USB device controller " + udc_ + " already serves a gadget";
    return false;
  }
  ep0_ = open(ep0_file.c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_ < 0) {
    error = "cannot open " + ep0_file + ": " + std::strerror(errno) +
            (errno == EBUSY ? " (another program serves the controller)" : "");
    return false;
  }
  const auto setup = device_setup(camera_device(0x833C, 0x0001), camera_configuration());
  if (!write_all(ep0_, setup.data(), setup.size())) {
    error = "cannot set the camera up on " + ep0_file + ": " + std::strerror(errno);
    close(ep0_);
    ep0_ = -1;
    return false;
  }
  if (first_line(std::string(UDC_CLASS) + "/" + udc_ + "/function").empty()) {
    error = "gadgetfs serves the first free USB device controller, not " + udc_;
    close(ep0_);
    ep0_ = -1;
    return false;
  }
  // Which endpoint file carries which address: by the controller's names.
  const std::vector<std::string> files = names_in(folder_);
  std::vector<std::string> taken;
  for (Endpoint& endpoint : endpoints_) {
    const auto file = endpoint_file(endpoint.descriptor.bEndpointAddress, files, taken);
    if (!file) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "controller %s has no endpoint for %02x (its endpoints: ", udc_.c_str(),
                    endpoint.descriptor.bEndpointAddress);
      error = text + joined(files) + ")";
      detach();
      return false;
    }
    taken.push_back(*file);
    endpoint.file = folder_ + "/" + *file;
  }
  session_.recorder.trace("# on " + udc_ + " through " + ep0_file + ", endpoints " + joined(taken) + " of " +
                          joined(files));

  // The endpoint threads are woken out of a read or write by SIGUSR1, and by nothing else: the
  // signals this program forwards stay with the main thread.
  struct sigaction wake {};
  wake.sa_handler = nothing;
  sigemptyset(&wake.sa_mask);
  sigaction(SIGUSR1, &wake, nullptr);
  sigset_t others, before;
  sigemptyset(&others);
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&others, number);
  pthread_sigmask(SIG_BLOCK, &others, &before);
  for (Endpoint& endpoint : endpoints_) endpoint.thread = std::thread([this, &endpoint] { work(endpoint); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

bool GadgetCamera::configured() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return configured_;
}

void GadgetCamera::detach() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quitting_ = true;
  }
  changed_.notify_all();
  for (Endpoint& endpoint : endpoints_) {
    while (endpoint.thread.joinable()) {
      interrupt(endpoint);
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_for(lock, 10ms, [&] { return endpoint.parked; })) {
        lock.unlock();
        endpoint.thread.join();
      }
    }
    if (endpoint.fd >= 0) close(endpoint.fd);
    endpoint.fd = -1;
  }
  // The pull-up back while gadgetfs is still bound: once ep0 is closed the controller has no gadget
  // driver to connect, and the kernel complains of both.
  if (unplugged_)
    std::ofstream(std::string(UDC_CLASS) + "/" + udc_ + "/soft_connect") << "connect" << std::flush;
  unplugged_ = false;
  // The device file closed: the controller lets the host go.
  if (ep0_ >= 0) close(ep0_);
  ep0_ = -1;
}

void GadgetCamera::interrupt(Endpoint& endpoint) {
  if (endpoint.thread.joinable()) pthread_kill(endpoint.thread.native_handle(), SIGUSR1);
}

bool GadgetCamera::serve(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (unplugged_) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    pollfd ready{ep0_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    std::array<usb_gadgetfs_event, 8> events{};
    const ssize_t got = read(ep0_, events.data(), sizeof events);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int error = errno;
      const std::lock_guard<std::mutex> lock(mutex_);
      session_.recorder.trace(std::string("# endpoint 0 failed: ") + std::strerror(error));
      return false;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(usb_gadgetfs_event); ++i) {
      const usb_gadgetfs_event& event = events[i];
      switch (event.type) {
        case GADGETFS_CONNECT: {
          const std::lock_guard<std::mutex> lock(mutex_);
          connected_high_speed_ = event.u.speed == USB_SPEED_HIGH;
          session_.recorder.trace(connected_high_speed_ ? "# connected at high speed"
                                                        : "# connected at full speed");
          break;
        }
        case GADGETFS_DISCONNECT: {
          {
            const std::lock_guard<std::mutex> lock(mutex_);
            session_.recorder.trace("# the host let go");
          }
          reset_endpoints(false);
          break;
        }
        case GADGETFS_SETUP:
          control(reinterpret_cast<const std::uint8_t*>(&event.u.setup));
          break;
        default:
          break;
      }
    }
  }
}

void GadgetCamera::control(const std::uint8_t* setup) {
  std::unique_lock<std::mutex> lock(mutex_);
  const ControlAnswer answer = session_.camera.control(setup);
  session_.recorder.trace(answer.trace);
  lock.unlock();
  const bool in = (setup[0] & 0x80) != 0;
  if (setup[0] == 0x00 && setup[1] == 9 && !answer.stall) {
    // SET_CONFIGURATION: the endpoints start afresh with the host's (their data toggles too) before
    // the request is acknowledged. The controller lets nothing else through meanwhile.
    reset_endpoints(setup[2] != 0);
    if (read(ep0_, nullptr, 0) < 0) {
      const int error = errno;
      const std::lock_guard<std::mutex> relocked(mutex_);
      session_.recorder.trace(std::string("# cannot acknowledge: ") + std::strerror(error));
    }
    return;
  }
  // gadgetfs: an IN request is answered by a write and stalled by a read; one without data the
  // other way round.
  std::uint8_t none = 0;
  if (in) {
    if (answer.stall) {
      (void)!read(ep0_, &none, 0);
    } else {
      (void)!write(ep0_, answer.data.empty() ? &none : answer.data.data(), answer.data.size());
    }
  } else if (answer.stall) {
    (void)!write(ep0_, &none, 0);
  } else {
    (void)!read(ep0_, &none, 0);
  }
}

void GadgetCamera::reset_endpoints(bool configured) {
  std::unique_lock<std::mutex> lock(mutex_);
  configured_ = configured;
  const unsigned round = ++setup_round_;
  changed_.notify_all();
  for (Endpoint& endpoint : endpoints_) {
    while (endpoint.setup_done != round && endpoint.thread.joinable()) {
      lock.unlock();
      interrupt(endpoint);  // again until it is out of its read or write: it may have been about to start one
      lock.lock();
      changed_.wait_for(lock, 10ms, [&] { return endpoint.setup_done == round; });
    }
  }
}

void GadgetCamera::set_up(Endpoint& endpoint) {
  if (endpoint.fd >= 0) close(endpoint.fd);
  endpoint.fd = -1;
  if (!configured_ || unplugged_) return;
  endpoint.fd = open(endpoint.file.c_str(), O_RDWR | O_CLOEXEC);
  const auto setup = endpoint_setup(endpoint.descriptor);
  if (endpoint.fd < 0 || !write_all(endpoint.fd, setup.data(), setup.size())) {
    session_.recorder.trace("# cannot set up " + endpoint.file + ": " + std::strerror(errno));
    if (endpoint.fd >= 0) close(endpoint.fd);
    endpoint.fd = -1;
  }
}

void GadgetCamera::work(Endpoint& endpoint) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint8_t address = endpoint.descriptor.bEndpointAddress;
  while (!quitting_) {
    if (endpoint.setup_done != setup_round_ || (address == 0x81 && endpoint.flush_done != flush_round_)) {
      // Closing the file drops whatever the controller still holds for the host.
      set_up(endpoint);
      endpoint.setup_done = setup_round_;
      endpoint.flush_done = flush_round_;
      if (address == 0x81) last_frame_packet_buffered_ = false;
      changed_.notify_all();
      continue;
    }
    if (endpoint.fd < 0) {
      endpoint.parked = true;
      changed_.wait(lock);
      endpoint.parked = false;
      continue;
    }
    if (address == 0x03) {
      take_command(endpoint, lock);
    } else if (address == 0x82) {
      send_reply(endpoint, lock);
    } else {
      send_frame_packet(endpoint, lock);
    }
  }
  endpoint.parked = true;
  changed_.notify_all();
}

void GadgetCamera::take_command(Endpoint& endpoint, std::unique_lock<std::mutex>& lock) {
  std::array<std::uint8_t, 4096> bytes{};
  const int fd = endpoint.fd;
  lock.unlock();
  const ssize_t got = read(fd, bytes.data(), bytes.size());
  const int read_error = errno;
  lock.lock();
  if (got < 0) {
    // EINTR: woken for new work. Else the host went: wait for the next configuration.
    if (read_error != EINTR && endpoint.fd == fd) {
      close(endpoint.fd);
      endpoint.fd = -1;
    }
    return;
  }
  const auto size = static_cast<std::size_t>(got);
  session_.recorder.trace("out 03" + hex(bytes.data(), size));
  session_.command(bytes.data(), size, Clock::now());
  ++replies_due_;
  if (CameraModel::is_shutdown(bytes.data(), size)) {
    // Stopped: what is left queued on 0x81 must not reach the next run.
    ++flush_round_;
    for (Endpoint& other : endpoints_)
      if (other.descriptor.bEndpointAddress == 0x81) interrupt(other);
  }
  changed_.notify_all();
}

void GadgetCamera::send_reply(Endpoint& endpoint, std::unique_lock<std::mutex>& lock) {
  std::optional<std::vector<std::uint8_t>> reply = session_.camera.reply();
  if (!reply) {
    endpoint.parked = true;
    changed_.wait(lock);
    endpoint.parked = false;
    return;
  }
  const int fd = endpoint.fd;
  lock.unlock();
  const ssize_t put = write(fd, reply->data(), reply->size());
  const int write_error = errno;
  lock.lock();
  if (replies_due_ > 0) --replies_due_;
  changed_.notify_all();
  if (put < 0) {
    session_.recorder.trace(std::string("# reply lost: ") + std::strerror(write_error));
    return;
  }
  session_.recorder.trace("in 82");
}

void GadgetCamera::send_frame_packet(Endpoint& endpoint, std::unique_lock<std::mutex>& lock) {
  const unsigned round = setup_round_, flush = flush_round_;
  const auto moved_on = [&] { return quitting_ || setup_round_ != round || flush_round_ != flush; };
  // The camera answers a command before it acts on it: the stream starts after the reply has gone.
  if (replies_due_ > 0) {
    endpoint.parked = true;
    changed_.wait(lock);
    endpoint.parked = false;
    return;
  }
  FrameAnswer answer = session_.camera.frame_read(Clock::now());
  switch (answer.kind) {
    case FrameAnswer::Kind::data: {
      const std::vector<std::uint8_t>& bytes = answer.packet.bytes;
      const int fd = endpoint.fd;
      const std::size_t packet_size =
          connected_high_speed_ ? endpoint.descriptor.wMaxPacketSize : FULL_SPEED_BULK_PACKET;
      lock.unlock();
      ssize_t put = write(fd, bytes.data(), bytes.size());
      int write_error = errno;
      // A transfer of whole packets ends with an empty one, or the host would take the next packet
      // into the same read.
      if (put == static_cast<ssize_t>(bytes.size()) && !bytes.empty() && bytes.size() % packet_size == 0) {
        std::uint8_t none = 0;
        if (write(fd, &none, 0) < 0) write_error = errno;
      }
      lock.lock();
      if (put < 0) {
        session_.recorder.trace(moved_on()
                                    ? "# frame packet withdrawn"
                                    : std::string("# frame packet lost: ") + std::strerror(write_error));
        return;
      }
      session_.recorder.trace("in 81");
      session_.sent(answer.packet, static_cast<std::size_t>(put), -1);
      last_frame_packet_buffered_ = bytes.size() <= CONTROLLER_BUFFER;
      return;
    }
    case FrameAnswer::Kind::hold_until:
      endpoint.parked = true;
      changed_.wait_until(lock, answer.due, moved_on);
      endpoint.parked = false;
      return;
    case FrameAnswer::Kind::hold: {
      // Until a command comes, or the host's read would have timed out.
      endpoint.parked = true;
      changed_.wait_for(lock, QUIET);
      endpoint.parked = false;
      return;
    }
    case FrameAnswer::Kind::stall: {
      if (last_frame_packet_buffered_) {
        endpoint.parked = true;
        changed_.wait_for(lock, BUFFERED_READ, moved_on);
        endpoint.parked = false;
      }
      // A read of an IN endpoint's file halts it; the controller keeps it halted until the host
      // clears it, so the camera's own halt is over here.
      std::uint8_t byte = 0;
      (void)!read(endpoint.fd, &byte, 1);
      session_.recorder.trace("stall 81");
      session_.camera.clear_halt(0x81);
      last_frame_packet_buffered_ = false;
      endpoint.parked = true;
      changed_.wait_for(lock, HALT_AGAIN, moved_on);
      endpoint.parked = false;
      return;
    }
    case FrameAnswer::Kind::disconnect:
      unplug();
      return;
  }
}

void GadgetCamera::unplug() {
  session_.recorder.trace("unplug");
  // The pull-up dropped: the host sees the device leave the bus. Only then the command's signal, as
  // on the other transports: a signal first would stop the tool before its read failed.
  std::ofstream(std::string(UDC_CLASS) + "/" + udc_ + "/soft_connect") << "disconnect" << std::flush;
  session_.unplugged();
  unplugged_ = true;
  configured_ = false;
  ++setup_round_;
  changed_.notify_all();
}

}  // namespace emulator::gadget
