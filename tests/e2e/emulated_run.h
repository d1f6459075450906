// Runs the real tarnwick binary against the emulated camera and reads back everything the run left:
// exit status, standard output and error, the camera's USB trace, the frames it sent, the pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct DumpRow {  // one packet the camera handed to a frame read
  unsigned sequence;
  std::string kind;  // header, repeat, bad-header, payload
  unsigned frame, counter, type;
  std::size_t length;     // the packet's length
  std::size_t delivered;  // what fitted into the read
  int read_length;
  std::vector<std::uint8_t> bytes;  // payloads: the delivered bytes
};

struct EmulatedRun {
  int status = -1;
  std::string out, err;
  std::filesystem::path dir;       // the run's working folder
  std::filesystem::path pictures;  // where the tool wrote its pictures
  std::vector<std::string> trace;  // without comment lines
  std::string testbed;             // umockdev's folder for the run
  std::vector<DumpRow> dump;
};

// `name` names the run's folder; `options` go to camera-emulator before "-- tarnwick". With
// `pipe_lines` set, standard output goes into a pipe whose reader takes that many lines and leaves.
EmulatedRun run_emulated(const std::string& name, const std::vector<std::string>& options,
                         std::optional<std::size_t> pipe_lines = std::nullopt);

// What the tool must have made of the camera's packets, by its rules: the report lines and, for
// each, the picture's bytes.
struct ExpectedFrame {
  std::string line;
  std::vector<unsigned char> picture;
};
std::vector<ExpectedFrame> expected_frames(const std::vector<DumpRow>& dump);

// The trace lines of the shutdown and release.
std::vector<std::string> shutdown_trace();

// The trace lines of start-up, frame reads as the dump records them, and shutdown.
std::vector<std::string> expected_trace(const std::vector<DumpRow>& dump);
