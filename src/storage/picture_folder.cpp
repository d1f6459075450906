#include "storage/picture_folder.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/print_error.h"
#include "storage/folder_system.h"
#include "storage/temp_name.h"

namespace {

// "a/b/", "a/b//" and "a/b/." all name the folder b, but an open that follows no link acts on the
// last part of the name: "." or the empty part after a slash would let a link at b through.
void drop_trailing_parts(char* path) {
  std::size_t length = std::strlen(path);
  for (;;) {
    if (length > 1 && path[length - 1] == '/' && path[length - 2] != ':') {  // "/" and "C:/" stay
      --length;
    } else if (length > 2 && path[length - 1] == '.' && path[length - 2] == '/') {
      length -= 2;
    } else {
      break;
    }
    path[length] = '\0';
  }
}

}  // namespace

bool open_picture_folder(PictureFolder& folder, const char* path) {
  folder.usable = false;
  folder.name[0] = '\0';
  if (path == nullptr) {
    print_error("cannot find the user's folder for the pictures");
    return false;
  }
  std::snprintf(folder.name, sizeof folder.name, "%s", path);
  drop_trailing_parts(folder.name);
  folder.usable = open_folder(folder, folder.name);
  if (folder.usable) remove_leftovers(folder);
  return folder.usable;
}

void close_picture_folder(PictureFolder& folder) {
  if (folder.usable) close_folder(folder);
  folder.usable = false;
}

int write_picture_file(const PictureFolder& folder, const char* name, const unsigned char* bytes,
                       std::size_t size) {
  char temp[TEMP_NAME_SIZE];
  TempFile file{};
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
    if (!format_temp_name(temp, sizeof temp, name)) return ENAMETOOLONG;
    error = create_temp_file(folder, temp, file);
  }
  if (error != 0) return error;

  // The data reaches the disk before the name does: after a power cut the name holds the whole
  // picture or the earlier one, never an empty file.
  error = write_and_flush(file, bytes, size);
  if (error == 0) error = rename_into_place(folder, file, temp, name);
  if (error != 0) {
    discard_temp_file(folder, file, temp);
  } else {
    error = flush_folder(folder);
  }
  // Closed last: the open file keeps other runs' sweeps away until it has its name.
  const int close_error = close_temp_file(file);
  return error != 0 ? error : close_error;
}
