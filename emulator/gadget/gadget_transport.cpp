#include "gadget/gadget_transport.h"

#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gadget/gadget_descriptors.h"
#include "gadget/gadget_io.h"
#include "model/camera_model.h"
#include "model/descriptors.h"
#include "program/options.h"
#include "program/recorder.h"
#include "program/session.h"

namespace emulator::gadget {
namespace {

using namespace std::chrono_literals;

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
// How often a thread that has not yet left its read or write is woken again: it may have been about
// to start one when first woken, and a signal then is lost.
constexpr auto WAKE_AGAIN = 10ms;

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

GadgetTransport::GadgetTransport(const Options& options, Session& session, GadgetIo& io)
    : options_(options), session_(session), io_(io) {
  const ConfigurationDescriptor configuration = camera_configuration();
  for (const EndpointDescriptor& descriptor : configuration.interfaces[0].endpoints)
    endpoints_.emplace_back().descriptor = descriptor;
}

GadgetTransport::~GadgetTransport() { detach(); }

bool GadgetTransport::attach(std::string& error) {
  Place place;
  ep0_ = io_.open_device(options_.udc, device_setup(camera_device(), camera_configuration()), place, error);
  if (ep0_ < 0) return false;
  udc_ = place.udc;
  if (!route_endpoints(place, error)) {
    detach();
    return false;
  }
  for (Endpoint& endpoint : endpoints_) endpoint.thread = io_.start([this, &endpoint] { work(endpoint); });
  // Alone, the camera waits for whatever host comes, as long as it takes.
  if (options_.command == nullptr) return true;
  if (!serve_until_configured()) {
    error = "the host did not configure the camera";
    return false;
  }
  return true;
}

// Which endpoint file carries which address: by the controller's names.
bool GadgetTransport::route_endpoints(const Place& place, std::string& error) {
  std::vector<std::string> taken;
  for (Endpoint& endpoint : endpoints_) {
    const auto file = endpoint_file(endpoint.descriptor.bEndpointAddress, place.files, taken);
    if (!file) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "controller %s has no endpoint for %02x (its endpoints: ", udc_.c_str(),
                    endpoint.descriptor.bEndpointAddress);
      error = text + joined(place.files) + ")";
      return false;
    }
    taken.push_back(*file);
    endpoint.file = place.folder + "/" + *file;
  }
  session_.recorder.trace("# on " + udc_ + " through " + place.ep0_file + ", endpoints " + joined(taken) +
                          " of " + joined(place.files));
  return true;
}

bool GadgetTransport::configured() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return configured_;
}

void GadgetTransport::detach() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quitting_ = true;
  }
  changed_.notify_all();
  for (Endpoint& endpoint : endpoints_) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_until(endpoint, lock, [&] { return endpoint.parked; });
    lock.unlock();
    if (endpoint.thread.joinable()) endpoint.thread.join();
    if (endpoint.fd >= 0) io_.close(endpoint.fd);
    endpoint.fd = -1;
  }
  // The pull-up back while gadgetfs is still bound: once ep0 is closed the controller has no gadget
  // driver to connect, and the kernel complains of both.
  if (unplugged_) io_.soft_connect(udc_, true);
  unplugged_ = false;
  // The device file closed: the controller lets the host go.
  if (ep0_ >= 0) io_.close(ep0_);
  ep0_ = -1;
}

void GadgetTransport::trace_failure(const std::string& what, int error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  session_.recorder.trace("# " + what + ": " + std::strerror(error));
}

bool GadgetTransport::serve(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (unplugged_) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    if (!io_.readable(ep0_, left)) continue;
    std::array<usb_gadgetfs_event, 8> events{};
    const ssize_t got = io_.read(ep0_, events.data(), sizeof events);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      trace_failure("endpoint 0 failed", errno);
      return false;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(usb_gadgetfs_event); ++i) {
      const usb_gadgetfs_event& event = events[i];
      if (event.type == GADGETFS_CONNECT) {
        const std::lock_guard<std::mutex> lock(mutex_);
        connected_high_speed_ = event.u.speed == USB_SPEED_HIGH;
        session_.recorder.trace(connected_high_speed_ ? "# connected at high speed"
                                                      : "# connected at full speed");
      } else if (event.type == GADGETFS_DISCONNECT) {
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          session_.recorder.trace("# the host let go");
        }
        reset_endpoints(false);
      } else if (event.type == GADGETFS_SETUP) {
        control(reinterpret_cast<const std::uint8_t*>(&event.u.setup));
      }
    }
  }
}

void GadgetTransport::control(const std::uint8_t* setup) {
  std::unique_lock<std::mutex> lock(mutex_);
  const ControlAnswer answer = session_.camera.control(setup);
  session_.recorder.trace(answer.trace);
  lock.unlock();
  // A new configuration (or none): the endpoints start afresh with the host's (their data toggles
  // too) before the request is acknowledged. The controller lets nothing else through meanwhile.
  if (answer.configuration) reset_endpoints(*answer.configuration != 0);
  answer_ep0(setup, answer);
}

