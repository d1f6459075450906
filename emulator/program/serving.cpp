#include "program/serving.h"

#include <chrono>
#include <functional>

#include "model/camera_model.h"
#include "program/command.h"

namespace emulator {

using namespace std::chrono_literals;

bool serve_until_configured(const ServeSlice& serve, const std::function<bool()>& configured) {
  const auto give_up = Clock::now() + 30s;
  while (!configured())
    if (!serve(50ms) || Clock::now() > give_up) return false;
  serve(200ms);
  return true;
}

int serve_while_command_runs(const ServeSlice& serve, bool camera_there) {
  int status = 0;
  for (;;) {
    if (camera_there) camera_there = serve(20ms);
    if (command_gone(!camera_there, status)) return status;
  }
}

}  // namespace emulator
