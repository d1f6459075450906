// Counts the heap allocations the capture loop makes while it takes 60 frames and writes their
// pictures, and fails unless there are none. The camera is a minimal stand-in for libusb's bulk
// transfer that itself allocates nothing; malloc and friends are wrapped to count.
#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "camera/protocol.h"
#include "capture/capture.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
// Atomics, so that the compiler, which knows what malloc does, still keeps every count in order.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }

// Not called on this camera's clean stream; here for the capture loop's stall and error paths.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char) { return 0; }
const char* LIBUSB_CALL libusb_error_name(int) { return "LIBUSB_ERROR"; }

// The camera: a new frame on every header read, its payload on the read after.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int) {
  static std::uint32_t counter = 100;
  static bool header_next = true;
  if (endpoint != EP_FRAME_IN) return LIBUSB_ERROR_TIMEOUT;
  if (header_next) {
    std::memset(data, 0, 28);
    write_le32(data, FRAME_MAGIC);
    write_le32(data + 4, ++counter);
    data[12] = 1;
    *transferred = 28;
  } else {
    for (int i = 0; i + 1 < length && i < 38456; i += 2) {
      const auto word = static_cast<std::uint16_t>(7400u + static_cast<unsigned>(i / 2) % 160u + counter);
      data[i] = static_cast<unsigned char>(word);
      data[i + 1] = static_cast<unsigned char>(word >> 8);
    }
    *transferred = 38456;
  }
  header_next = !header_next;
  return 0;
}
}

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-alloc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string output = dir.string();
  std::printf("capture loop, 60 frames and pictures: ");
  std::fflush(stdout);
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);  // the report lines go nowhere
  std::fputc('\n', stdout);  // standard output's buffer is made on its first use, as in the tool

  PictureFolder folder;
  open_picture_folder(folder, output.c_str());
  const std::atomic<bool> never{false};
  counting = true;
  const CaptureResult result = capture_frames(nullptr, folder, never);
  counting = false;
  close_picture_folder(folder);

  if (quiet != nullptr) std::fclose(quiet);
  std::filesystem::remove_all(dir);
  std::fprintf(stderr, "%d frames saved, %ld heap allocations (goal: 0)\n", result.pictures_saved(),
               allocations.load());
  return result.pictures_saved() == 60 && allocations.load() == 0 ? 0 : 1;
}
