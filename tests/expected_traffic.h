// What the camera and the console should see: the banner that opens every capture, and the camera
// traffic of a start-up and a shutdown in which every transfer succeeds, as stand-in trace lines.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

inline const std::string BANNER = "capturing 60 frames to thermal_XXX.bmp ...\n";

// The start-up when every transfer succeeds: each written command is followed by one reply read.
inline const Lines STARTUP = {
    "configuration 2",
    "configuration 1",
    "claim 0",
    "out 03 6b b6 b6 6b /2000",
    "in 82 4096 /2000",
    "out 03 6c b6 b6 6b /2000",
    "in 82 4096 /2000",
    "out 03 6f b6 b6 6b /2000",
    "in 82 4096 /2000",
    "out 03 72 b6 b6 6b 00 00 00 00 /2000",
    "in 82 4096 /2000",
    "out 03 72 b6 b6 6b 00 00 00 00 /2000",
    "in 82 4096 /2000",
    "pause 300",
    "out 03 73 b6 b6 6b /2000",
    "in 82 4096 /2000",
    "pause 500",
    "out 03 72 b6 b6 6b 01 00 00 00 /2000",
    "in 82 4096 /2000",
    "pause 300",
};

inline const Lines SHUTDOWN = {
    "clear halt 03", "clear halt 82", "pause 100", "out 03 74 b6 b6 6b /2000", "in 82 4096 /2000",
};

// `lines` with no reply read after the given commands (counted from 1 in the order written): their
// writes failed.
inline Lines unanswered(Lines lines, std::initializer_list<int> commands) {
  int written = 0;
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if (!line->starts_with("out 03 ")) continue;
    const bool failed = std::find(commands.begin(), commands.end(), ++written) != commands.end();
    if (failed && line + 1 != lines.end() && line[1].starts_with("in 82 ")) line = lines.erase(line + 1) - 1;
  }
  return lines;
}
