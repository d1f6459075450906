#include "capture/capture.h"

#include <libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture/frame_range.h"
#include "capture/report.h"
#include "capture/save_bmp.h"
#include "common/plural.h"
#include "common/print_error.h"
#include "protocol/protocol.h"
#include "storage/picture_folder.h"
#include "storage/picture_name.h"
#include "timing/clock.h"

namespace {

// The last counter before any frame. A first frame carrying it counts as a repeat and is skipped; an
// "unset" state in its place would keep that frame.
constexpr std::uint32_t LAST_COUNTER_AT_START = 0xFFFFFFFF;

// Failing reads for this long get the user told that the camera has stopped answering: a camera
// that hangs costs a whole timeout a read, and 600 of them are 20 minutes of silence.
constexpr std::uint64_t SILENCE_NOTICE_MS = 10000;

// The frame endpoint's reads so far: whether it needs clearing, and what explains a run that ends
// short.
struct ReadLog {
  int last_error = 0;  // of the last read that failed
  bool data_came = false;
  bool halted = false;                 // the endpoint stays halted until the host clears it
  bool failing = false;                // the last read went unanswered
  std::uint64_t failing_since_ms = 0;  // when the first of the unanswered reads up to now began
  bool silence_told = false;
};

struct Transfer {
  int status;
  int length;
};

Transfer read_frame_endpoint(libusb_device_handle* handle, unsigned char* buffer, std::size_t size,
                             ReadLog& log) {
  const std::uint64_t started_ms = clock_ms();
  Transfer transfer{0, 0};
  transfer.status = libusb_bulk_transfer(handle, EP_FRAME_IN, buffer, static_cast<int>(size),
                                         &transfer.length, USB_TIMEOUT_MS);
  if (transfer.length > 0) log.data_came = true;
  if (transfer.status != 0) {
    log.last_error = transfer.status;
    log.halted = transfer.status == LIBUSB_ERROR_PIPE;
  }
  // A read that brought data was answered, even one that failed for bringing more than it had room
  // for: the camera is there.
  const bool answered = transfer.status == 0 || transfer.length > 0;
  if (!answered && !log.failing) log.failing_since_ms = started_ms;
  log.failing = !answered;
  return transfer;
}

// Once a run, while the reads keep failing: the run goes on for its passes, which can take long. A
// camera that went away has been reported already; a run asked to stop ends at once.
void note_silence(ReadLog& log, const CaptureResult& result, const StopRequest& stop) {
  if (!log.failing || log.silence_told || result.camera_gone || stop.requested.load() ||
      clock_ms() - log.failing_since_ms < SILENCE_NOTICE_MS)
    return;
  log.silence_told = true;
  const int passes_left = MAX_PASSES - result.passes - 1;
  const int minutes = (passes_left * static_cast<int>(USB_TIMEOUT_MS) + 59999) / 60000;
  if (stop.key != nullptr) {
    print_error(
        "the camera has stopped answering: trying up to %d more passes, up to %d minutes; "
        "%s ends the run and stops the camera",
        passes_left, minutes, stop.key);
  } else {
    print_error("the camera has stopped answering: trying up to %d more passes, up to %d minutes",
                passes_left, minutes);
  }
}

// Printed when first seen; the reads after it fail at once.
void note_disconnect(const Transfer& transfer, CaptureResult& result) {
  if (transfer.status != LIBUSB_ERROR_NO_DEVICE || result.camera_gone) return;
  result.camera_gone = true;
  print_error("the camera was disconnected: %d %s saved", result.pictures_saved(),
              frames_noun(result.pictures_saved()));
}

// What the reads of a run that took no frame say about the camera.
void explain_no_frame(const ReadLog& log, int passes) {
  if (log.data_came) {
    print_error("no frame came from the camera in %d passes: data came, but no valid frame", passes);
  } else if (log.last_error == 0) {
    print_error("no frame came from the camera in %d passes: every read came back empty", passes);
  } else {
    print_error("no frame came from the camera in %d passes; the last read failed: %s", passes,
                libusb_error_name(log.last_error));
  }
}

// Why a run that got some frames, but not all 60, ended short.
void explain_short_run(const ReadLog& log, CaptureResult& result) {
  if (log.failing) {
    result.camera_stopped = true;
    print_error("the camera stopped answering after frame %d: %d %s saved; the last read failed: %s",
                result.frames_taken - 1, result.pictures_saved(), frames_noun(result.pictures_saved()),
                libusb_error_name(log.last_error));
  } else {
    print_error("the camera kept answering but sent only %d distinct %s in %d passes", result.frames_taken,
                frames_noun(result.frames_taken), result.passes);
  }
}

}  // namespace

CaptureResult capture_frames(libusb_device_handle* handle, const PictureFolder& folder,
                             const StopRequest& stop) {
  CaptureResult result;
  if (!report_line("capturing %d frames to %sXXX%s ...\n", FRAMES_WANTED, PICTURE_PREFIX, PICTURE_SUFFIX)) {
    result.interrupted = true;
    return result;
  }

  unsigned char header[HEADER_BUFFER_SIZE];
  // Zero before the first frame, not stack garbage, for what a shortest payload leaves as it was.
  Payload payload{};
  std::uint32_t last_counter = LAST_COUNTER_AT_START;
  ReadLog log;

  for (; result.passes < MAX_PASSES && result.frames_taken < FRAMES_WANTED; ++result.passes) {
    if (stop.requested.load()) {
      result.interrupted = true;
      break;
    }
    // A stalled endpoint stays halted until it is cleared: cleared before the next read, one stall
    // costs one read, not the rest of the run.
    if (log.halted) {
      libusb_clear_halt(handle, EP_FRAME_IN);
      log.halted = false;
    }
    const Transfer got_header = read_frame_endpoint(handle, header, sizeof header, log);
    note_disconnect(got_header, result);
    note_silence(log, result, stop);
    if (got_header.status != 0 || got_header.length < static_cast<int>(HEADER_MIN_SIZE)) continue;
    if (header_magic(header) != FRAME_MAGIC) continue;

    // Taken before the payload is read: a frame whose payload fails is not tried again when its
    // header comes round again.
    const std::uint32_t counter = header_counter(header);
    if (counter == last_counter) continue;
    last_counter = counter;
    if (stop.requested.load()) {  // at most one transfer after a stop
      result.interrupted = true;
      break;
    }
    const Transfer got_payload = read_frame_endpoint(handle, payload.data(), payload.size(), log);
    note_disconnect(got_payload, result);
    note_silence(log, result, stop);
    if (got_payload.status != 0 || got_payload.length < static_cast<int>(PAYLOAD_MIN_SIZE)) continue;

    const FrameRange range = frame_range(payload);
    if (!folder.usable || save_bmp(folder, payload, range.lo, range.hi, result.frames_taken) != 0)
      ++result.pictures_lost;
    const bool reported = report_line("frame %d cnt=%u type=%u range=[%u..%u]\n", result.frames_taken,
                                      counter, header_type(header), range.lo, range.hi);
    ++result.frames_taken;
    if (!reported) {
      result.interrupted = true;
      break;
    }
  }

  if (result.interrupted || result.camera_gone || result.frames_taken == FRAMES_WANTED) return result;
  if (result.frames_taken == 0) {
    explain_no_frame(log, result.passes);
  } else {
    explain_short_run(log, result);
  }
  return result;
}
