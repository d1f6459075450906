// The name a picture is written under before it is renamed into place, ".thermal_007.bmp.k3Zq9A":
// hidden, beside the picture, and unlike any name another program would pick.
#pragma once

#include <cstddef>

inline constexpr std::size_t TEMP_NAME_SIZE = 24;  // ".thermal_NNN.bmp.XXXXXX" and its NUL
inline constexpr unsigned TEMP_NAME_ATTEMPTS = 10;

// The six letters come from the process id and `attempt`: two runs at once never pick the same name,
// and a leftover of a killed run with the same id only costs one more attempt (`attempt` below
// TEMP_NAME_ATTEMPTS). False if it does not fit `size`.
bool format_temp_name(char* out, std::size_t size, const char* name, unsigned attempt);

// A name of exactly that form: what a run killed while writing a picture leaves behind.
bool is_temp_name(const char* name);
