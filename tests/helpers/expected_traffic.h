// What the camera and the console should see: the banner that opens every capture, and the camera
// traffic of a start-up and a shutdown in which every transfer succeeds. Every test that checks
// traffic (fake USB, emulated camera, real kernel) reads these lines, in the emulated camera's trace
// format; the tool and the emulated camera each keep their own sequence, so neither is checked
// against itself. "pause N" lines are the host's waits, which only the fake USB sees.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

inline const std::string BANNER = "capturing 60 frames to thermal_XXX.bmp ...\n";

inline const std::string STREAM_ON = "out 03 72 b6 b6 6b 01 00 00 00";
inline const std::string STOP = "out 03 74 b6 b6 6b";
inline const std::string REPLY = "in 82 4096";

// The start-up when every transfer succeeds: each written command is followed by one reply read.
inline const Lines STARTUP = {
    "configuration 2",
    "configuration 1",
    "claim 0",
    "out 03 6b b6 b6 6b",
    REPLY,
    "out 03 6c b6 b6 6b",
    REPLY,
    "out 03 6f b6 b6 6b",
    REPLY,
    "out 03 72 b6 b6 6b 00 00 00 00",
    REPLY,
    "out 03 72 b6 b6 6b 00 00 00 00",
    REPLY,
    "pause 300",
    "out 03 73 b6 b6 6b",
    REPLY,
    "pause 500",
    STREAM_ON,
    REPLY,
    "pause 300",
};

inline const Lines SHUTDOWN = {"clear-halt 03", "clear-halt 82", "pause 100", STOP, REPLY};

// `lines` with no reply read after the given commands (counted from 1 in the order written): their
// writes failed.
inline Lines unanswered(Lines lines, const std::vector<int>& commands) {
  int written = 0;
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if (!line->starts_with("out 03 ")) continue;
    const bool failed = std::find(commands.begin(), commands.end(), ++written) != commands.end();
    if (failed && line + 1 != lines.end() && line[1] == REPLY) line = lines.erase(line + 1) - 1;
  }
  return lines;
}

// What the camera sees of `lines`: the host's pauses left out.
inline Lines on_the_wire(Lines lines) {
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("pause "); });
  return lines;
}

// The bytes of an "out EP b0 b1 ..." line.
inline std::vector<std::uint8_t> packet(const std::string& out_line) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 6; at + 3 <= out_line.size(); at += 3)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(out_line.substr(at + 1, 2), nullptr, 16)));
  return bytes;
}
