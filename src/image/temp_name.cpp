/*
 * Builds the hidden name a picture is written under before its rename, and recognises that shape
 * for the leftover sweeps: a dot, the picture's name, a dot, then six characters from LETTERS.
 */
#include "image/temp_name.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
unsigned long long process_id() { return static_cast<unsigned long long>(_getpid()); }
#else
unsigned long long process_id() { return static_cast<unsigned long long>(getpid()); }
#endif

constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t SUFFIX_LENGTH = 6;  // 62^6 > 2^32 * TEMP_NAME_ATTEMPTS: any process id

bool is_letter(char c) { return c != '\0' && std::strchr(LETTERS, c) != nullptr; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool format_temp_name(char* out, std::size_t size, const char* name, unsigned attempt) {
  // Each process id gets its own run of attempt values, written least digit first in base 62: id
  // 5, attempt 3 gives 53, suffix "1AAAAA".
  unsigned long long value = process_id() * TEMP_NAME_ATTEMPTS + attempt;
  char suffix[SUFFIX_LENGTH + 1] = {};
  for (std::size_t i = 0; i < SUFFIX_LENGTH; ++i) {
    suffix[i] = LETTERS[value % 62];
    value /= 62;
  }
  const int length = std::snprintf(out, size, ".%s.%s", name, suffix);
  return length >= 0 && static_cast<std::size_t>(length) < size;
}

bool is_temp_name(const char* name) {
  // Length 23: ".thermal_" at 0, three digits at 9, ".bmp." at 12, the suffix at 17.
  if (std::strlen(name) != TEMP_NAME_SIZE - 1 || std::strncmp(name, ".thermal_", 9) != 0 ||
      std::strncmp(name + 12, ".bmp.", 5) != 0)
    return false;
  for (std::size_t i = 9; i < 12; ++i)
    if (!is_digit(name[i])) return false;
  for (std::size_t i = 17; i < TEMP_NAME_SIZE - 1; ++i)
    if (!is_letter(name[i])) return false;
  return true;
}
