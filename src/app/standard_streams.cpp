#include "app/standard_streams.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#endif

void reserve_standard_streams() {
#ifndef _WIN32
  // In order: the lowest free number is the one open() hands out.
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", stream == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (null >= 0 && null != stream) close(null);
  }
#endif
}
