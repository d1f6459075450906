#include "capture/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/print_error.h"

namespace {

void clear_report_error() {
  errno = 0;
#ifdef _WIN32
  _doserrno = 0;
#endif
}

// Windows' C runtime gives EINVAL for a closed pipe; the system's reason tells, for an anonymous
// pipe and a named one.
bool reader_gone() {
#ifdef _WIN32
  return errno == EPIPE || _doserrno == ERROR_NO_DATA || _doserrno == ERROR_BROKEN_PIPE ||
         _doserrno == ERROR_PIPE_NOT_CONNECTED;
#else
  return errno == EPIPE;
#endif
}

}  // namespace

bool report_line(const char* format, ...) {
  clear_report_error();
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  if (!reader_gone()) print_error("cannot write the report: %s", std::strerror(errno != 0 ? errno : EIO));
  return false;
}
