// Lines on standard error: "tarnwick: " + the formatted text + newline.
#pragma once

#include <cstddef>
#include <cstdio>  // on mingw-w64, which printf the formats are checked against

#if defined(__MINGW_PRINTF_FORMAT)  // mingw-w64: the C library's printf, or its own ANSI one
#define TARNWICK_PRINTF_LIKE __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
#define TARNWICK_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define TARNWICK_PRINTF_LIKE
#endif

// On a Windows console the line goes out as UTF-16, so that C:/Users/Zoë shows right whatever the
// console's code page; redirected, it stays UTF-8 bytes.
void print_error(const char* format, ...) TARNWICK_PRINTF_LIKE;

#ifdef _WIN32
// `utf8` as UTF-16 in `out`, NUL-terminated; a byte that is not UTF-8 becomes U+FFFD. Returns the
// units written, the NUL left out; 0 when it does not fit.
std::size_t utf8_to_utf16(const char* utf8, wchar_t* out, std::size_t size);
#endif
