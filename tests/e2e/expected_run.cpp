#include "expected_run.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/expected_traffic.h"
#include "helpers/reference_picture.h"
#include "helpers/temp_dir.h"

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  const auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

std::vector<DumpRow> read_dump(const fs::path& dir) {
  std::vector<DumpRow> rows;
  std::ifstream index(dir / "index.tsv");
  std::string line;
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    DumpRow row{};
    fields >> row.sequence >> row.kind >> row.frame >> row.counter >> row.type >> row.length >>
        row.delivered >> row.read_length;
    if (row.kind == "payload") {
      char name[32];
      std::snprintf(name, sizeof name, "packet_%04u.bin", row.sequence);
      const auto bytes = read_file(dir / name);
      row.bytes.assign(bytes.begin(), bytes.end());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ExpectedFrame> expected_frames(const std::vector<DumpRow>& dump, bool overlong_cut_to_the_read) {
  // The tool's payload buffer: cleared once, then every payload read writes what it received into
  // it, whether or not the tool takes the frame.
  std::vector<unsigned char> buffer(40000, 0);
  std::vector<ExpectedFrame> frames;
  std::uint32_t last_counter = 0xFFFFFFFF;
  bool payload_wanted = false;
  unsigned counter = 0, type = 0;
  // The tool's payload read is one URB, or URBs of 16 KiB that libusb joins; it ends at a URB
  // that comes back short, or once its 40,000 bytes are asked for.
  std::size_t filled = 0, asked = 0;
  for (const DumpRow& row : dump) {
    // A read of -1 bytes: the camera did not learn the read's length (a USB device never does); the
    // tool reads a header, then a payload if the header was new, and so takes each packet as sent.
    // The tool's 64-byte header read is one packet; a controller that asks for whole packets (dwc2)
    // asks for 512 bytes, and for its payload URBs more.
    if ((row.read_length > 0 && row.read_length <= 512) || (row.read_length < 0 && row.kind != "payload")) {
      payload_wanted = false;
      filled = asked = 0;
      const bool valid = row.kind != "payload" && row.kind != "bad-header" && row.delivered >= 28 &&
                         row.length <= 64 && row.counter != last_counter;
      if (!valid) continue;
      last_counter = row.counter;
      counter = row.counter;
      type = row.type;
      payload_wanted = true;
      continue;
    }
    // What a controller took beyond the tool's buffer never reaches it.
    const std::size_t fits = std::min(row.bytes.size(), buffer.size() - filled);
    std::copy_n(row.bytes.begin(), fits, buffer.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += fits;
    if (row.read_length > 0) asked += static_cast<std::size_t>(row.read_length);
    if (row.read_length > 0 && asked < buffer.size() &&
        row.delivered == static_cast<std::size_t>(row.read_length))
      continue;
    // A payload fits the 40,000-byte buffer (or the controller cut it to the buffer without an
    // error) and fills at least the 160 x 120 words of the window.
    const bool fitted = row.length <= buffer.size() || overlong_cut_to_the_read;
    const bool taken = payload_wanted && row.kind == "payload" && fitted && filled >= 160 * 120 * 2;
    payload_wanted = false;
    filled = asked = 0;
    if (!taken) continue;
    const reference::Range range = reference::frame_range(buffer.data());
    char line[96];
    std::snprintf(line, sizeof line, "frame %zu cnt=%u type=%u range=[%u..%u]", frames.size(), counter, type,
                  range.lo, range.hi);
    frames.push_back({line, reference::picture(buffer.data(), range.lo, range.hi)});
    if (frames.size() == 60) break;
  }
  return frames;
}

void expect_frames_as_sent(const RunResult& run, std::size_t frames) {
  const auto expected = expected_frames(run.dump, run.overlong_cut_to_the_read);
  ASSERT_EQ(expected.size(), frames);
  std::string out = BANNER;
  for (const auto& frame : expected) out += frame.line + "\n";
  EXPECT_EQ(run.out, out);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "thermal_%03zu.bmp", i);
    EXPECT_TRUE(read_file(run.pictures / name) == expected[i].picture)
        << name << " is not the frame's rendering";
  }
  EXPECT_FALSE(fs::exists(run.pictures / "thermal_060.bmp"));
}

void expect_halt_cleared(const RunResult& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_frames_as_sent(run, 60);
  const auto stall = std::find(run.trace.begin(), run.trace.end(), "stall 81");
  ASSERT_NE(stall, run.trace.end());
  ASSERT_NE(stall + 1, run.trace.end());
  EXPECT_EQ(*(stall + 1), "clear-halt 81");
  EXPECT_EQ(std::count(run.trace.begin(), run.trace.end(), "stall 81"), 1);
  EXPECT_EQ(std::count(run.trace.begin(), run.trace.end(), "clear-halt 81"), 1);
}

void expect_capture_after_a_killed_run(const RunResult& run, const fs::path& first_out,
                                       const fs::path& first_status) {
  EXPECT_EQ(read_text(first_status), "137\n");
  const std::string first = read_text(first_out);
  const auto first_lines = std::count(first.begin(), first.end(), '\n');
  EXPECT_GE(first_lines, 1 + 3) << first;  // the banner and at least three frames
  EXPECT_LT(first_lines, 1 + 60) << first;

  EXPECT_EQ(run.status, 0) << run.err;
  // Nothing from the second run (a shell may say that it killed the first).
  EXPECT_FALSE(run.err.starts_with("tarnwick: ") || run.err.find("\ntarnwick: ") != std::string::npos)
      << run.err;
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1 + 60) << run.out;
  ASSERT_TRUE(first.starts_with(BANNER) && run.out.starts_with(BANNER));
  // The camera went on from where it was: no frame of the first run again, no start from scratch.
  auto counter_in = [](const std::string& text, std::size_t line_start) {
    return std::stoul(text.substr(text.find(" cnt=", line_start) + 5));
  };
  EXPECT_GT(counter_in(run.out, BANNER.size()), counter_in(first, first.rfind("frame ")));
  // 60 whole pictures, the first run's half-written one gone.
  std::size_t pictures = 0;
  for (const auto& entry : fs::directory_iterator(run.pictures)) {
    ++pictures;
    EXPECT_EQ(entry.file_size(), 57654u) << entry.path();
  }
  EXPECT_EQ(pictures, 60u);
}

std::vector<std::string> shutdown_trace() {
  Lines trace = on_the_wire(SHUTDOWN);
  trace.push_back("release 0");
  return trace;
}

std::vector<std::string> transfers_trace(const std::vector<DumpRow>& dump) {
  const Lines startup = on_the_wire(STARTUP);
  Lines trace(
      std::find_if(startup.begin(), startup.end(), [](const auto& line) { return line.starts_with("out "); }),
      startup.end());
  for (const DumpRow& row : dump) trace.push_back("in 81 " + std::to_string(row.read_length));
  const Lines shutdown = on_the_wire(SHUTDOWN);
  trace.insert(trace.end(), shutdown.begin(), shutdown.end());
  return trace;
}

std::vector<std::string> expected_trace(const std::vector<DumpRow>& dump) {
  Lines trace = {"open"};
  for (const auto& line : STARTUP) {
    if (line.starts_with("out ")) break;
    // The camera has one configuration: it refuses the second, as a real device does.
    trace.push_back(line == "configuration 2" ? line + " refused" : line);
  }
  const auto transfers = transfers_trace(dump);
  trace.insert(trace.end(), transfers.begin(), transfers.end());
  trace.push_back("release 0");
  return trace;
}
