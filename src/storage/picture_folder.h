// Each picture is written under a temporary name and renamed into place: a planted link is replaced,
// never followed, and a viewer never sees half a picture.
#pragma once

#include <cstddef>

// PATH_MAX; also holds MAX_PATH UTF-16 units at 3 UTF-8 bytes each.
inline constexpr std::size_t PICTURE_PATH_SIZE = 4096;

#ifdef _WIN32
inline constexpr std::size_t WINDOWS_PATH_LIMIT = 260;  // MAX_PATH, the NUL included
#endif

struct PictureFolder {
  bool usable = false;
  char name[PICTURE_PATH_SIZE] = {};  // UTF-8, for messages
#ifdef _WIN32
  wchar_t wide[WINDOWS_PATH_LIMIT] = {};
#else
  int fd = -1;  // the checked folder itself: swapping it for a link afterwards changes nothing
#endif
};

// Creates `path` (0700) when missing. Not usable, with the reason printed, when it is not safe to
// write to: a link, another user's folder, a folder every user can write to.
bool open_picture_folder(PictureFolder& folder, const char* path);

void close_picture_folder(PictureFolder& folder);

// Returns 0 once the picture is on disk under its name, or the errno reason. On failure no temporary
// file is left, and the earlier file is untouched unless the failure came after the rename (the
// folder's flush).
int write_picture_file(const PictureFolder& folder, const char* name, const unsigned char* bytes,
                       std::size_t size);
