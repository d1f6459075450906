#include "image/temp_name.h"

#include <chrono>
#include <cstdio>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::uint64_t process_id() { return static_cast<std::uint64_t>(_getpid()); }
#else
std::uint64_t process_id() { return static_cast<std::uint64_t>(getpid()); }
#endif

}  // namespace

bool format_temp_name(char* out, std::size_t size, const char* name, std::uint64_t value) {
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char suffix[7] = {};
  for (int i = 0; i < 6; ++i) {
    suffix[i] = LETTERS[value % 62];
    value /= 62;
  }
  const int length = std::snprintf(out, size, ".%s.%s", name, suffix);
  return length >= 0 && static_cast<std::size_t>(length) < size;
}

std::uint64_t temp_name_value(unsigned attempt) {
  // splitmix64 over the clock, the process and the try: well spread, and no state kept between calls.
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (process_id() << 40) ^ (std::uint64_t{attempt} * 0x9E3779B97F4A7C15u);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}
