// Writing a file whole, in binary mode, without the C library's stream buffers: nothing is taken
// from the heap, so writing a picture allocates nothing.
#pragma once

#include <cstddef>

// Creates or empties `path` and writes `size` bytes to it. Returns 0 when all of them are on disk
// and the file closed cleanly; otherwise the errno reason, and a file that was opened is removed
// again so that no partial picture is left behind.
int write_whole_file(const char* path, const unsigned char* bytes, std::size_t size);
