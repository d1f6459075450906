#include "storage/temp_name.h"

#ifdef _WIN32
#define _CRT_RAND_S  // before stdlib.h: rand_s, from the system's random source
#include <process.h>
#include <stdlib.h>
#else
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "storage/picture_name.h"

namespace {

constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_letter(char c) { return c != '\0' && std::strchr(LETTERS, c) != nullptr; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Without the system's source (a kernel without getrandom, or its pool not ready at early boot:
// never waited for), the process id, the time and a count stand in.
std::uint64_t fallback_bits() {
  static std::uint64_t calls = 0;
#ifdef _WIN32
  const auto id = static_cast<std::uint64_t>(_getpid());
#else
  const auto id = static_cast<std::uint64_t>(getpid());
#endif
  const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return (id << 40) ^ now ^ (++calls * 0x9E3779B97F4A7C15u);
}

std::uint64_t random_bits() {
#ifdef _WIN32
  unsigned int low = 0, high = 0;
  if (rand_s(&low) == 0 && rand_s(&high) == 0) return static_cast<std::uint64_t>(high) << 32 | low;
#else
  std::uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
#endif
  return fallback_bits();
}

}  // namespace

bool format_temp_name(char* out, std::size_t size, const char* name) {
  std::uint64_t value = random_bits();
  char suffix[TEMP_SUFFIX_LENGTH + 1] = {};
  for (std::size_t i = 0; i < TEMP_SUFFIX_LENGTH; ++i) {
    suffix[i] = LETTERS[value % 62];
    value /= 62;
  }
  const int length = std::snprintf(out, size, ".%s.%s", name, suffix);
  return length >= 0 && static_cast<std::size_t>(length) < size;
}

// Part by part: "." and the prefix, the digits, the suffix and ".", the random letters.
bool is_temp_name(const char* name) {
  if (std::strlen(name) != TEMP_NAME_SIZE - 1 || name[0] != '.') return false;
  const char* part = name + 1;
  if (std::strncmp(part, PICTURE_PREFIX, sizeof PICTURE_PREFIX - 1) != 0) return false;
  part += sizeof PICTURE_PREFIX - 1;
  for (std::size_t i = 0; i < PICTURE_DIGITS; ++i, ++part)
    if (!is_digit(*part)) return false;
  if (std::strncmp(part, PICTURE_SUFFIX, sizeof PICTURE_SUFFIX - 1) != 0) return false;
  part += sizeof PICTURE_SUFFIX - 1;
  if (*part++ != '.') return false;
  for (; *part != '\0'; ++part)
    if (!is_letter(*part)) return false;
  return true;
}
