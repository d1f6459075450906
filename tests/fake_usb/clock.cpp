// The fake USB's time: it moves only when a read times out or the tool pauses.
#include <cstdint>

#include "fake_usb.h"
#include "timing/clock.h"

std::uint64_t clock_ms() { return fake_usb::now_ms(); }
