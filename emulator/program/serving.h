// The transports that answer the camera's traffic on this program's own thread, a slice at a time
// (USB/IP, gadget), share how they wait for the host and how they serve while the command runs.
#pragma once

#include <chrono>

#include "program/program.h"

namespace emulator {

class SlicedTransport : public Transport {
 public:
  // Answers the camera's traffic for at most `wait`; false once the camera is gone (or was never
  // attached).
  virtual bool serve(std::chrono::milliseconds wait) = 0;
  // Whether the host has enumerated the camera and selected its configuration.
  virtual bool configured() = 0;

  // Serves while the command's process group runs (see command_gone()), the camera there or not.
  int serve_until_exit() final;

 protected:
  // Serves until configured(), then a moment more for the host to finish binding it. False once
  // the camera is gone, or when the host has not configured it within ENUMERATION_LIMIT.
  bool serve_until_configured();
};

}  // namespace emulator
