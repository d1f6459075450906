// ".thermal_007.bmp.k3Zq9A": hidden, beside the picture, unlike any name another program picks.
#pragma once

#include <cstddef>

inline constexpr std::size_t TEMP_NAME_SIZE = 24;  // ".thermal_NNN.bmp.XXXXXX" and its NUL
inline constexpr unsigned TEMP_NAME_ATTEMPTS = 10;

// From the process id and `attempt` (below TEMP_NAME_ATTEMPTS): two runs at once never collide, and
// a killed run's leftover with the same id costs one more attempt.
bool format_temp_name(char* out, std::size_t size, const char* name, unsigned attempt);

// What a run killed while writing leaves behind.
bool is_temp_name(const char* name);
