#include "app/standard_streams.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <initializer_list>
#endif

#ifndef _WIN32
namespace {

// Straight to the kernel on Linux: a library that wraps open() may open more behind it (umockdev's
// preload makes a socket for every path in /dev), and that descriptor would land on the next closed
// stream, which would then look open and carry the report or the messages to it.
int open_held(const char* path, int flags) {
#ifdef __linux__
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags));
#else
  return open(path, flags);
#endif
}

}  // namespace
#endif

void reserve_standard_streams([[maybe_unused]] const char* null_device) {
#ifndef _WIN32
  // In order: the lowest free number is the one open() hands out.
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open_held(null_device, stream == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    // No null device (a chroot without /dev): the root folder, on which every write fails.
    if (held < 0) held = open_held("/", O_RDONLY | O_DIRECTORY);
    if (held >= 0 && held != stream) close(held);
  }
#endif
}
