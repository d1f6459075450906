/*
 * Builds the default picture folder into the caller's buffer. On Windows the base is the user's
 * local application data folder, converted to UTF-8 with forward slashes; elsewhere the path comes
 * from the effective user id under /var/tmp. Returns nullptr instead of a truncated path.
 */
#include "app/default_folder.h"

#include <cstdio>

#ifdef _WIN32
// windows.h first: the shell's headers build on it.
#include <windows.h>

#include <shlobj.h>

#include <cstring>
#else
#include <unistd.h>
#endif

#ifdef _WIN32

const char* default_picture_folder(char* out, std::size_t size) {
  // The system's own answer for this user, never an environment variable another program could set.
  PWSTR base = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base);
  const int written = SUCCEEDED(found) ? WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, base, -1, out,
                                                             static_cast<int>(size), nullptr, nullptr)
                                       : 0;
  CoTaskMemFree(base);
  if (written <= 0) return nullptr;
  for (char* c = out; *c != '\0'; ++c)
    if (*c == '\\') *c = '/';
  const std::size_t length = std::strlen(out);
  const int added = std::snprintf(out + length, size - length, "/Temp/tarnwick");
  // snprintf returns the length it needed, so a count of size - length or more means the suffix
  // was cut short and the path is refused.
  return added > 0 && static_cast<std::size_t>(added) < size - length ? out : nullptr;
}

#else

const char* default_picture_folder(char* out, std::size_t size) {
  const int length = std::snprintf(out, size, "/var/tmp/tarnwick-%u", static_cast<unsigned>(geteuid()));
  return length > 0 && static_cast<std::size_t>(length) < size ? out : nullptr;
}

#endif
