// The camera as every transport serves it: the model, what is recorded of it, and the signal the
// command gets at the moment a test chooses (after a payload, at the shutdown command, at the
// unplug, or where the camera stops halfway through a payload).
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/camera_model.h"
#include "program/options.h"
#include "program/recorder.h"

namespace emulator {

class Session {
 public:
  explicit Session(const Options& options);

  CameraModel camera;
  Recorder recorder;

  // A command packet arrived on 0x03.
  void command(const std::uint8_t* bytes, std::size_t size, Clock::time_point now);
  // The bytes of `answer` went to a read of `read_length` bytes (-1: not known to the camera).
  void sent(const FrameAnswer& answer, int read_length);
  // Before the transfers under way fail: the command has the signal by the time it sees the unplug.
  void unplugged();

 private:
  unsigned long interrupt_after_;
  bool interrupt_at_shutdown_;
  bool interrupt_at_unplug_;
  bool interrupt_at_hang_;
  int interrupt_signal_;
  unsigned long payloads_sent_ = 0;
};

}  // namespace emulator
