// The system calls that put the pictures on disk and the report on standard output, wrapped at link
// time (-Wl,--wrap): while armed, each is recorded in order and the chosen one fails.
#pragma once

#include <string>
#include <vector>

namespace file_system_faults {

// Beside the errno values, two ways a write fails without one.
inline constexpr int SHORT_WRITE = -1;      // half of the bytes written
inline constexpr int NOTHING_WRITTEN = -2;  // 0 returned, as a full disk can

// Counted from 1 over the calls made while armed, the `position`th fails with `error` (0: none).
// What the call would have done is not done, but for close(), which on Linux lets go of the
// descriptor whatever it returns.
void arm(int position, int error);
// Stops recording; returns the calls made, by name ("openat", "write", "report", ...).
std::vector<std::string> disarm();

}  // namespace file_system_faults
