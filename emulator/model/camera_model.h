// The emulated camera's behaviour, apart from any USB plumbing: what it answers to each command and
// to each read of its frame endpoint, when, and which faults it puts in. Pure and deterministic for a
// given configuration and sequence of calls with their times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

using Clock = std::chrono::steady_clock;

enum class FaultKind {
  header_timeout,      // the frame's first header read is never answered (the host's timeout fires)
  short_payload,       // the frame's payload is 38,399 bytes
  exact_payload,       // the frame's payload is exactly 38,400 bytes
  long_payload,        // the frame's payload is 40,512 bytes, more than the host's buffer
  bad_magic,           // a header with a wrong magic and no payload comes first, then the frame
  stall,               // the frame's first header read is answered with a stall (EPIPE)
  halt,                // the frame's first header read stalls, and 0x81 stays halted until cleared
  stall_forever,       // from this frame on, every frame read stalls
  hang,                // from this frame on, no frame read is ever answered
  frozen,              // from this frame on, every frame read gets the last frame's header again
  disconnect,          // the camera is unplugged when the frame's header is due
  disconnect_payload,  // the camera is unplugged halfway through the frame's payload
  hang_payload,        // the camera stops halfway through the frame's payload and answers no frame read again
  // (the last: the help's test counts the kinds up to it)
};

struct Fault {
  FaultKind kind;
  std::uint32_t frame;  // the camera's own frame number, from 0
};

// The last frame a fault may be put in at.
constexpr std::uint32_t LAST_FAULT_FRAME = 1000000;

// The kind --fault names `name`, or nothing.
std::optional<FaultKind> fault_kind_named(const std::string& name);

// Parses "KIND@FRAME", e.g. "short-payload@3", FRAME in decimal digits up to LAST_FAULT_FRAME.
// Returns nothing when it is not one.
std::optional<Fault> parse_fault(const std::string& text);

struct CameraConfig {
  unsigned fps = 25;          // new frames a second; 0: as fast as they are read
  std::uint64_t seed = 1;     // picks the scene's noise and the first frame counter
  unsigned repeat_every = 7;  // after every 7th frame a repeated header; 0: never
  std::vector<Fault> faults;
};

// One transfer of the frame endpoint: a header or a payload, sent as packets of the endpoint's
// wMaxPacketSize and ended by a short packet, or by an empty one when it fills its last packet.
struct Transfer {
  enum class Kind { header, repeat, bad_header, payload } kind;
  std::uint32_t frame;    // camera frame number
  std::uint32_t counter;  // frame counter carried in the header
  unsigned type;          // frame type carried in the header
  std::vector<std::uint8_t> bytes;
};

// What one read of the frame endpoint gets. A read takes whole packets until it is full or a packet
// is short; a transfer longer than the read waits in the camera for the next read.
struct FrameAnswer {
  enum class Kind {
    data,        // the read ends with `bytes`
    overflow,    // the read ends full with `bytes`: the next packet was longer than the room left
                 // (babble); the rest of that transfer is lost
    hold_until,  // nothing yet: ask again at `due`
    hold,        // the read gets `bytes` (maybe none) and nothing more, ever
    stall,       // the endpoint stalls
    disconnect,  // the read gets `bytes` (maybe none), then the camera goes away
  } kind;
  // With bytes: the transfer they come from (its own bytes left empty), and where in it they start.
  Transfer transfer{};
  std::size_t offset = 0;
  std::size_t length = 0;  // the whole transfer's length
  std::vector<std::uint8_t> bytes{};
  Clock::time_point due{};
};

inline constexpr std::size_t HEADER_PACKET_BYTES = 32;

// The camera's answer to a request on endpoint 0: its data (IN, at most wLength bytes) or a stall,
// and the trace line for it.
struct ControlAnswer {
  bool stall;
  std::vector<std::uint8_t> data;
  std::string trace;
  std::optional<unsigned> configuration;  // a SET_CONFIGURATION taken: the value selected (0: none)
};

class CameraModel {
 public:
  explicit CameraModel(CameraConfig config);

  // A command packet arrived on the command endpoint. Returns a remark for the trace when it is not
  // the start-up command that was due (the camera takes it all the same), or nothing.
  std::string command(const std::uint8_t* bytes, std::size_t length, Clock::time_point now);
  // The shutdown command, CMD_74.
  static bool is_shutdown(const std::uint8_t* bytes, std::size_t length) {
    return length >= 4 && bytes[0] == 0x74 && bytes[1] == 0xB6 && bytes[2] == 0xB6 && bytes[3] == 0x6B;
  }
  // The host selects a configuration: true for the camera's one configuration (1), or 0 (none).
  static bool select_configuration(int value) { return value == 0 || value == 1; }
  // A request on endpoint 0, its 8-byte setup packet: the standard requests a host and the kernel
  // send (descriptors, status, configuration, interface, clearing a halt); the rest stall.
  ControlAnswer control(const std::uint8_t* setup);
  // A read of the reply endpoint: the reply to the oldest unanswered command, if any.
  std::optional<std::vector<std::uint8_t>> reply();
  // A read of `length` bytes of the frame endpoint at `now`, packet by packet as the bus carries it.
  FrameAnswer frame_read(Clock::time_point now, std::size_t length);
  // The next transfer whole, for a device controller that cuts it into packets itself; a fault
  // halfway through a payload gives the bytes before it.
  FrameAnswer next_transfer(Clock::time_point now) { return frame_read(now, SIZE_MAX); }
  // The host cleared the halt of `endpoint`.
  void clear_halt(unsigned endpoint);

  std::uint32_t counter_of(std::uint32_t frame) const { return first_counter_ + frame; }
  static unsigned type_of(std::uint32_t frame) { return frame % 8 == 7 ? 2 : 1; }

 private:
  bool fault_at(FaultKind kind, std::uint32_t frame, bool once);
  void queue_frame(std::uint32_t frame);
  // The frame endpoint's answer before any of its bytes go out: a fault, a wait, or data to send.
  std::optional<FrameAnswer> before_data(Clock::time_point now);

  CameraConfig config_;
  std::vector<bool> fault_used_;
  std::deque<std::vector<std::uint8_t>> replies_;
  std::deque<Transfer> transfers_;
  std::size_t sent_ = 0;  // bytes of transfers_.front() that have gone out
  bool hung_ = false;     // a hang halfway through a payload: no frame read is answered again
  bool streaming_ = false;
  std::size_t startup_step_ = 0;        // the start-up commands taken in order so far
  bool frame_endpoint_halted_ = false;  // as USB requires: every read stalls until the host clears it
  Clock::time_point stream_start_{};
  std::uint32_t stream_first_frame_ = 0;  // the frame due at stream_start_
  std::uint32_t next_frame_ = 0;
  std::uint32_t first_counter_;
  std::size_t packet_size_;
};

}  // namespace emulator
