// The folder the pictures go into: checked once, then every picture is written whole under a
// temporary name and renamed into place, so a planted link is replaced, never followed, and a viewer
// never sees half a picture.
#pragma once

#include <cstddef>

// Linux's PATH_MAX; Windows's MAX_PATH UTF-16 units take at most 3 bytes each in UTF-8.
inline constexpr std::size_t PICTURE_PATH_SIZE = 4096;

#ifdef _WIN32
inline constexpr std::size_t WINDOWS_PATH_LIMIT = 260;  // MAX_PATH, the NUL included
#endif

struct PictureFolder {
  bool usable;
  char name[PICTURE_PATH_SIZE];  // UTF-8, for messages
#ifdef _WIN32
  wchar_t wide[WINDOWS_PATH_LIMIT];
#else
  int fd;  // every picture is created and renamed relative to the checked folder
#endif
};

// Creates `path` when missing (the folder itself 0700 on Linux) and checks it: on Linux it must be a
// real folder of the user's own that not every user can write to. Removes what killed runs left in
// it. `path` nullptr: the user's folder could not be found. A refusal prints one line.
bool open_picture_folder(PictureFolder& folder, const char* path);

void close_picture_folder(PictureFolder& folder);

// Returns 0 when the whole file is in place as `name`, otherwise the errno reason; the earlier file
// of that name is then untouched and no temporary file is left.
int write_picture_file(const PictureFolder& folder, const char* name, const unsigned char* bytes,
                       std::size_t size);
