// Counts the heap allocations the capture loop makes while it takes 60 frames and writes their
// pictures, and fails unless there are none. The camera is the fake USB, its frames queued before
// the count starts and its record of the traffic off, so that it takes nothing from the heap itself;
// malloc and friends are wrapped to count.
#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "common/little_endian.h"
#include "fake_usb/fake_usb.h"
#include "helpers/camera_script.h"
#include "helpers/temp_dir.h"
#include "protocol/protocol.h"
#include "storage/picture_folder.h"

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
}

int main() {
  const TempDir dir;
  const std::string output = dir.str();
  std::printf("capture loop, 60 frames and pictures: ");
  std::fflush(stdout);
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);  // the report lines go nowhere
  std::fputc('\n', stdout);  // standard output's buffer is made on its first use, as in the tool

  // Sixty frames as the camera sends them (38,456 bytes: the reference words around the image), each
  // a gradient across the rows that shifts from frame to frame.
  libusb_device_handle* camera = fake_usb::open_camera();
  for (std::uint32_t counter = 101; counter <= 160; ++counter) {
    std::vector<std::uint8_t> payload(PAYLOAD_MIN_SIZE + 4 * IMAGE_FIRST_WORD);
    for (std::size_t word = 0; word < payload.size() / 2; ++word)
      write_le16(&payload[2 * word], static_cast<std::uint16_t>(7400 + word % 160 + counter));
    send_header(counter);
    send_payload(std::move(payload));
  }
  fake_usb::keep_events(false);

  PictureFolder folder;
  open_picture_folder(folder, output.c_str());
  const std::atomic<bool> never{false};
  counting = true;
  const CaptureResult result = capture_frames(camera, folder, {never, "Ctrl-C"});
  counting = false;
  close_picture_folder(folder);
  libusb_close(camera);

  if (quiet != nullptr) std::fclose(quiet);
  std::fprintf(stderr, "%d frames saved, %ld heap allocations (goal: 0)\n", result.pictures_saved(),
               allocations.load());
  return result.pictures_saved() == 60 && allocations.load() == 0 ? 0 : 1;
}
