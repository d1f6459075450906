#include "image/file_write.h"

#include <cerrno>

// The C runtime's unbuffered file calls: POSIX names on Linux, their underscored twins on Windows.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
long write_some(int fd, const unsigned char* bytes, std::size_t size) {
  return _write(fd, bytes, static_cast<unsigned>(size));
}
#else
long write_some(int fd, const unsigned char* bytes, std::size_t size) { return write(fd, bytes, size); }
#endif

}  // namespace

int write_all(int fd, const unsigned char* bytes, std::size_t size) {
  // One write for the whole file; the loop only matters if the system takes less at a time.
  for (std::size_t done = 0; done < size;) {
    errno = 0;
    const long written = write_some(fd, bytes + done, size - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (errno != EINTR) {
      return errno != 0 ? errno : EIO;
    }
  }
  return 0;
}
