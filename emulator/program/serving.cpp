#include "program/serving.h"

#include <chrono>

#include "program/command.h"

namespace emulator {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A kernel enumerates a device within a second or two; a host that has not within this never will.
constexpr auto ENUMERATION_LIMIT = 30s;
constexpr auto ENUMERATION_SLICE = 50ms;
// After SET_CONFIGURATION the host still binds its drivers and reads the endpoints' state: a command
// started at once could open the device before the kernel has it ready.
constexpr auto BINDING_TIME = 200ms;
// How long the command's end may go unseen while the camera is served.
constexpr auto COMMAND_SLICE = 20ms;

}  // namespace

bool SlicedTransport::serve_until_configured() {
  const auto give_up = steady_clock::now() + ENUMERATION_LIMIT;
  while (!configured()) {
    // A stop meanwhile: the command starts and gets it at once, as it would any stop.
    if (stop_pending()) return true;
    if (!serve(ENUMERATION_SLICE) || steady_clock::now() > give_up) return false;
  }
  // A camera gone meanwhile is not the enumeration's failure: the command meets it gone, as it
  // would after any unplug, and serve_until_exit() sees it.
  serve(BINDING_TIME);
  return true;
}

int SlicedTransport::serve_until_exit() {
  int status = 0;
  bool camera_there = true;
  for (;;) {
    if (camera_there) camera_there = serve(COMMAND_SLICE);
    if (command_gone(!camera_there, status)) return status;
  }
}

}  // namespace emulator
