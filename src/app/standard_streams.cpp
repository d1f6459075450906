#include "app/standard_streams.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#endif

void reserve_standard_streams([[maybe_unused]] const char* null_device) {
#ifndef _WIN32
  // In order: the lowest free number is the one open() hands out.
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open(null_device, stream == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    // No null device (a chroot without /dev): the root folder, on which every write fails.
    if (held < 0) held = open("/", O_RDONLY | O_DIRECTORY);
    if (held >= 0 && held != stream) close(held);
  }
#endif
}
