// How the platforms name the same failure.
#pragma once

#include <cerrno>

// Renaming a finished picture over its name when a folder has that name.
#ifdef _WIN32
inline constexpr int PICTURE_NAME_IS_A_FOLDER_ERROR = EACCES;  // Windows: access is denied
#else
inline constexpr int PICTURE_NAME_IS_A_FOLDER_ERROR = EISDIR;
#endif
