#include "program/recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

Recorder::Recorder(const std::string& trace, const std::string& dump_dir) : dump_dir_(dump_dir) {
  if (!trace.empty()) {
    trace_ = std::fopen(trace.c_str(), "we");  // "e": close-on-exec, never the command's
    if (trace_ == nullptr) {
      failure_ = "cannot write the trace " + trace + ": " + std::strerror(errno);
      return;
    }
    std::setvbuf(trace_, nullptr, _IOLBF, 0);
  }
  if (!dump_dir_.empty()) {
    const std::string index = dump_dir_ + "/index.tsv";
    if ((mkdir(dump_dir_.c_str(), 0755) != 0 && errno != EEXIST) ||
        (dump_index_ = std::fopen(index.c_str(), "we")) == nullptr)
      failure_ = "cannot write the dump " + index + ": " + std::strerror(errno);
  }
}

Recorder::~Recorder() {
  if (trace_ != nullptr) std::fclose(trace_);
  if (dump_index_ != nullptr) std::fclose(dump_index_);
}

void Recorder::trace(const std::string& line) {
  if (trace_ != nullptr) std::fprintf(trace_, "%s\n", line.c_str());
}

void Recorder::dump(const Packet& packet, std::size_t delivered, int read_length) {
  if (dump_index_ == nullptr) return;
  static const char* const kinds[] = {"header", "repeat", "bad-header", "payload"};
  const unsigned sequence = dump_sequence_++;
  std::fprintf(dump_index_, "%u\t%s\t%u\t%u\t%u\t%zu\t%zu\t%d\n", sequence,
               kinds[static_cast<int>(packet.kind)], packet.frame, packet.counter, packet.type,
               packet.bytes.size(), delivered, read_length);
  std::fflush(dump_index_);
  if (packet.kind != Packet::Kind::payload) return;
  char name[32];
  std::snprintf(name, sizeof name, "/packet_%04u.bin", sequence);
  if (std::FILE* file = std::fopen((dump_dir_ + name).c_str(), "wbe")) {
    std::fwrite(packet.bytes.data(), 1, delivered, file);
    std::fclose(file);
  }
}

}  // namespace emulator
