#pragma once

#include <cstddef>

// /var/tmp/tarnwick-<uid>, which outlives a reboot as /tmp does not, or on Windows <local application
// data>/Temp/tarnwick with forward slashes.
// UTF-8 in `out`; nullptr when it cannot be found or does not fit.
const char* default_picture_folder(char* out, std::size_t size);
