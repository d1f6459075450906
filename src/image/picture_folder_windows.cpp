#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include "common/print_error.h"
#include "image/picture_folder.h"
#include "image/temp_name.h"

namespace {

// Younger, it may belong to a run writing into the same folder right now.
constexpr ULONGLONG LEFTOVER_AGE_100NS = 60ull * 10'000'000;

// A viewer, the indexer or a virus scanner holding the old picture refuses the replace for a moment.
constexpr DWORD REPLACE_PATIENCE_MS = 1000;
constexpr DWORD FIRST_RETRY_MS = 10;

bool wide_path(wchar_t (&out)[WINDOWS_PATH_LIMIT], const PictureFolder& folder, const char* name) {
  const int length = std::swprintf(out, WINDOWS_PATH_LIMIT, L"%ls/", folder.wide);
  if (length < 0) return false;
  const auto used = static_cast<std::size_t>(length);
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out + used,
                             static_cast<int>(WINDOWS_PATH_LIMIT - used)) > 0;
}

// As the errno values the other file calls give.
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

ULONGLONG as_number(FILETIME time) { return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

void remove_leftovers(const PictureFolder& folder) {
  wchar_t pattern[WINDOWS_PATH_LIMIT];
  if (!wide_path(pattern, folder, ".thermal_*")) return;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  const ULONGLONG now = as_number(now_time);
  do {
    char name[TEMP_NAME_SIZE + 8];
    wchar_t path[WINDOWS_PATH_LIMIT];
    const bool ours =
        WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr) > 0 &&
        is_temp_name(name);
    const bool plain =
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (ours && plain && now - as_number(found.ftLastWriteTime) >= LEFTOVER_AGE_100NS &&
        wide_path(path, folder, name))
      DeleteFileW(path);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

bool open_picture_folder(PictureFolder& folder, const char* path) {
  folder.usable = false;
  folder.name[0] = '\0';
  folder.wide[0] = L'\0';
  if (path == nullptr) {
    print_error("cannot find the user's folder for the pictures");
    return false;
  }
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, folder.wide, WINDOWS_PATH_LIMIT);
  if (units <= 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION) {
    print_error("cannot use %s for the pictures: its name is not UTF-8", path);
    return false;
  }
  // "<folder>/" and the longest name put in it, with the NUL, must fit MAX_PATH.
  if (units <= 0 || static_cast<std::size_t>(units) + TEMP_NAME_SIZE > WINDOWS_PATH_LIMIT) {
    print_error("cannot write to %s: a picture's path would be over the limit of %zu characters", path,
                WINDOWS_PATH_LIMIT);
    folder.wide[0] = L'\0';
    return false;
  }
  std::snprintf(folder.name, sizeof folder.name, "%s", path);

  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(folder.wide), error);
  if (error) {
    print_error("cannot create %s: %s", path, error.message().c_str());
    return false;
  }
  folder.usable = true;
  remove_leftovers(folder);
  return true;
}

void close_picture_folder(PictureFolder& folder) { folder.usable = false; }

int write_picture_file(const PictureFolder& folder, const char* name, const unsigned char* bytes,
                       std::size_t size) {
  wchar_t target[WINDOWS_PATH_LIMIT];
  wchar_t temp_path[WINDOWS_PATH_LIMIT];
  if (!wide_path(target, folder, name)) return ENAMETOOLONG;
  int fd = -1;
  for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS && fd < 0; ++attempt) {
    char temp[TEMP_NAME_SIZE];
    if (!format_temp_name(temp, sizeof temp, name, attempt) || !wide_path(temp_path, folder, temp))
      return ENAMETOOLONG;
    fd = _wopen(temp_path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno;

  // A binary-mode write of a disk file is one WriteFile: short only when the disk is full.
  const int written = _write(fd, bytes, static_cast<unsigned>(size));
  int error = written < 0 ? errno : static_cast<std::size_t>(written) < size ? ENOSPC : 0;
  if (_close(fd) != 0 && error == 0) error = errno;
  DWORD waited = 0;
  DWORD pause = FIRST_RETRY_MS;
  while (error == 0 && !MoveFileExW(temp_path, target, MOVEFILE_REPLACE_EXISTING)) {
    const DWORD why = GetLastError();
    const bool held = why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION;
    if (!held || waited >= REPLACE_PATIENCE_MS) {
      error = errno_of(why);
    } else {
      pause = std::min(pause, REPLACE_PATIENCE_MS - waited);
      Sleep(pause);
      waited += pause;
      pause *= 2;
    }
  }
  if (error != 0) _wunlink(temp_path);
  return error;
}
