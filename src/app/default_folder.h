// Where the pictures go unless the build names a folder: a folder of the user who runs the tool.
#pragma once

#include <cstddef>

// Linux: /tmp/tarnwick-<uid>, one private folder per user, as terminal multiplexers keep theirs.
// Windows: <the user's local application data folder>/Temp/tarnwick, as the system names it, with
// forward slashes (C:/Users/<user>/AppData/Local/Temp/tarnwick on a standard installation).
// Writes it in UTF-8 into `out` and returns `out`, or nullptr when it cannot be found or does not fit.
const char* default_picture_folder(char* out, std::size_t size);
