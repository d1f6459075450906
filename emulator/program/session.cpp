/*
 * Ties the transports' events to the model, the recorder and the test's chosen signal. command()
 * passes packets to the model, traces its remark and signals at shutdown; sent() dumps each piece
 * and counts whole payloads; unplugged() signals before the transfers fail.
 */
#include "program/session.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/camera_model.h"
#include "program/command.h"
#include "program/options.h"

namespace emulator {

Session::Session(const Options& options)
    : camera(options.config),
      recorder(options.trace, options.dump),
      interrupt_after_(options.interrupt_after),
      interrupt_at_shutdown_(options.interrupt_at_shutdown),
      interrupt_at_unplug_(options.interrupt_at_unplug),
      interrupt_at_hang_(options.interrupt_at_hang),
      interrupt_signal_(options.interrupt_signal) {}

void Session::command(const std::uint8_t* bytes, std::size_t size, Clock::time_point now) {
  const std::string remark = camera.command(bytes, size, now);
  if (!remark.empty()) recorder.trace(remark);
  if (interrupt_at_shutdown_ && CameraModel::is_shutdown(bytes, size)) signal_command(interrupt_signal_);
}

void Session::sent(const FrameAnswer& answer, int read_length) {
  recorder.dump(answer, read_length);
  // A piece ends its transfer when it reaches the declared length: offset 16384 plus 8000 bytes
  // ends a 24384-byte payload. An overflow ends it too.
  const bool ended =
      answer.kind == FrameAnswer::Kind::overflow ||
      (answer.kind == FrameAnswer::Kind::data && answer.offset + answer.bytes.size() == answer.length);
  // The count is incremented before comparing, so it never equals 0: interrupt_after 0 never
  // signals, and N signals once, on exactly the Nth whole payload.
  if (answer.transfer.kind == Transfer::Kind::payload && ended && ++payloads_sent_ == interrupt_after_)
    signal_command(interrupt_signal_);
  // The read that took the payload's first half waits on: the command gets the signal inside it.
  if (answer.kind == FrameAnswer::Kind::hold && interrupt_at_hang_) signal_command(interrupt_signal_);
}

void Session::unplugged() {
  if (interrupt_at_unplug_) signal_command(interrupt_signal_);
}

}  // namespace emulator