// gadgetfs: an IN request is answered by a write and stalled by a read; one without data the other
// way round. A stall's read or write fails with EL2HLT once it has stalled: that is its success.
void GadgetTransport::answer_ep0(const std::uint8_t* setup, const ControlAnswer& answer) {
  const bool in = (setup[0] & USB_DIR_IN) != 0;
  std::uint8_t none = 0;
  ssize_t done = 0;
  if (in && !answer.stall) {
    done = io_.write(ep0_, answer.data.empty() ? &none : answer.data.data(), answer.data.size());
  } else if (in || !answer.stall) {
    done = io_.read(ep0_, &none, 0);
  } else {
    done = io_.write(ep0_, &none, 0);
  }
  if (done < 0 && !(answer.stall && errno == EL2HLT))
    trace_failure(answer.configuration ? "cannot acknowledge" : "endpoint 0 answer lost", errno);
}

void GadgetTransport::reset_endpoints(bool configured) {
  std::unique_lock<std::mutex> lock(mutex_);
  configured_ = configured;
  const unsigned round = ++setup_round_;
  changed_.notify_all();
  for (Endpoint& endpoint : endpoints_)
    wake_until(endpoint, lock, [&] { return endpoint.setup_done == round; });
}

void GadgetTransport::wake_until(Endpoint& endpoint, std::unique_lock<std::mutex>& lock,
                                 const std::function<bool()>& done) {
  while (!done() && endpoint.thread.joinable()) {
    lock.unlock();
    io_.wake(endpoint.thread);
    lock.lock();
    changed_.wait_for(lock, WAKE_AGAIN, done);
  }
}

void GadgetTransport::set_up(Endpoint& endpoint) {
  if (endpoint.fd >= 0) io_.close(endpoint.fd);
  endpoint.fd = -1;
  if (!configured_ || unplugged_) return;
  endpoint.fd = io_.open(endpoint.file);
  const auto setup = endpoint_setup(endpoint.descriptor);
  const ssize_t put = endpoint.fd < 0 ? -1 : io_.write(endpoint.fd, setup.data(), setup.size());
  if (put < 0 || static_cast<std::size_t>(put) != setup.size()) {
    session_.recorder.trace("# cannot set up " + endpoint.file + ": " + std::strerror(errno));
    if (endpoint.fd >= 0) io_.close(endpoint.fd);
    endpoint.fd = -1;
  }
}

void GadgetTransport::park(Endpoint& endpoint, std::unique_lock<std::mutex>& lock,
                           std::optional<Clock::time_point> until, const std::function<bool()>& done) {
  endpoint.parked = true;
  if (!until) {
    changed_.wait(lock);
  } else if (done) {
    changed_.wait_until(lock, *until, done);
  } else {
    changed_.wait_until(lock, *until);
  }
  endpoint.parked = false;
}

void GadgetTransport::work(Endpoint& endpoint) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint8_t address = endpoint.descriptor.bEndpointAddress;
  while (!quitting_) {
    if (endpoint.setup_done != setup_round_ ||
        (address == FRAME_ENDPOINT && endpoint.flush_done != flush_round_)) {
      // Closing the file drops whatever the controller still holds for the host.
      set_up(endpoint);
      endpoint.setup_done = setup_round_;
      endpoint.flush_done = flush_round_;
      if (address == FRAME_ENDPOINT) last_frame_packet_buffered_ = false;
      changed_.notify_all();
    } else if (endpoint.fd < 0) {
      park(endpoint, lock);
    } else if (address == COMMAND_ENDPOINT) {
      take_command(endpoint, lock);
    } else if (address == REPLY_ENDPOINT) {
      send_reply(endpoint, lock);
    } else {
      send_frame_packet(endpoint, lock);
    }
  }
  endpoint.parked = true;
  changed_.notify_all();
}

void GadgetTransport::take_command(Endpoint& endpoint, std::unique_lock<std::mutex>& lock) {
  std::array<std::uint8_t, 4096> bytes{};
  const int fd = endpoint.fd;
  lock.unlock();
  const ssize_t got = io_.read(fd, bytes.data(), bytes.size());
  const int read_error = errno;
  lock.lock();
  if (got < 0) {
    // EINTR: woken for new work. Else the host went: wait for the next configuration.
    if (read_error != EINTR && endpoint.fd == fd) {
      io_.close(endpoint.fd);
      endpoint.fd = -1;
    }
    return;
  }
  const auto size = static_cast<std::size_t>(got);
  session_.recorder.trace("out 03" + hex(bytes.data(), size));
  session_.command(bytes.data(), size, Clock::now());
  ++replies_due_;
  changed_.notify_all();
  if (CameraModel::is_shutdown(bytes.data(), size)) {
    // Stopped: what is left queued on the frame endpoint must not reach the next run.
    const unsigned flush = ++flush_round_;
    for (Endpoint& other : endpoints_)
      if (other.descriptor.bEndpointAddress == FRAME_ENDPOINT)
        wake_until(other, lock, [&] { return quitting_ || other.flush_done == flush; });
  }
}

