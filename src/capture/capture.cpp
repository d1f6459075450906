#include "capture/capture.h"

#include <cstdio>
#include <cstring>

#include "camera/protocol.h"

CaptureResult capture_frames(libusb_device_handle* handle, const PictureFolder& folder,
                             const std::atomic<bool>& stop) {
  // The banner's text is fixed; it does not follow the constants.
  std::printf("capturing 60 frames to thermal_XXX.bmp ...\n");
  std::fflush(stdout);

  unsigned char header[HEADER_BUFFER_SIZE];
  // Cleared once: a payload of exactly 38,400 bytes leaves the image's last 14 pixels to whatever the
  // buffer held, and before the first frame that is zero, not stack garbage.
  Payload payload{};
  std::uint32_t last_counter = 0xFFFFFFFF;
  CaptureResult result{0, 0, 0, false};

  for (; result.passes < MAX_PASSES && result.frames_reported < FRAMES_WANTED; ++result.passes) {
    if (stop.load()) {
      result.interrupted = true;
      break;
    }
    int transferred = 0;
    int status = libusb_bulk_transfer(handle, EP_FRAME_IN, header, static_cast<int>(sizeof header),
                                      &transferred, USB_TIMEOUT_MS);
    if (status != 0 || transferred < static_cast<int>(HEADER_MIN_SIZE)) continue;
    if (header_magic(header) != FRAME_MAGIC) continue;

    // A repeat of the last new header carries no new frame. The counter is taken before the payload
    // is read, so a frame whose payload fails is not tried again when its header comes round again.
    const std::uint32_t counter = header_counter(header);
    if (counter == last_counter) continue;
    last_counter = counter;
    if (stop.load()) {  // no payload read after a stop: at most one transfer after it
      result.interrupted = true;
      break;
    }
    status = libusb_bulk_transfer(handle, EP_FRAME_IN, payload, static_cast<int>(sizeof payload),
                                  &transferred, USB_TIMEOUT_MS);
    if (status != 0 || transferred < static_cast<int>(PAYLOAD_MIN_SIZE)) continue;

    const FrameRange range = frame_range(payload);
    if (folder.usable) {
      BmpPath path;
      const int error = save_bmp(folder, payload, range.lo, range.hi, result.frames_reported, path);
      if (error != 0) {
        std::fprintf(stderr, "tarnwick: cannot write %s: %s\n", path, std::strerror(error));
        ++result.pictures_lost;
      }
    } else {
      ++result.pictures_lost;
    }
    std::printf("frame %d cnt=%u type=%u range=[%u..%u]\n", result.frames_reported, counter,
                header_type(header), range.lo, range.hi);
    std::fflush(stdout);
    ++result.frames_reported;
  }
  return result;
}
