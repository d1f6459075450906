#include "program/recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "model/camera_model.h"

namespace emulator {

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, " %02x", bytes[i]);
    text += byte;
  }
  return text;
}

Recorder::Recorder(const std::string& trace, const std::string& dump_dir)
    : trace_path_(trace), dump_dir_(dump_dir) {
  if (!trace.empty()) {
    trace_ = std::fopen(trace.c_str(), "we");  // "e": close-on-exec, never the command's
    if (trace_ == nullptr) {
      failed("the trace " + trace, errno);
      return;
    }
    std::setvbuf(trace_, nullptr, _IOLBF, 0);
  }
  if (!dump_dir_.empty()) {
    const std::string index = dump_dir_ + "/index.tsv";
    if ((mkdir(dump_dir_.c_str(), 0755) != 0 && errno != EEXIST) ||
        (dump_index_ = std::fopen(index.c_str(), "we")) == nullptr)
      failed("the dump " + index, errno);
  }
}

Recorder::~Recorder() {
  if (trace_ != nullptr) std::fclose(trace_);
  if (dump_index_ != nullptr) std::fclose(dump_index_);
}

std::string Recorder::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

void Recorder::failed(const std::string& what, int error) {
  if (failure_.empty()) failure_ = "cannot write " + what + ": " + std::strerror(error != 0 ? error : EIO);
}

// A record cut short is worse than none: a test would read it as the whole run.
void Recorder::trace(const std::string& line) {
  if (trace_ == nullptr) return;
  const std::lock_guard lock(mutex_);
  errno = 0;
  if (std::fprintf(trace_, "%s\n", line.c_str()) < 0 || std::ferror(trace_) != 0)
    failed("the trace " + trace_path_, errno);
}

void Recorder::dump(const FrameAnswer& answer, int read_length) {
  if (dump_index_ == nullptr) return;
  const std::lock_guard lock(mutex_);
  static const char* const kinds[] = {"header", "repeat", "bad-header", "payload"};
  const unsigned sequence = dump_sequence_++;
  errno = 0;
  std::fprintf(dump_index_, "%u\t%s\t%u\t%u\t%u\t%zu\t%zu\t%d\n", sequence,
               kinds[static_cast<int>(answer.transfer.kind)], answer.transfer.frame, answer.transfer.counter,
               answer.transfer.type, answer.length, answer.bytes.size(), read_length);
  if (std::fflush(dump_index_) != 0 || std::ferror(dump_index_) != 0)
    failed("the dump " + dump_dir_ + "/index.tsv", errno);
  if (answer.transfer.kind != Transfer::Kind::payload) return;
  char name[32];
  std::snprintf(name, sizeof name, "/packet_%04u.bin", sequence);
  const std::string path = dump_dir_ + name;
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  const std::size_t size = answer.bytes.size();
  bool whole = file != nullptr && std::fwrite(answer.bytes.data(), 1, size, file) == size;
  if (file != nullptr && std::fclose(file) != 0) whole = false;
  if (!whole) failed("the dump " + path, errno);
}

}  // namespace emulator
