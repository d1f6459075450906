// Writing bytes to an open file without the C library's stream buffers: nothing is taken from the
// heap, so writing a picture allocates nothing.
#pragma once

#include <cstddef>

// Writes all `size` bytes to the file descriptor `fd`, however many writes the system needs. Returns
// 0, or the errno reason of the write that failed (a full disk can show as a write of no bytes).
int write_all(int fd, const unsigned char* bytes, std::size_t size);
