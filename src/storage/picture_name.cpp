/*
 * Formats index 7 as "thermal_007.bmp"; false when snprintf failed or the output was cut short.
 */
#include "storage/picture_name.h"

#include <cstddef>
#include <cstdio>

bool format_picture_name(char* out, std::size_t size, int index) {
  const int length = std::snprintf(out, size, "%s%0*d%s", PICTURE_PREFIX, static_cast<int>(PICTURE_DIGITS),
                                   index, PICTURE_SUFFIX);
  return length >= 0 && static_cast<std::size_t>(length) < size;
}
