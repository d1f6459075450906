// ".thermal_007.bmp.k3Zq9A": hidden, beside the picture, unlike any name another program picks.
#pragma once

#include <cstddef>

#include "storage/picture_name.h"

inline constexpr std::size_t TEMP_SUFFIX_LENGTH = 6;  // 62^6: about 2^35 names
// ".thermal_NNN.bmp.XXXXXX" and its NUL.
inline constexpr std::size_t TEMP_NAME_SIZE = 1 + PICTURE_NAME_SIZE - 1 + 1 + TEMP_SUFFIX_LENGTH + 1;
inline constexpr unsigned TEMP_NAME_ATTEMPTS = 10;

// A new random part at each call, from the system's source: no other run picks the name, not even a
// later one with a killed run's process id, whose leftover of that name a sweep may be removing.
bool format_temp_name(char* out, std::size_t size, const char* name);

// What a run killed while writing leaves behind.
bool is_temp_name(const char* name);
