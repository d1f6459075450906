// What a run of the tool against the emulated camera must have left, worked out from what the
// camera recorded it sent: the dump of its frame packets, read back; the report lines and pictures
// the tool's rules make of them; the USB traffic the camera must have seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct DumpRow {  // what one frame read took of a transfer: a whole one, or a part
  unsigned sequence;
  std::string kind;  // header, repeat, bad-header, payload
  unsigned frame, counter, type;
  std::size_t length;               // the whole transfer's length
  std::size_t delivered;            // what this read took
  int read_length;                  // -1: not known to the camera
  std::vector<std::uint8_t> bytes;  // payloads: the delivered bytes
};

// What a run of the tool left, whatever carried the camera to it.
struct RunResult {
  int status = -1;
  std::string out, err;
  std::filesystem::path pictures;  // where the tool wrote its pictures
  std::vector<std::string> trace;  // the camera's trace, without comment lines
  std::vector<DumpRow> dump;
  bool overlong_cut_to_the_read = false;  // the host controller cut a payload too long for the read
};

// The report lines and pictures are exactly what the tool's rules make of the packets sent, and
// there are `frames` of them.
void expect_frames_as_sent(const RunResult& run, std::size_t frames);

// A run whose frame endpoint halted once, as USB requires, until the host cleared it: the tool
// cleared it right after the stall, and no frame was lost to it beyond the stalled read.
void expect_halt_cleared(const RunResult& run);

// Two runs against one camera, the first killed with SIGKILL after it had reported a few frames
// (its report in `first_out`, its status as a shell saw it in `first_status`): the camera streamed on
// and the second run, `run`, captured 60 frames into the same folder, newer than the first run's.
void expect_capture_after_a_killed_run(const RunResult& run, const std::filesystem::path& first_out,
                                       const std::filesystem::path& first_status);

// The camera's dump: DIR/index.tsv and the payloads' bytes.
std::vector<DumpRow> read_dump(const std::filesystem::path& dir);

// A whole file as text.
std::string read_text(const std::filesystem::path& path);

// What the tool must have made of the camera's packets, by its rules: the report lines and, for
// each, the picture's bytes.
struct ExpectedFrame {
  std::string line;
  std::vector<unsigned char> picture;
};
// `overlong_cut_to_the_read`: a payload longer than the read reached the tool cut to its length,
// without an error, as Linux's dwc2 does.
std::vector<ExpectedFrame> expected_frames(const std::vector<DumpRow>& dump,
                                           bool overlong_cut_to_the_read = false);

// The trace lines of the shutdown and release.
std::vector<std::string> shutdown_trace();

// The trace lines of start-up, frame reads as the dump records them, and shutdown.
std::vector<std::string> expected_trace(const std::vector<DumpRow>& dump);

// The bulk transfers alone, as every transport sees them: the start-up commands and their replies,
// the frame reads as the dump records them, the shutdown's clear-halts, command and reply.
std::vector<std::string> transfers_trace(const std::vector<DumpRow>& dump);
