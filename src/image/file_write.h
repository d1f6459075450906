// Writing bytes to an open file without the C library's stream buffers: nothing is taken from the
// heap, so writing a picture allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes all `size` bytes to the file descriptor `fd`, however many writes the system needs. Returns
// 0, or the errno reason of the write that failed (a full disk can show as a write of no bytes).
int write_all(int fd, const unsigned char* bytes, std::size_t size);

// A picture's temporary name beside it: "." + `name` + "." + 6 letters or digits taken from `value`
// (".thermal_007.bmp.k3Zq9A"). Returns false when it does not fit `size` bytes with its NUL.
bool format_temp_name(char* out, std::size_t size, const char* name, std::uint64_t value);

// A value for the temporary name's letters that differs from run to run and from try to try, so that
// a temporary file left by a killed run never blocks a later one.
std::uint64_t temp_name_value(unsigned attempt);
