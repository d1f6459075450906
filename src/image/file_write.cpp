#include "image/file_write.h"

#include <cerrno>
#include <cstdio>

// The C runtime's unbuffered file calls: POSIX names on Linux, their underscored twins on Windows,
// where _O_BINARY keeps every byte as it is.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int open_for_writing(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const unsigned char* bytes, std::size_t size) {
  return _write(fd, bytes, static_cast<unsigned>(size));
}
int close_file(int fd) { return _close(fd); }
#else
int open_for_writing(const char* path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }
long write_some(int fd, const unsigned char* bytes, std::size_t size) { return write(fd, bytes, size); }
int close_file(int fd) { return close(fd); }
#endif

int reason() { return errno != 0 ? errno : EIO; }

}  // namespace

int write_whole_file(const char* path, const unsigned char* bytes, std::size_t size) {
  errno = 0;
  const int fd = open_for_writing(path);
  if (fd < 0) return reason();

  // One write for the whole file; the loop only matters if the system takes less at a time.
  int error = 0;
  for (std::size_t done = 0; done < size && error == 0;) {
    errno = 0;
    const long written = write_some(fd, bytes + done, size - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (errno != EINTR) {
      error = reason();  // a full disk can show as a zero-byte write
    }
  }
  errno = 0;
  if (close_file(fd) != 0 && error == 0) error = reason();
  if (error != 0) std::remove(path);
  return error;
}
