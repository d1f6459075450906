// The system calls that put the pictures on disk and the report on standard output, wrapped at link
// time (-Wl,--wrap): while armed, each is recorded in order and the chosen one fails.
#pragma once

#include <string>
#include <vector>

namespace file_system_faults {

// Beside the errno values, two ways a write fails without one.
inline constexpr int SHORT_WRITE = -1;      // half of the bytes written
inline constexpr int NOTHING_WRITTEN = -2;  // 0 returned, as a full disk can

// Counted from 1 over the calls made while armed, the `position`th fails with `error`; a persistent
// fault, every later call of the same name too (a disk that stays full). What the call would have
// done is not done, but for close(), which on Linux lets go of the descriptor whatever it returns.
struct Fault {
  int position;
  int error;
  bool persistent = false;
};
void arm(const std::vector<Fault>& faults);
// Stops recording; returns the calls made, by name ("openat", "write", "report", ...).
std::vector<std::string> disarm();
// How many of the faults armed last have struck.
int struck();

}  // namespace file_system_faults
