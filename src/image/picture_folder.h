// The folder the pictures go into. It is opened and checked once, before the first picture, and every
// picture is written whole under a temporary name in it, then renamed into place: a link planted at a
// picture's name is replaced, never followed, and a viewer never sees half a picture.
#pragma once

#include <cstddef>

// Room for any folder path the system accepts, with a picture's name behind it, in UTF-8: Linux's
// PATH_MAX bytes; Windows's MAX_PATH UTF-16 units take at most 3 bytes each.
inline constexpr std::size_t PICTURE_PATH_SIZE = 4096;

#ifdef _WIN32
inline constexpr std::size_t SYSTEM_PATH_LIMIT = 260;  // MAX_PATH UTF-16 units, the NUL included
#else
inline constexpr std::size_t SYSTEM_PATH_LIMIT = PICTURE_PATH_SIZE;  // PATH_MAX bytes, the NUL included
#endif

struct PictureFolder {
  bool usable;                   // checked and open: pictures can be written
  char name[PICTURE_PATH_SIZE];  // as given, for messages; "" when no folder was given
#ifdef _WIN32
  wchar_t wide[SYSTEM_PATH_LIMIT];  // the same folder for the wide-character file calls
#else
  int fd;                                                            // the checked folder itself: every picture is created and renamed relative to it
#endif
};

// Gets `path` ready for the pictures: creates it when missing (with its missing parents; the folder
// itself private to the user, 0700 on Linux), then on Linux opens it without following a link and
// accepts it only as a real folder of the user's own that not every user can write to. A path whose
// pictures' paths would pass the system's limit is refused. `path` nullptr means that the user's
// folder could not be found. On refusal, one line on standard error names the folder and why, and
// the folder is left unusable.
bool open_picture_folder(PictureFolder& folder, const char* path);

void close_picture_folder(PictureFolder& folder);

// Writes `size` bytes as `name` in the folder: first to a new file of a unique temporary name, opened
// exclusively, then renamed over `name`. Returns 0 when the whole file is in place; otherwise the
// errno reason, with the earlier file of that name untouched and no temporary file left behind.
int write_picture_file(const PictureFolder& folder, const char* name, const unsigned char* bytes,
                       std::size_t size);
