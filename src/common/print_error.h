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

// On a Windows console the line goes out as UTF-16; redirected, it stays UTF-8.
void print_error(const char* format, ...) TARNWICK_PRINTF_LIKE;

#ifdef _WIN32
// A stray byte becomes U+FFFD. Returns the units before the NUL; 0 when it does not fit.
std::size_t utf8_to_utf16(const char* utf8, wchar_t* out, std::size_t size);
#endif
