#include "usbip/usbip_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "model/camera_model.h"
#include "model/descriptors.h"
#include "program/options.h"
#include "program/recorder.h"
#include "program/session.h"
#include "usbip/usbip.h"

namespace emulator {
namespace {

constexpr char VHCI[] = "/sys/devices/platform/vhci_hcd.0";
constexpr unsigned VHCI_PORT = 0;  // the first high-speed port
constexpr std::uint32_t BUS = 1, DEVICE = 2;
constexpr unsigned HIGH_SPEED = 3;
constexpr unsigned DEFAULT_PORT = 3240;  // USB/IP's own

bool read_exactly(int fd, std::uint8_t* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = read(fd, bytes + done, size - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// One answer in one write: vhci-hcd takes a URB off its list once it has read the header, then
// sleeps until the data is there. If the process that owned the URB is being killed meanwhile,
// usbcore's endpoint flush spins, interrupts off, on the URB that vhci-hcd will neither unlink nor
// give back, and on one CPU this program never gets to send the rest: the machine freezes. The
// kernel's own USB/IP server sends the header and the data in one call too.
bool write_all(int fd, const std::uint8_t* header, std::size_t header_size, const std::uint8_t* data,
               std::size_t data_size) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(header), header_size},
                    {const_cast<std::uint8_t*>(data), data_size}};
  int count = data_size == 0 ? 1 : 2;
  iovec* next = parts;
  while (count > 0) {
    const ssize_t put = writev(fd, next, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(put);
    for (; count > 0 && left >= next->iov_len; --count, ++next) left -= next->iov_len;
    if (count > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

UsbipTransport::UsbipTransport(const Options& options, Session& session)
    : options_(options), session_(session) {}

UsbipTransport::~UsbipTransport() { detach(); }

bool UsbipTransport::attach(std::string& error) {
  if (!options_.camera) return true;
  const auto port = static_cast<unsigned>(options_.port != 0 ? options_.port : DEFAULT_PORT);
  if (!listen_and_hand_over(port, error)) return false;
  if (!serve_until_configured()) {
    error = "the kernel did not enumerate the camera";
    return false;
  }
  return true;
}

bool UsbipTransport::listen_and_hand_over(unsigned port, std::string& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 1) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // The kernel's end: connected here, handed over through sysfs, then this copy is closed.
  const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (host < 0 || connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
    error = std::string("cannot connect on the loopback: ") + std::strerror(errno);
    if (host >= 0) close(host);
    return false;
  }
  setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  setsockopt(host, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Room for a whole answer, the largest frame packet with its header, so that one write queues it
  // all for the kernel (see write_all).
  const int room = 256 * 1024;
  setsockopt(connection_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(host, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::ofstream attach_file(std::string(VHCI) + "/attach");
  attach_file << VHCI_PORT << ' ' << host << ' ' << (BUS << 16 | DEVICE) << ' ' << HIGH_SPEED << std::flush;
  const bool written = static_cast<bool>(attach_file);
  attach_file.close();
  close(host);
  if (!written) {
    error = std::string("cannot attach to ") + VHCI + "/attach (is vhci-hcd loaded?)";
    return false;
  }
  attached_ = true;
  session_.recorder.trace("# attached to vhci-hcd port " + std::to_string(VHCI_PORT));
  return true;
}

void UsbipTransport::detach() {
  if (attached_) {
    std::ofstream(std::string(VHCI) + "/detach") << VHCI_PORT << std::flush;
    attached_ = false;
  }
  if (connection_ >= 0) close(connection_);
  if (listener_ >= 0) close(listener_);
  connection_ = listener_ = -1;
}

void UsbipTransport::unplug() {
  session_.recorder.trace("unplug");
  session_.unplugged();
  // The connection closed is the wire cut: the kernel disconnects the port.
  if (connection_ >= 0) close(connection_);
  connection_ = -1;
  attached_ = false;
  held_.clear();
}

bool UsbipTransport::serve(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (connection_ >= 0) {
    auto now = Clock::now();
    // Held frame reads that have fallen due are asked again.
    for (std::size_t i = 0; i < held_.size() && connection_ >= 0;) {
      if (held_[i].timed && held_[i].due <= now) {
        const Held read = held_[i];
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
        frame_read(read, now);
      } else {
        ++i;
      }
    }
    if (connection_ < 0 || now >= deadline) break;
    auto until = deadline;
    for (const Held& read : held_)
      if (read.timed) until = std::min(until, read.due);
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    pollfd ready{connection_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout)) <= 0) continue;
    usbip::Header header;
    if (!read_exactly(connection_, header.data(), header.size())) {
      session_.recorder.trace("# the kernel closed the connection");
      close(connection_);
      connection_ = -1;
      attached_ = false;
      break;
    }
    if (!handle(usbip::decode(header), Clock::now())) break;
  }
  return connection_ >= 0;
}

bool UsbipTransport::handle(const usbip::Command& c, Clock::time_point now) {
  if (c.command == usbip::CMD_UNLINK) {
    // The host gave up on a URB (its timeout): cancelled if it is still held, else already answered.
    const auto held = std::find_if(held_.begin(), held_.end(),
                                   [&](const Held& read) { return read.seqnum == c.unlink_seqnum; });
    int status = 0;
    if (held != held_.end()) {
      char line[32];
      std::snprintf(line, sizeof line, "unlink %02x", held->endpoint);
      session_.recorder.trace(line);
      held_.erase(held);
      status = -ECONNRESET;
    }
    const usbip::Header reply = usbip::ret_unlink(c.seqnum, status);
    return write_all(connection_, reply.data(), reply.size(), nullptr, 0);
  }
  if (c.command != usbip::CMD_SUBMIT) {
    session_.recorder.trace("# unknown USB/IP command " + std::to_string(c.command));
    return false;
  }
  const auto length = static_cast<std::size_t>(c.buffer_length < 0 ? 0 : c.buffer_length);
  const bool in = c.direction == usbip::DIRECTION_IN;
  std::vector<std::uint8_t> out(in ? 0 : length);
  if (!out.empty() && !read_exactly(connection_, out.data(), out.size())) return false;

  if (c.endpoint == 0) {
    control(c);
    return connection_ >= 0;
  }
  const unsigned endpoint = c.endpoint | (in ? 0x80u : 0u);
  char line[32];
  if (!in) {
    std::snprintf(line, sizeof line, "out %02x", endpoint);
    session_.recorder.trace(line + hex(out.data(), out.size()));
    if (endpoint == COMMAND_ENDPOINT) {
      session_.command(out.data(), out.size(), now);
    }
    answer(c.seqnum, 0, nullptr, length);
    return connection_ >= 0;
  }
  std::snprintf(line, sizeof line, "in %02x %d", endpoint, c.buffer_length);
  session_.recorder.trace(line);
  const Held read{c.seqnum, endpoint, c.buffer_length, false, {}};
  if (endpoint == REPLY_ENDPOINT) {
    if (auto reply = session_.camera.reply()) {
      // A reply is one short packet: longer than the read, it is babble.
      const std::size_t size = std::min(reply->size(), length);
      answer(c.seqnum, size < reply->size() ? -EOVERFLOW : 0, reply->data(), size);
    } else {
      held_.push_back(read);
    }
  } else if (endpoint == FRAME_ENDPOINT) {
    frame_read(read, now);
  } else {
    held_.push_back(read);  // an endpoint the camera does not have: answered never
  }
  return connection_ >= 0;
}

void UsbipTransport::frame_read(const Held& read, Clock::time_point now) {
  const FrameAnswer answer_now = session_.camera.frame_read(now, static_cast<std::size_t>(read.length));
  // A read that waits or ends in an unplug after some bytes: they go out only with its answer, so
  // the host never gets them.
  switch (answer_now.kind) {
    case FrameAnswer::Kind::data:
    case FrameAnswer::Kind::overflow:
      session_.sent(answer_now, read.length);
      answer(read.seqnum, answer_now.kind == FrameAnswer::Kind::overflow ? -EOVERFLOW : 0,
             answer_now.bytes.data(), answer_now.bytes.size());
      return;
    case FrameAnswer::Kind::hold_until:
      held_.push_back({read.seqnum, read.endpoint, read.length, true, answer_now.due});
      return;
    case FrameAnswer::Kind::hold:
      held_.push_back({read.seqnum, read.endpoint, read.length, false, {}});
      return;
    case FrameAnswer::Kind::stall:
      session_.recorder.trace("stall 81");
      answer(read.seqnum, -EPIPE, nullptr, 0);
      return;
    case FrameAnswer::Kind::disconnect:
      unplug();
      return;
  }
}

void UsbipTransport::control(const usbip::Command& c) {
  ControlAnswer reply = session_.camera.control(c.setup.data());
  session_.recorder.trace(reply.trace);
  // The camera's one configuration selected: the kernel has enumerated it.
  if (reply.configuration.value_or(0) != 0) configured_ = true;
  answer(c.seqnum, reply.stall ? -EPIPE : 0, reply.data.data(), reply.data.size());
}

void UsbipTransport::answer(std::uint32_t seqnum, int status, const std::uint8_t* data, std::size_t size) {
  if (connection_ < 0) return;
  const usbip::Header header = usbip::ret_submit(seqnum, status, static_cast<std::int32_t>(size));
  // IN data follows the answer; an OUT answer carries only the length taken.
  const bool ok = write_all(connection_, header.data(), header.size(), data, data == nullptr ? 0 : size);
  if (!ok) {
    session_.recorder.trace("# the connection to the kernel broke");
    close(connection_);
    connection_ = -1;
    attached_ = false;
  }
}

}  // namespace emulator
