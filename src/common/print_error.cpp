#include "common/print_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

std::size_t utf8_to_utf16(const char* utf8, wchar_t* out, std::size_t size) {
  // Without MB_ERR_INVALID_CHARS a stray byte becomes U+FFFD instead of failing the whole text.
  const int units = size > 0 ? MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out, static_cast<int>(size)) : 0;
  if (units > 0) return static_cast<std::size_t>(units) - 1;
  if (size > 0) out[0] = L'\0';
  return 0;
}
#endif

void print_error(const char* format, ...) {
  char line[2048] = "tarnwick: ";
  const std::size_t prefix = std::strlen(line);
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
  va_end(arguments);
  std::strcat(line, "\n");  // room was kept for it
#ifdef _WIN32
  // A console shows bytes in its code page, seldom UTF-8: C:/Users/Zoë would come out garbled.
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
    wchar_t wide[sizeof line];  // UTF-8 never takes fewer bytes than UTF-16 takes units
    const std::size_t units = utf8_to_utf16(line, wide, sizeof line);
    DWORD written = 0;
    WriteConsoleW(console, wide, static_cast<DWORD>(units), &written, nullptr);
    return;
  }
#endif
  std::fputs(line, stderr);
}
