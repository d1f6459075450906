/*
 * Writes the tests' records. The constructor opens the trace, line-buffered, and the dump's index.
 * dump() adds one index row for each read and, for payload pieces, a packet_NNNN.bin named after
 * that row's sequence. Every write failure funnels into failed(), which keeps only the first;
 * failure() reads it under the same mutex that serializes the writers.
 */
#include "program/recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "model/camera_model.h"

namespace emulator {

// byte[4] holds a space, two hex digits and the NUL, so {0x6b, 0xb6} gives " 6b b6"; size 0 gives
// "".
std::string hex(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, " %02x", bytes[i]);
    text += byte;
  }
  return text;
}

namespace {

// A record file, truncated, close-on-exec (never the command's). Opened without waiting: a fifo
// that nobody reads would hold the open, with every signal blocked by umockdev's preload meanwhile.
std::FILE* open_record(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = nullptr;
  // O_NONBLOCK served only the open; it is cleared so that later writes block as usual rather than
  // fail with EAGAIN.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) file = fdopen(fd, "w");
  if (file == nullptr) {
    // errno is saved across close() so that the caller reports why fcntl or fdopen failed.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

bool is_packet_name(const char* name) {
  unsigned sequence = 0;
  int length = 0;
  // %n marks where matching stopped, and the NUL required there rejects "packet_1.bin.old" while
  // "packet_0003.bin" passes; %n does not add to sscanf's count of 1.
  return std::sscanf(name, "packet_%u.bin%n", &sequence, &length) == 1 && name[length] == '\0';
}

// An earlier run's packets in a dump folder used again would pass for this run's.
bool remove_earlier_packets(const std::string& dir) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return false;
  bool removed = true;
  while (const dirent* entry = readdir(folder))
    if (is_packet_name(entry->d_name) && unlinkat(dirfd(folder), entry->d_name, 0) != 0) removed = false;
  const int error = errno;
  closedir(folder);
  errno = error;
  return removed;
}

}  // namespace

Recorder::Recorder(const std::string& trace, const std::string& dump_dir)
    : trace_path_(trace), dump_dir_(dump_dir) {
  if (!trace.empty()) {
    trace_ = open_record(trace);
    if (trace_ == nullptr) {
      failed("the trace " + trace, errno);
      return;
    }
    // With line buffering each trace line reaches the file as soon as it is written.
    std::setvbuf(trace_, nullptr, _IOLBF, 0);
  }
  if (!dump_dir_.empty()) {
    const std::string index = dump_dir_ + "/index.tsv";
    // Short-circuited in order: the folder must exist (an existing one is fine) before its old
    // packets go and the index opens; the first step to fail stops the rest.
    if ((mkdir(dump_dir_.c_str(), 0755) != 0 && errno != EEXIST) || !remove_earlier_packets(dump_dir_) ||
        (dump_index_ = open_record(index)) == nullptr)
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
  // A failure that left errno at 0 is reported as EIO.
  if (failure_.empty()) failure_ = "cannot write " + what + ": " + std::strerror(error != 0 ? error : EIO);
}

// A record cut short is worse than none: a test would read it as the whole run.
void Recorder::trace(const std::string& line) {
  if (trace_ == nullptr) return;
  const std::lock_guard lock(mutex_);
  // errno is cleared so that a failure which sets none reads as 0, and so as EIO, instead of a
  // stale value.
  errno = 0;
  if (std::fprintf(trace_, "%s\n", line.c_str()) < 0 || std::ferror(trace_) != 0)
    failed("the trace " + trace_path_, errno);
}

void Recorder::dump(const FrameAnswer& answer, int read_length) {
  if (dump_index_ == nullptr) return;
  const std::lock_guard lock(mutex_);
  static const char* const kinds[] = {"header", "repeat", "bad-header", "payload"};
  // Taken once for both the index row and the file name: the fourth row (sequence 3) pairs with
  // packet_0003.bin.
  const unsigned sequence = dump_sequence_++;
  errno = 0;
  // Columns: sequence, kind (kinds is indexed by Transfer::Kind), frame, counter, type, transfer
  // length, bytes in this read, read length.
  std::fprintf(dump_index_, "%u\t%s\t%u\t%u\t%u\t%zu\t%zu\t%d\n", sequence,
               kinds[static_cast<int>(answer.transfer.kind)], answer.transfer.frame, answer.transfer.counter,
               answer.transfer.type, answer.length, answer.bytes.size(), read_length);
  // Each row is flushed at once, so the index on disk is whole after every read.
  if (std::fflush(dump_index_) != 0 || std::ferror(dump_index_) != 0)
    failed("the dump " + dump_dir_ + "/index.tsv", errno);
  if (answer.transfer.kind != Transfer::Kind::payload) return;
  char name[32];
  std::snprintf(name, sizeof name, "/packet_%04u.bin", sequence);
  const std::string path = dump_dir_ + name;
  errno = 0;
  std::FILE* file = open_record(path);
  const std::size_t size = answer.bytes.size();
  // fclose is checked as well, since buffered bytes are written only then; either failure marks
  // the dump.
  bool whole = file != nullptr && std::fwrite(answer.bytes.data(), 1, size, file) == size;
  if (file != nullptr && std::fclose(file) != 0) whole = false;
  if (!whole) failed("the dump " + path, errno);
}

}  // namespace emulator
