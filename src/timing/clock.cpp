/*
 * Truncates the steady clock's count to whole milliseconds; unlike the system clock, it never goes
 * backward.
 */
#include "timing/clock.h"

#include <chrono>
#include <cstdint>

std::uint64_t clock_ms() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