void GadgetTransport::send_reply(Endpoint& endpoint, std::unique_lock<std::mutex>& lock) {
  std::optional<std::vector<std::uint8_t>> reply = session_.camera.reply();
  if (!reply) {
    park(endpoint, lock);
    return;
  }
  const int fd = endpoint.fd;
  lock.unlock();
  const ssize_t put = io_.write(fd, reply->data(), reply->size());
  const int write_error = errno;
  lock.lock();
  if (replies_due_ > 0) --replies_due_;
  changed_.notify_all();
  session_.recorder.trace(put < 0 ? std::string("# reply lost: ") + std::strerror(write_error) : "in 82");
}

void GadgetTransport::send_frame_packet(Endpoint& endpoint, std::unique_lock<std::mutex>& lock) {
  const unsigned round = setup_round_, flush = flush_round_;
  const auto moved_on = [&] { return quitting_ || setup_round_ != round || flush_round_ != flush; };
  // The camera answers a command before it acts on it: the stream starts after the reply has gone.
  if (replies_due_ > 0) {
    park(endpoint, lock);
    return;
  }
  const FrameAnswer answer = session_.camera.next_transfer(Clock::now());
  switch (answer.kind) {
    case FrameAnswer::Kind::data:
    case FrameAnswer::Kind::overflow:  // never for a transfer taken whole
      send_transfer(endpoint, lock, answer);
      return;
    case FrameAnswer::Kind::hold_until:
      park(endpoint, lock, answer.due, moved_on);
      return;
    case FrameAnswer::Kind::hold:  // until a command comes, or the host's read would have timed out
      if (!answer.bytes.empty() && !send_transfer(endpoint, lock, answer)) return;
      park(endpoint, lock, Clock::now() + QUIET);
      return;
    case FrameAnswer::Kind::stall:
      if (last_frame_packet_buffered_) park(endpoint, lock, Clock::now() + BUFFERED_READ, moved_on);
      halt_frames(endpoint);
      park(endpoint, lock, Clock::now() + HALT_AGAIN, moved_on);
      return;
    case FrameAnswer::Kind::disconnect:
      if (!answer.bytes.empty() && !send_transfer(endpoint, lock, answer)) return;
      unplug();
      return;
  }
}

bool GadgetTransport::send_transfer(Endpoint& endpoint, std::unique_lock<std::mutex>& lock,
                                    const FrameAnswer& answer) {
  const unsigned round = setup_round_, flush = flush_round_;
  const std::vector<std::uint8_t>& bytes = answer.bytes;
  const bool whole = answer.offset + bytes.size() == answer.length;
  const int fd = endpoint.fd;
  const std::size_t packet_size =
      connected_high_speed_ ? endpoint.descriptor.wMaxPacketSize : FULL_SPEED_BULK_PACKET;
  lock.unlock();
  const ssize_t put = io_.write(fd, bytes.data(), bytes.size());
  int write_error = errno;
  // A transfer of whole packets ends with an empty one, or the host would take the next packet into
  // the same read; a transfer cut short by a fault has no end.
  if (whole && put == static_cast<ssize_t>(bytes.size()) && !bytes.empty() &&
      bytes.size() % packet_size == 0) {
    std::uint8_t none = 0;
    if (io_.write(fd, &none, 0) < 0) write_error = errno;
  }
  lock.lock();
  if (put < 0) {
    const bool moved_on = quitting_ || setup_round_ != round || flush_round_ != flush;
    session_.recorder.trace(moved_on ? "# frame packet withdrawn"
                                     : std::string("# frame packet lost: ") + std::strerror(write_error));
    return false;
  }
  session_.recorder.trace("in 81");
  FrameAnswer taken = answer;
  taken.bytes.resize(static_cast<std::size_t>(put));
  session_.sent(taken, -1);
  last_frame_packet_buffered_ = bytes.size() <= CONTROLLER_BUFFER;
  return true;
}

// A read of an IN endpoint's file halts it (and fails with EBADMSG, its success); the controller
// keeps it halted until the host clears it, so the camera's own halt is over here. Each halt set is
// one "stall 81" line, however many reads the host makes meanwhile.
void GadgetTransport::halt_frames(Endpoint& endpoint) {
  std::uint8_t byte = 0;
  if (io_.read(endpoint.fd, &byte, 1) < 0 && errno != EBADMSG) {
    session_.recorder.trace(std::string("# cannot halt the frame endpoint: ") + std::strerror(errno));
    return;
  }
  session_.recorder.trace("stall 81");
  session_.camera.clear_halt(FRAME_ENDPOINT);
  last_frame_packet_buffered_ = false;
}

void GadgetTransport::unplug() {
  session_.recorder.trace("unplug");
  // The pull-up dropped: the host sees the device leave the bus. Only then the command's signal, as on
  // the other transports: a signal first would stop the tool before its read failed.
  io_.soft_connect(udc_, false);
  session_.unplugged();
  unplugged_ = true;
  configured_ = false;
  ++setup_round_;
  changed_.notify_all();
}

}  // namespace emulator::gadget
