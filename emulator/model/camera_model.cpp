/*
 * Implements the camera model: it parses --fault specifications, answers command and control
 * packets, and produces the frame endpoint's bytes one read at a time. command tracks the start-up
 * sequence and turns streaming on and off, and each command's first bytes are queued as the reply
 * that reply() hands back in order. frame_read first asks before_data whether a halt, a fault or
 * the frame clock holds the read back; otherwise before_data queues the next frame's header,
 * payload and any repeated header as Transfers. frame_read then cuts the front transfer into
 * packets, keeping sent_ across reads until that transfer ends or is lost.
 */
#include "model/camera_model.h"

#include <linux/usb/ch9.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/descriptors.h"
#include "model/scene.h"

namespace emulator {
namespace {

// Written little-endian into the first four bytes of every header; a bad_magic header carries it
// with some bits inverted.
constexpr std::uint32_t MAGIC = 0x1BB1B11B;

struct FaultName {
  FaultKind kind;
  const char* name;
};
// fault_kind_named walks this table, so a kind left out here cannot be named with --fault.
constexpr FaultName FAULT_NAMES[] = {
    {FaultKind::header_timeout, "header-timeout"},
    {FaultKind::short_payload, "short-payload"},
    {FaultKind::exact_payload, "exact-payload"},
    {FaultKind::long_payload, "long-payload"},
    {FaultKind::bad_magic, "bad-magic"},
    {FaultKind::stall, "stall"},
    {FaultKind::halt, "halt"},
    {FaultKind::stall_forever, "stall-forever"},
    {FaultKind::hang, "hang"},
    {FaultKind::frozen, "frozen"},
    {FaultKind::disconnect, "disconnect"},
    {FaultKind::disconnect_payload, "disconnect-payload"},
    {FaultKind::hang_payload, "hang-payload"},
};

// Little-endian: 0x01020304 is stored as 04 03 02 01.
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A HEADER_PACKET_BYTES-long packet, zero except for the magic in bytes 0 to 3, the counter in
// bytes 4 to 7 and the type in byte 12.
std::vector<std::uint8_t> header_bytes(std::uint32_t magic, std::uint32_t counter, unsigned type) {
  std::vector<std::uint8_t> bytes(HEADER_PACKET_BYTES, 0);
  put32(bytes.data(), magic);
  put32(bytes.data() + 4, counter);
  bytes[12] = static_cast<std::uint8_t>(type);
  return bytes;
}

// The start-up commands in the order the camera expects them: the low byte of the command word, and
// the argument of an 8-byte packet (-1 for a 4-byte one). Kept apart from the tool's sequence and the
// tests' on purpose: a camera that took its order from the tool would accept any order the tool sent.
struct StartupCommand {
  std::uint8_t word;
  int argument;
};
// Seven entries, matching the "of 7" in command's remark; the same word is due more than once,
// with different arguments.
constexpr StartupCommand STARTUP_ORDER[] = {{0x6B, -1}, {0x6C, -1}, {0x6F, -1}, {0x72, 0},
                                            {0x72, 0},  {0x73, -1}, {0x72, 1}};

// Checks only the command word and the argument, because command checks bytes 1 to 3 before
// calling this. A 4-byte command matches only at length 4, and an 8-byte one only at length 8 with
// bytes 5 to 7 zero.
bool is(const StartupCommand& expected, const std::uint8_t* bytes, std::size_t length) {
  if (expected.argument < 0) return length == 4 && bytes[0] == expected.word;
  return length == 8 && bytes[0] == expected.word && bytes[4] == expected.argument && bytes[5] == 0 &&
         bytes[6] == 0 && bytes[7] == 0;
}

}  // namespace

std::optional<FaultKind> fault_kind_named(const std::string& name) {
  for (const auto& known : FAULT_NAMES)
    if (name == known.name) return known.kind;
  return std::nullopt;
}

std::optional<Fault> parse_fault(const std::string& text) {
  const auto at = text.find('@');
  // A text with no '@', such as "stall", is refused here.
  if (at == std::string::npos) return std::nullopt;
  const std::optional<FaultKind> kind = fault_kind_named(text.substr(0, at));
  // Digits alone: strtoul would take blanks, a sign, and "-1" as the largest number.
  const std::string digits = text.substr(at + 1);
  // At most seven digits keeps stoul far from overflow: "halt@0012" passes as frame 12, while
  // "halt@ 12" and "halt@-1" are refused.
  if (!kind || digits.empty() || digits.size() > 7 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long frame = std::stoul(digits);
  // For example, "hang@9999999" has seven digits but lies past LAST_FAULT_FRAME.
  if (frame > LAST_FAULT_FRAME) return std::nullopt;
  return Fault{*kind, static_cast<std::uint32_t>(frame)};
}

// fault_used_ holds one flag for each configured fault. The first counter lies from 1000 to 9999:
// seed 1 gives 1001, and so does seed 9001.
CameraModel::CameraModel(CameraConfig config)
    : config_(std::move(config)),
      fault_used_(config_.faults.size(), false),
      first_counter_(1000 + static_cast<std::uint32_t>(config_.seed % 9000)),
      packet_size_(max_packet_size(FRAME_ENDPOINT)) {}

std::string CameraModel::command(const std::uint8_t* bytes, std::size_t length, Clock::time_point now) {
  // Every command is answered with a short reply: its own first four bytes.
  replies_.emplace_back(bytes, bytes + (length < 4 ? length : 4));
  // Only packets of at least four bytes with this pattern in bytes 1 to 3 (the pattern is_shutdown
  // checks) change the camera's state; any other packet is still answered, and may be remarked on.
  const bool ours = length >= 4 && bytes[1] == 0xB6 && bytes[2] == 0xB6 && bytes[3] == 0x6B;
  std::string remark;
  // A stop resets the start-up check even in the middle of the sequence, so the next start-up is
  // checked from its first command.
  if (ours && bytes[0] == 0x74) {
    startup_step_ = 0;  // stopped: the next start-up begins again
  } else if (startup_step_ < std::size(STARTUP_ORDER)) {
    const StartupCommand& due = STARTUP_ORDER[startup_step_];
    if (ours && is(due, bytes, length)) {
      ++startup_step_;
    } else {
      // A command out of order is noted but not counted as the due step. For example, after 6B and
      // 6C, a 72 with argument 1 gives "start-up command 3 of 7 due, word 6f", and it still starts
      // the stream below.
      char text[96];
      std::snprintf(text, sizeof text, "remark: start-up command %zu of 7 due, word %02x%s",
                    startup_step_ + 1, due.word,
                    due.argument < 0    ? ""
                    : due.argument == 0 ? " argument 0"
                                        : " argument 1");
      remark = text;
    }
  }
  if (!ours) return remark;
  if (bytes[0] == 0x72 && length == 8 && bytes[4] == 1) {  // CMD_72 with argument 1: stream
    // A second stream command while streaming leaves the frame clock alone, so pacing does not
    // restart.
    if (!streaming_) {
      // The camera's frame clock starts again with each stream; its frame numbers and counters go on.
      stream_start_ = now;
      stream_first_frame_ = next_frame_;
    }
    streaming_ = true;
  } else if (bytes[0] == 0x74) {  // CMD_74: stop
    streaming_ = false;
    // Queued frames and any partly sent transfer are dropped. next_frame_ keeps counting, so the
    // next stream begins with a new frame.
    transfers_.clear();
    sent_ = 0;
  }
  return remark;
}

ControlAnswer CameraModel::control(const std::uint8_t* s) {
  const unsigned request_type = s[0], request = s[1];
  // Setup fields are little-endian 16-bit values: bytes 00 02 give wValue 0x0200, a request for
  // configuration descriptor 0.
  const auto le16 = [s](std::size_t at) { return static_cast<unsigned>(s[at] | s[at + 1] << 8); };
  const unsigned value = le16(2), index = le16(4), wanted = le16(6);
  char line[64];
  std::snprintf(line, sizeof line, "control %02x %02x %04x %04x %u", request_type, request, value, index,
                wanted);
  ControlAnswer answer{false, {}, line, std::nullopt};
  constexpr unsigned DEVICE_IN = USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
  constexpr unsigned DEVICE_OUT = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
  constexpr unsigned INTERFACE_OUT = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE;
  constexpr unsigned ENDPOINT_OUT = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT;
  if (request_type == DEVICE_IN && request == USB_REQ_GET_DESCRIPTOR) {
    const unsigned type = value >> 8, number = value & 0xFF;
    if (type == USB_DT_DEVICE) {
      answer.data = bytes_of(camera_device());
    } else if (type == USB_DT_CONFIG && number == 0) {
      answer.data = bytes_of(camera_configuration());
    } else if (type == USB_DT_STRING && number == 0) {
      answer.data = {4, USB_DT_STRING, 0x09, 0x04};  // the languages: US English; no other strings
    } else if (type == USB_DT_DEVICE_QUALIFIER) {
      // The device qualifier a high-speed device gives: its other-speed capabilities.
      answer.data = {10, USB_DT_DEVICE_QUALIFIER, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
    } else {
      answer.stall = true;
    }
  } else if (request_type == DEVICE_OUT && request == USB_REQ_SET_CONFIGURATION) {
    // Returns at once. A refused value stalls with " refused" in its trace, and the truncation at
    // the end does not apply.
    const bool known = select_configuration(static_cast<int>(value));
    answer = {!known, {}, "configuration " + std::to_string(value) + (known ? "" : " refused"), std::nullopt};
    if (known) answer.configuration = value;
    return answer;
  } else if (request_type == ENDPOINT_OUT && request == USB_REQ_CLEAR_FEATURE && value == USB_ENDPOINT_HALT) {
    std::snprintf(line, sizeof line, "clear-halt %02x", index);
    // clear_halt acts only when index is FRAME_ENDPOINT; any other endpoint is acknowledged with
    // no effect.
    clear_halt(index);
    return {false, {}, line, std::nullopt};
  } else if (request_type == DEVICE_IN && request == USB_REQ_GET_STATUS) {  // bus powered, no remote wake-up
    answer.data = {0, 0};
  } else if (request_type == DEVICE_IN && request == USB_REQ_GET_CONFIGURATION) {
    // Always 1, whatever configuration was last set.
    answer.data = {1};
  } else if (request_type == INTERFACE_OUT && request == USB_REQ_SET_INTERFACE) {  // alternate setting 0 only
    answer.stall = value != 0;
  } else {
    answer.stall = true;
  }
  if (answer.stall) answer.trace += " stall";
  // The data is cut to wLength: a GET_DESCRIPTOR for the configuration with wLength 9 gets only
  // its first 9 bytes.
  if (answer.data.size() > wanted) answer.data.resize(wanted);
  return answer;
}

std::optional<std::vector<std::uint8_t>> CameraModel::reply() {
  // One reply is queued per command, so reads beyond the commands sent get nothing.
  if (replies_.empty()) return std::nullopt;
  auto reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

bool CameraModel::fault_at(FaultKind kind, std::uint32_t frame, bool once) {
  for (std::size_t i = 0; i < config_.faults.size(); ++i) {
    const Fault& f = config_.faults[i];
    if (f.kind != kind) continue;
    // With once set, a fault matches only its own frame and only once. Without it, a fault matches
    // every frame from its own on: hang@5 answers frames 5, 6, 7 and onward. The first matching
    // entry wins.
    if (once ? f.frame == frame && !fault_used_[i] : frame >= f.frame) {
      fault_used_[i] = true;
      return true;
    }
  }
  return false;
}

void CameraModel::queue_frame(std::uint32_t frame) {
  const std::uint32_t counter = counter_of(frame);
  const unsigned type = type_of(frame);
  auto payload = scene_payload(config_.seed, frame);
  // The three size faults apply in this order, so a frame given several of them ends at the last
  // one's size; long-payload pads with 0x1C.
  if (fault_at(FaultKind::short_payload, frame, true)) payload.resize(38399);
  if (fault_at(FaultKind::exact_payload, frame, true)) payload.resize(38400);
  if (fault_at(FaultKind::long_payload, frame, true)) payload.resize(40512, 0x1C);
  transfers_.push_back({Transfer::Kind::header, frame, counter, type, header_bytes(MAGIC, counter, type)});
  transfers_.push_back({Transfer::Kind::payload, frame, counter, type, std::move(payload)});
  // With repeat_every 7, the header of frames 6, 13, 20 and so on is repeated after their
  // payloads.
  if (config_.repeat_every != 0 && (frame + 1) % config_.repeat_every == 0)
    transfers_.push_back({Transfer::Kind::repeat, frame, counter, type, header_bytes(MAGIC, counter, type)});
}

void CameraModel::clear_halt(unsigned endpoint) {
  if (endpoint == FRAME_ENDPOINT) frame_endpoint_halted_ = false;
}

std::optional<FrameAnswer> CameraModel::before_data(Clock::time_point now) {
  if (frame_endpoint_halted_) return FrameAnswer{FrameAnswer::Kind::stall};
  // A hang after a payload fault, or a stopped stream, answers no read; a halt takes precedence
  // over both.
  if (!streaming_ || hung_) return FrameAnswer{FrameAnswer::Kind::hold};
  // A pending transfer is sent before any new frame is considered.
  if (!transfers_.empty()) return std::nullopt;
  const std::uint32_t frame = next_frame_;
  // These lasting faults are checked before the frame clock, so they answer at once at any time.
  // next_frame_ is not advanced, so they match again on every read.
  if (fault_at(FaultKind::disconnect, frame, false)) return FrameAnswer{FrameAnswer::Kind::disconnect};
  if (fault_at(FaultKind::hang, frame, false)) return FrameAnswer{FrameAnswer::Kind::hold};
  if (fault_at(FaultKind::stall_forever, frame, false)) return FrameAnswer{FrameAnswer::Kind::stall};
  if (fault_at(FaultKind::frozen, frame, false)) {
    // The counter of the frame before (for frame 0, one the camera never sent), at once.
    const std::uint32_t last = frame - 1;
    transfers_.push_back({Transfer::Kind::repeat, last, counter_of(last), type_of(last),
                          header_bytes(MAGIC, counter_of(last), type_of(last))});
    return std::nullopt;
  }
  if (config_.fps != 0) {
    // For example, with fps 25 and a stream begun at frame 10, frame 13 is due (13 - 10) / 25 =
    // 0.12 s after stream_start_.
    const auto due =
        stream_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(frame - stream_first_frame_) / config_.fps));
    if (now < due) return FrameAnswer{.kind = FrameAnswer::Kind::hold_until, .due = due};
  }
  // The one-shot faults come after the clock, so they strike when the frame would have gone out.
  // next_frame_ stays put, so the next read, with the fault now used, delivers the frame itself.
  if (fault_at(FaultKind::header_timeout, frame, true)) return FrameAnswer{FrameAnswer::Kind::hold};
  if (fault_at(FaultKind::stall, frame, true)) return FrameAnswer{FrameAnswer::Kind::stall};
  if (fault_at(FaultKind::halt, frame, true)) {
    // Stays set until the host clears the halt on FRAME_ENDPOINT through control.
    frame_endpoint_halted_ = true;
    return FrameAnswer{FrameAnswer::Kind::stall};
  }
  if (fault_at(FaultKind::bad_magic, frame, true)) {
    const std::uint32_t counter = counter_of(frame);
    // Queued ahead of the real frame's header, with type 1 whatever the frame's own type.
    transfers_.push_back({Transfer::Kind::bad_header, frame, counter, type_of(frame),
                          header_bytes(MAGIC ^ 0x00FF0000, counter, 1)});
  }
  queue_frame(frame);
  ++next_frame_;
  return std::nullopt;
}

FrameAnswer CameraModel::frame_read(Clock::time_point now, std::size_t length) {
  if (std::optional<FrameAnswer> answer = before_data(now)) return *answer;
  const Transfer& next = transfers_.front();
  const std::vector<std::uint8_t>& bytes = next.bytes;
  FrameAnswer answer{
      FrameAnswer::Kind::data, {next.kind, next.frame, next.counter, next.type, {}}, sent_, bytes.size()};
  // The payload faults fall on a packet boundary halfway through, so that a read split into
  // URBs meets them between two of its URBs.
  const std::size_t halfway = bytes.size() / 2 / packet_size_ * packet_size_;
  const bool payload = next.kind == Transfer::Kind::payload;
  std::size_t room = length;
  bool done = false;  // the transfer has gone out, or what is left of it is lost
  while (room > 0) {  // a full read ends; the rest of the transfer waits for the next
    // Checked at the top of each packet, so it fires only when a read reaches exactly halfway. The
    // transfer is kept, with sent_ where it stopped.
    if (payload && sent_ == halfway && fault_at(FaultKind::disconnect_payload, next.frame, false)) {
      answer.kind = FrameAnswer::Kind::disconnect;
      break;
    }
    // done drops the rest of the payload, and hung_ makes every later read hold in before_data.
    if (payload && sent_ == halfway && fault_at(FaultKind::hang_payload, next.frame, false)) {
      answer.kind = FrameAnswer::Kind::hold;
      hung_ = true;
      done = true;
      break;
    }
    // At the transfer's end this is 0, which the check below turns into the empty packet that ends
    // a transfer filling its last packet.
    const std::size_t packet = std::min(packet_size_, bytes.size() - sent_);
    const std::size_t taken = std::min(packet, room);
    answer.bytes.insert(answer.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(sent_),
                        bytes.begin() + static_cast<std::ptrdiff_t>(sent_ + taken));
    sent_ += taken;
    room -= taken;
    // For example, a 32-byte header read with room for 16: 16 bytes go out, the read ends as
    // overflow and the header's other 16 bytes are dropped.
    if (taken < packet) {  // babble: the host fills the read and fails it
      answer.kind = FrameAnswer::Kind::overflow;
      done = true;
      break;
    }
    // A read that fills exactly at a full packet leaves the transfer pending with sent_ at its
    // length; the next read then gets only the empty packet.
    if (packet < packet_size_) {  // a short packet, or the empty one after a full last packet
      done = true;
      break;
    }
  }
  // Only a finished or lost transfer is removed; otherwise sent_ carries the position into the
  // next read.
  if (done) {
    transfers_.pop_front();
    sent_ = 0;
  }
  return answer;
}

}  // namespace emulator
