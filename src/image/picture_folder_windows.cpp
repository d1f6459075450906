#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include "common/print_error.h"
#include "image/picture_folder.h"
#include "image/temp_name.h"

namespace {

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
    case ERROR_FILE_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

// A run under way holds its temporary file open without delete sharing until it has its name, so
// Windows refuses to delete it: what can be deleted is a killed run's, however young.
void remove_leftovers(const PictureFolder& folder) {
  wchar_t pattern[WINDOWS_PATH_LIMIT];
  if (!wide_path(pattern, folder, ".thermal_*")) return;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    char name[TEMP_NAME_SIZE + 8];
    wchar_t path[WINDOWS_PATH_LIMIT];
    const bool ours =
        WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr) > 0 &&
        is_temp_name(name);
    const bool plain =
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (ours && plain && wide_path(path, folder, name)) DeleteFileW(path);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Renamed through the handle that wrote it: the file is never without its writer. A viewer, the
// indexer or a virus scanner holding the old picture refuses the replace for a moment.
int replace_with(HANDLE file, const wchar_t* target) {
  alignas(FILE_RENAME_INFO) unsigned char
      buffer[sizeof(FILE_RENAME_INFO) + WINDOWS_PATH_LIMIT * sizeof(wchar_t)] = {};
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  const std::size_t length = std::wcslen(target);
  rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  std::memcpy(buffer + offsetof(FILE_RENAME_INFO, FileName), target, length * sizeof(wchar_t));
  DWORD waited = 0;
  DWORD pause = FIRST_RETRY_MS;
  while (!SetFileInformationByHandle(file, FileRenameInfo, rename, sizeof buffer)) {
    const DWORD why = GetLastError();
    const bool held = why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION;
    if (!held || waited >= REPLACE_PATIENCE_MS) return errno_of(why);
    pause = std::min(pause, REPLACE_PATIENCE_MS - waited);
    Sleep(pause);
    waited += pause;
    pause *= 2;
  }
  return 0;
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
  if (!wide_path(target, folder, name)) return ENAMETOOLONG;
  // Open without delete sharing from creation to rename: no other run's sweep can take it.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS && file == INVALID_HANDLE_VALUE; ++attempt) {
    char temp[TEMP_NAME_SIZE];
    wchar_t temp_path[WINDOWS_PATH_LIMIT];
    if (!format_temp_name(temp, sizeof temp, name, attempt) || !wide_path(temp_path, folder, temp))
      return ENAMETOOLONG;
    file = CreateFileW(temp_path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return errno_of(GetLastError());

  // One WriteFile of a disk file is short only when the disk is full. The data reaches the disk
  // before the name does: after a power cut the name holds the whole picture or the earlier one.
  DWORD written = 0;
  int error = !WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) ? errno_of(GetLastError())
              : written < size                                                     ? ENOSPC
                                                                                   : 0;
  if (error == 0 && !FlushFileBuffers(file)) error = errno_of(GetLastError());
  if (error == 0) error = replace_with(file, target);
  if (error != 0) {
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
  }
  CloseHandle(file);
  return error;
}
