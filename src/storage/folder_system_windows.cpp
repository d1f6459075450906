#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/print_error.h"
#include "storage/folder_system.h"
#include "storage/picture_name.h"
#include "storage/temp_name.h"

namespace {

// A viewer, the indexer or a virus scanner holding the old picture refuses the replace for a moment.
constexpr DWORD REPLACE_PATIENCE_MS = 1000;
constexpr DWORD FIRST_RETRY_MS = 10;

// "<folder>/<name>" in a fixed buffer: this is on the way of every picture, which takes nothing from
// the heap. False when it does not fit MAX_PATH or `name` is not UTF-8.
bool wide_path(wchar_t (&out)[WINDOWS_PATH_LIMIT], const PictureFolder& folder, const char* name) {
  const std::size_t used = std::wcslen(folder.wide);
  if (used + 2 > WINDOWS_PATH_LIMIT) return false;
  std::wmemcpy(out, folder.wide, used);
  out[used] = L'/';
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out + used + 1,
                             static_cast<int>(WINDOWS_PATH_LIMIT - used - 1)) > 0;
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

bool open_folder(PictureFolder& folder, const char* path) {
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
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(folder.wide), error);
  if (error) {
    print_error("cannot create %s: %s", path, error.message().c_str());
    return false;
  }
  return true;
}

void close_folder(PictureFolder&) {}

// Held open without delete sharing: Windows refuses to delete a file a run is writing, so what can be
// deleted is a killed run's, however young.
void remove_leftovers(const PictureFolder& folder) {
  const std::filesystem::path dir(folder.wide);
  WIN32_FIND_DATAW found;
  std::wstring pattern = L".";
  for (const char* c = PICTURE_PREFIX; *c != '\0'; ++c) pattern += static_cast<wchar_t>(*c);  // ASCII
  const HANDLE search = FindFirstFileW((dir / (pattern + L"*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    char name[TEMP_NAME_SIZE + 8];
    const bool ours =
        WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr) > 0 &&
        is_temp_name(name);
    const bool plain =
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (ours && plain) DeleteFileW((dir / found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

int create_temp_file(const PictureFolder& folder, const char* temp, TempFile& file) {
  wchar_t path[WINDOWS_PATH_LIMIT];
  if (!wide_path(path, folder, temp)) return ENAMETOOLONG;
  file = CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  return file != INVALID_HANDLE_VALUE ? 0 : errno_of(GetLastError());
}

// One WriteFile of a disk file is short only when the disk is full.
int write_and_flush(TempFile file, const unsigned char* bytes, std::size_t size) {
  DWORD written = 0;
  if (!WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr)) return errno_of(GetLastError());
  if (written < size) return ENOSPC;
  return FlushFileBuffers(file) ? 0 : errno_of(GetLastError());
}

int rename_into_place(const PictureFolder& folder, TempFile file, const char*, const char* name) {
  wchar_t target[WINDOWS_PATH_LIMIT];
  if (!wide_path(target, folder, name)) return ENAMETOOLONG;
  return replace_with(file, target);
}

// Not flushed on Windows: the rename is as durable as the file system makes it.
int flush_folder(const PictureFolder&) { return 0; }

void discard_temp_file(const PictureFolder&, TempFile file, const char*) {
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
}

int close_temp_file(TempFile file) {
  CloseHandle(file);
  return 0;
}
