// Its own file, like the pause, so that the tests can link a clock that a timed-out read moves on.
#pragma once

#include <cstdint>

// Milliseconds from a fixed point; never goes back.
std::uint64_t clock_ms();
