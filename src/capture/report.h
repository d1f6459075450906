// The report on standard output: the banner and one line per frame, each flushed at once so that a
// reader sees every frame as it is taken.
#pragma once

#include "common/print_error.h"

// Prints one line (a printf format; the newline is the caller's) and flushes it. False when it did
// not reach standard output, so that nobody can follow the capture: the reason is printed on
// standard error unless the reader has gone (tarnwick | head -3).
bool report_line(const char* format, ...) TARNWICK_PRINTF_LIKE;
