/*
 * Lets a test make one chosen file-system or standard-output call fail. Each __wrap_ function
 * below asks fault_of for an error, then either fails with it or calls through to its __real_
 * counterpart. arm() replaces the one shared Armed record and turns recording on. fault_of logs
 * every call by name and fires faults by position, struck() counts the faults that fired, and
 * disarm() turns recording off and hands over the log. Faults stay in place after disarm(), so
 * struck() can be asked before it or after it.
 */
#include "file_system_faults.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace file_system_faults {
namespace {

// The one record every wrapper shares; each arm() replaces it whole.
struct Armed {
  struct ArmedFault {
    Fault fault;
    std::string call;  // once it has struck
  };
  // Off until arm() and again after disarm(); while off, fault_of records nothing and fails
  // nothing.
  bool on = false;
  std::vector<ArmedFault> faults;
  // Every call name, in order; its size after a push is the 1-based position of the call being
  // made.
  std::vector<std::string> calls;
};

// Built on first use, so a wrapped call made before any arm() finds recording off.
Armed& armed() {
  static Armed a;
  return a;
}

// Records the call; its fault, when it is the one to fail.
int fault_of(const char* call) {
  Armed& a = armed();
  if (!a.on) return 0;
  // Logged before the faults are checked, so the size counts this call: the third call made while
  // armed sees size 3.
  a.calls.emplace_back(call);
  for (Armed::ArmedFault& f : a.faults) {
    // A persistent fault that has struck fails every later call of the name it hit, whatever its
    // position. For example, a fault armed as {3, ENOSPC, persistent} that hit a write fails each
    // later write, but no openat.
    if (!f.call.empty() && f.fault.persistent && f.call == call) return f.fault.error;
    // Faults are tried in armed order and the first match wins; a position of 0 or below never
    // matches.
    if (static_cast<int>(a.calls.size()) != f.fault.position) continue;
    f.call = call;
    return f.fault.error;
  }
  return 0;
}

}  // namespace

void arm(const std::vector<Fault>& faults) {
  // Arming discards any earlier faults and any earlier log.
  armed() = Armed{true, {}, {}};
  for (const Fault& fault : faults) armed().faults.push_back({fault, {}});
}

int struck() {
  const auto& faults = armed().faults;
  return static_cast<int>(
      std::count_if(faults.begin(), faults.end(), [](const auto& f) { return !f.call.empty(); }));
}

std::vector<std::string> disarm() {
  // Recording stops first, so calls made from here on are neither logged nor failed.
  armed().on = false;
  return std::move(armed().calls);
}

}  // namespace file_system_faults

using file_system_faults::fault_of;

extern "C" {
// With -Wl,--wrap the linker binds these to the unwrapped library functions, and binds calls
// elsewhere to the __wrap_ versions below.
int __real_mkdir(const char* path, mode_t mode);
int __real_open64(const char* path, int flags, ...);
int __real_openat64(int dir, const char* path, int flags, ...);
int __real_fstat64(int fd, struct stat64* status);
int __real_flock(int fd, int operation);
ssize_t __real_getrandom(void* bytes, size_t size, unsigned int flags);
ssize_t __real_write(int fd, const void* bytes, size_t size);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_close(int fd);
int __real_unlinkat(int dir, const char* path, int flags);
int __real_fflush(FILE* stream);

// Returns -1 with errno set.
static int failed(int error) {
  errno = error;
  return -1;
}

int __wrap_mkdir(const char* path, mode_t mode) {
  const int error = fault_of("mkdir");
  return error != 0 ? failed(error) : __real_mkdir(path, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  // The mode is read only when O_CREAT says the caller passed one; it travels through the varargs
  // promoted to unsigned. Otherwise 0 is passed on.
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(rest, unsigned)) : 0;
  va_end(rest);
  // Logged as "open", not "open64", so the log uses one name for either spelling.
  const int error = fault_of("open");
  return error != 0 ? failed(error) : __real_open64(path, flags, mode);
}

int __wrap_openat64(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(rest, unsigned)) : 0;
  va_end(rest);
  const int error = fault_of("openat");
  return error != 0 ? failed(error) : __real_openat64(dir, path, flags, mode);
}

int __wrap_fstat64(int fd, struct stat64* status) {
  const int error = fault_of("fstat");
  return error != 0 ? failed(error) : __real_fstat64(fd, status);
}

int __wrap_flock(int fd, int operation) {
  const int error = fault_of("flock");
  return error != 0 ? failed(error) : __real_flock(fd, operation);
}

ssize_t __wrap_getrandom(void* bytes, size_t size, unsigned int flags) {
  const int error = fault_of("getrandom");
  return error != 0 ? failed(error) : __real_getrandom(bytes, size, flags);
}

ssize_t __wrap_write(int fd, const void* bytes, size_t size) {
  const int error = fault_of("write");
  // Writes half the bytes and returns what the real write did: asking for 10 bytes writes at most
  // 5, and asking for 1 byte writes none.
  if (error == file_system_faults::SHORT_WRITE) return __real_write(fd, bytes, size / 2);
  if (error == file_system_faults::NOTHING_WRITTEN) {
    // Clears errno so the caller sees a zero return with no error, and nothing reaches the file.
    errno = 0;
    return 0;
  }
  return error != 0 ? failed(error) : __real_write(fd, bytes, size);
}

// The flushes to the disk are recorded and failed, never made: the sweep checks what is on disk, not
// what outlives a power cut, and thousands of runs' flushes would take minutes.
int __wrap_fdatasync(int) {
  const int error = fault_of("fdatasync");
  return error != 0 ? failed(error) : 0;
}

int __wrap_fsync(int) {
  const int error = fault_of("fsync");
  return error != 0 ? failed(error) : 0;
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const int error = fault_of("renameat");
  return error != 0 ? failed(error) : __real_renameat(from_dir, from, to_dir, to);
}

int __wrap_close(int fd) {
  const int error = fault_of("close");
  // The real close always runs, so the descriptor is released even when the call is made to look
  // failed.
  const int result = __real_close(fd);
  return error != 0 ? failed(error) : result;
}

int __wrap_unlinkat(int dir, const char* path, int flags) {
  const int error = fault_of("unlinkat");
  return error != 0 ? failed(error) : __real_unlinkat(dir, path, flags);
}

// Each report line is flushed on its own; a failed flush loses the line, as a failed write does.
int __wrap_fflush(FILE* stream) {
  // Only flushes of standard output are logged, under "report"; other streams are flushed without
  // being counted.
  const int error = stream == stdout ? fault_of("report") : 0;
  if (error == 0) return __real_fflush(stream);
  // Drops the buffered line so that no later flush writes it, then fails the way fflush does, with
  // EOF.
  __fpurge(stream);
  errno = error;
  return EOF;
}
}
