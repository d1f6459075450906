// Fuzzes the camera input path: the input scripts everything the camera answers on its frame
// endpoint (statuses, lengths, header and payload bytes), and a whole capture phase runs on it
// against the fake USB. Whatever the camera sends, these must hold:
//   at most 60 frames and 600 passes; header reads ask for 64 bytes, payload reads for 40,000, and a
//   payload read only follows a header read; every picture written is exactly 57,654 bytes; the
//   report lines are the banner and then well-formed frame lines, numbered from 0.
//
// Input: a sequence of records, each an opcode byte and its operands (bytes past the end read as 0):
//   op % 6 == 0  header:  counter, type, shape   28 + shape % 40 bytes (over 64 overflows);
//                                                shape >= 0x80: shape % 28 bytes (too short)
//   op % 6 == 1  payload: size, base lo, base hi, spread, seed
//                         size % 6 picks 38,400 / 38,399 / 38,456 / 40,000 / 40,001 / 38,400 + 8 size
//                         bytes; words base + (noise % (spread + 1)), little-endian
//   op % 6 == 2  error:   which                  a failed read: timeout, stall, overflow, no device,
//                                                I/O error or interrupted
//   op % 6 == 3  raw:     length lo, length hi, bytes...   a packet of those bytes
//   op % 6 == 4  header with a wrong magic: counter
//   op % 6 == 5  header:  4 magic bytes, 4 counter bytes, type   28 bytes, as given
// After the script the camera is silent: every read times out.
#include <libusb.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "fake_usb/fake_usb.h"
#include "helpers/camera_script.h"
#include "helpers/expected_traffic.h"
#include "protocol/protocol.h"

namespace {

namespace fs = std::filesystem;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  unsigned word() {  // little-endian
    const unsigned lo = byte();
    return lo | static_cast<unsigned>(byte()) << 8;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (n-- > 0) out.push_back(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void script_camera(Input& in) {
  static const int ERRORS[] = {LIBUSB_ERROR_TIMEOUT,   LIBUSB_ERROR_PIPE, LIBUSB_ERROR_OVERFLOW,
                               LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO,   LIBUSB_ERROR_INTERRUPTED};
  static const std::size_t SIZES[] = {38400, 38399, 38456, 40000, 40001};
  for (int records = 0; in.more() && records < 1500; ++records) {
    fake_usb::Answer answer;
    switch (in.byte() % 6) {
      case 0: {
        const std::uint8_t counter = in.byte(), type = in.byte(), shape = in.byte();
        answer.data = header_packet(counter, type, shape >= 0x80 ? shape % 28 : 28 + shape % 40);
        break;
      }
      case 1: {
        const std::uint8_t size = in.byte();
        const unsigned base = in.word();
        const unsigned spread = in.byte();
        std::uint32_t noise = in.byte() * 2654435761u + 1u;
        const std::size_t length = size % 6 < 5 ? SIZES[size % 6] : 38400 + 8u * size;
        answer.data.resize(length);
        for (std::size_t i = 0; i + 1 < length; i += 2) {
          noise = noise * 1103515245u + 12345u;
          const unsigned word = (base + (noise >> 16) % (spread + 1)) & 0xFFFF;
          answer.data[i] = static_cast<std::uint8_t>(word);
          answer.data[i + 1] = static_cast<std::uint8_t>(word >> 8);
        }
        break;
      }
      case 2:
        answer.status = ERRORS[in.byte() % 6];
        break;
      case 3: {
        const std::size_t length = in.word();
        answer.data = in.bytes(length);
        break;
      }
      case 4:
        answer.data = header_packet(in.byte(), 1, 28, FRAME_MAGIC ^ 0x01000000);
        break;
      case 5: {
        const auto magic = in.bytes(4), counter = in.bytes(4);
        answer.data = header_packet(read_le32(counter.data()), in.byte(), 28, read_le32(magic.data()));
        break;
      }
    }
    fake_usb::queue_in(EP_FRAME_IN, std::move(answer));
  }
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "capture_fuzz: %s\n", what);
  std::abort();
}

std::string output_dir;
PictureFolder folder;
int report_fd = -1;
int stdout_copy = -1;

void check_report(const std::string& text, int frames) {
  if (text.compare(0, BANNER.size(), BANNER) != 0) broken("no banner");
  std::size_t at = BANNER.size();
  int index = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) broken("report line without its newline");
    const std::string line = text.substr(at, end - at);
    int n = -1, consumed = 0;
    unsigned counter = 0, type = 0, lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "frame %d cnt=%u type=%u range=[%u..%u]%n", &n, &counter, &type, &lo, &hi,
                    &consumed) != 5 ||
        static_cast<std::size_t>(consumed) != line.size())
      broken("malformed report line");
    if (n != index++ || type > 255 || lo > hi || hi > 65535) broken("report line out of range");
    at = end + 1;
  }
  if (index != frames) broken("report lines and frames differ");
}

// The scratch folder and the report file go when the fuzzer ends, whatever ends it but a crash.
void remove_scratch() {
  std::error_code ignored;
  fs::remove_all(output_dir, ignored);
  fs::remove(output_dir + ".report", ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  output_dir = (base / ("tarnwick-fuzz-" + std::to_string(getpid()))).string();
  fs::create_directories(output_dir);
  std::atexit(remove_scratch);
  if (!open_picture_folder(folder, output_dir.c_str())) broken("no picture folder");
  // The tool's report goes to standard output: catch it in a file to check it.
  const std::string report = output_dir + ".report";
  std::FILE* file = std::fopen(report.c_str(), "w+");
  report_fd = fileno(file);
  stdout_copy = dup(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  libusb_device_handle* handle = fake_usb::open_camera();
  Input in(data, size);
  script_camera(in);
  for (const auto& entry : fs::directory_iterator(output_dir)) fs::remove(entry.path());

  std::fflush(stdout);
  ftruncate(report_fd, 0);
  lseek(report_fd, 0, SEEK_SET);
  dup2(report_fd, 1);
  const std::atomic<bool> never{false};
  const CaptureResult result = capture_frames(handle, folder, {never, "Ctrl-C"});
  std::fflush(stdout);
  dup2(stdout_copy, 1);

  if (result.frames_taken < 0 || result.frames_taken > 60) broken("more than 60 frames");
  if (result.passes > 600) broken("more than 600 passes");
  if (result.pictures_lost != 0) broken("a picture was not written");

  bool header_read = false;
  for (const auto& e : fake_usb::events_of(fake_usb::Call::bulk_in)) {
    if (e.endpoint != EP_FRAME_IN) broken("read of another endpoint");
    if (e.length == 64) {
      header_read = true;
    } else if (e.length == 40000 && header_read) {
      header_read = false;
    } else {
      broken("frame read of the wrong length or out of order");
    }
  }

  int pictures = 0;
  for (const auto& entry : fs::directory_iterator(output_dir)) {
    ++pictures;
    if (entry.file_size() != 57654) broken("a picture that is not 57,654 bytes");
  }
  if (pictures != result.frames_taken) broken("pictures and frames differ");

  std::string report(static_cast<std::size_t>(lseek(report_fd, 0, SEEK_END)), '\0');
  if (pread(report_fd, report.data(), report.size(), 0) != static_cast<ssize_t>(report.size()))
    broken("report");
  check_report(report, result.frames_taken);

  libusb_close(handle);
  return 0;
}
