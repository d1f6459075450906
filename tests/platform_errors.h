// How the platforms name the same failure.
#pragma once

#include <cerrno>

// Opening "<file>/thermal_000.bmp" where <file> is a regular file, not a folder.
#ifdef _WIN32
inline constexpr int FILE_AS_FOLDER_ERROR = ENOENT;  // Windows: the path is not found
#else
inline constexpr int FILE_AS_FOLDER_ERROR = ENOTDIR;
#endif
