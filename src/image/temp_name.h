// The temporary name a picture is written under before it is renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>

// A picture's temporary name beside it: "." + `name` + "." + 6 letters or digits taken from `value`
// (".thermal_007.bmp.k3Zq9A"). Returns false when it does not fit `size` bytes with its NUL.
bool format_temp_name(char* out, std::size_t size, const char* name, std::uint64_t value);

// A value for the temporary name's letters that differs from run to run and from try to try, so that
// a temporary file left by a killed run never blocks a later one.
std::uint64_t temp_name_value(unsigned attempt);
