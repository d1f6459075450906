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
      interrupt_signal_(options.interrupt_signal) {}

void Session::command(const std::uint8_t* bytes, std::size_t size, Clock::time_point now) {
  const std::string remark = camera.command(bytes, size, now);
  if (!remark.empty()) recorder.trace(remark);
  if (interrupt_at_shutdown_ && CameraModel::is_shutdown(bytes, size)) signal_command(interrupt_signal_);
}

void Session::sent(const Packet& packet, std::size_t delivered, int read_length) {
  recorder.dump(packet, delivered, read_length);
  if (packet.kind == Packet::Kind::payload && ++payloads_sent_ == interrupt_after_)
    signal_command(interrupt_signal_);
}

void Session::unplugged() {
  if (interrupt_at_unplug_) signal_command(interrupt_signal_);
}

}  // namespace emulator
