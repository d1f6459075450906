// What the emulated camera saw and sent, written down for the tests: the trace (every USB event, one
// a line) and the dump (every frame packet handed to a read: DIR/index.tsv, and the payloads' bytes).
// Either may be off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "model/camera_model.h"

namespace emulator {

// " 6b b6 b6 6b": bytes as the trace shows them.
std::string hex(const std::uint8_t* bytes, std::size_t size);

class Recorder {
 public:
  // `trace` and `dump_dir` may be empty: no trace file, no dump. failure() says when either could not
  // be opened or, later, written whole (a full disk): the first such failure.
  Recorder(const std::string& trace, const std::string& dump_dir);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::string failure() const;

  void trace(const std::string& line);
  // The bytes of `answer` went to a read of `read_length` bytes: one row for each read, so a
  // transfer that took several reads has a row for each part.
  void dump(const FrameAnswer& answer, int read_length);

 private:
  void failed(const std::string& what, int error);  // keeps the first

  mutable std::mutex mutex_;  // the transports write from several threads
  std::string trace_path_;
  std::FILE* trace_ = nullptr;
  std::string dump_dir_;
  std::FILE* dump_index_ = nullptr;
  unsigned dump_sequence_ = 0;
  std::string failure_;
};

}  // namespace emulator
