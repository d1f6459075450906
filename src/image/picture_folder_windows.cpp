#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include "image/file_write.h"
#include "image/picture_folder.h"
#include "image/temp_name.h"

static_assert(SYSTEM_PATH_LIMIT == MAX_PATH);

namespace {

// A picture's temporary name, ".thermal_NNN.bmp.XXXXXX", is the longest name put in the folder.
constexpr std::size_t LONGEST_NAME = 23;

// "<folder>/<name>" as a wide path; false if it would not fit MAX_PATH.
bool wide_path(wchar_t (&out)[MAX_PATH], const PictureFolder& folder, const char* name) {
  const int length = std::swprintf(out, MAX_PATH, L"%ls/", folder.wide);
  if (length < 0) return false;
  const auto used = static_cast<std::size_t>(length);
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out + used,
                             static_cast<int>(MAX_PATH - used)) > 0;
}

// The few reasons a rename into place fails, as the errno values the other file calls give.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

}  // namespace

bool open_picture_folder(PictureFolder& folder, const char* path) {
  folder.usable = false;
  folder.name[0] = '\0';
  folder.wide[0] = L'\0';
  if (path == nullptr) {
    std::fprintf(stderr, "tarnwick: cannot find the user's folder for the pictures\n");
    return false;
  }
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, folder.wide, MAX_PATH);
  // "<folder>/" and the longest name, with the NUL, must fit the system's limit.
  if (units <= 0 || static_cast<std::size_t>(units) + 1 + LONGEST_NAME > SYSTEM_PATH_LIMIT) {
    std::fprintf(stderr,
                 "tarnwick: cannot write to %s: a picture's path would be over the limit of %zu characters\n",
                 path, SYSTEM_PATH_LIMIT);
    folder.wide[0] = L'\0';
    return false;
  }
  std::snprintf(folder.name, sizeof folder.name, "%s", path);

  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(folder.wide), error);
  if (error) {
    std::fprintf(stderr, "tarnwick: cannot create %s: %s\n", path, error.message().c_str());
    return false;
  }
  folder.usable = true;
  return true;
}

void close_picture_folder(PictureFolder& folder) { folder.usable = false; }

int write_picture_file(const PictureFolder& folder, const char* name, const unsigned char* bytes,
                       std::size_t size) {
  wchar_t target[MAX_PATH];
  wchar_t temp_path[MAX_PATH];
  if (!wide_path(target, folder, name)) return ENAMETOOLONG;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char temp[64];
    if (!format_temp_name(temp, sizeof temp, name, temp_name_value(attempt)) ||
        !wide_path(temp_path, folder, temp))
      return ENAMETOOLONG;
    fd = _wopen(temp_path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno;

  int error = write_all(fd, bytes, size);
  if (_close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && !MoveFileExW(temp_path, target, MOVEFILE_REPLACE_EXISTING))
    error = errno_of(GetLastError());
  if (error != 0) _wunlink(temp_path);
  return error;
}
