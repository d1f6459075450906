// What to tell a person whose camera is attached but cannot be opened. The commonest causes: on
// Linux the device node belongs to root; on Windows no WinUSB driver is bound to the camera.
#pragma once

#include <cstddef>
#include <cstdint>

enum class Platform { linux_like, windows };

#ifdef _WIN32
inline constexpr Platform THIS_PLATFORM = Platform::windows;
#else
inline constexpr Platform THIS_PLATFORM = Platform::linux_like;
#endif

// Room for the longest line, the advice included.
inline constexpr std::size_t OPEN_FAILURE_LINE_SIZE = 400;

// Formats one line (with its newline) into `line`: the device's bus and address, libusb's name for
// the error, and what to do about it where that is known.
void describe_open_failure(char* line, std::size_t size, unsigned bus, unsigned address, int error,
                           const char* error_name, Platform platform);
