// The pictures' names, thermal_000.bmp to thermal_059.bmp, and their parts.
#pragma once

#include <cstddef>

inline constexpr char PICTURE_PREFIX[] = "thermal_";
inline constexpr std::size_t PICTURE_DIGITS = 3;
inline constexpr char PICTURE_SUFFIX[] = ".bmp";
// "thermal_NNN.bmp" and its NUL.
inline constexpr std::size_t PICTURE_NAME_SIZE =
    sizeof PICTURE_PREFIX - 1 + PICTURE_DIGITS + sizeof PICTURE_SUFFIX - 1 + 1;

// `index` from 0 to 999. Returns false when `size` cannot hold the name.
bool format_picture_name(char* out, std::size_t size, int index);
