// The lines README.md's troubleshooting lists, each as its example there and the pattern of every line
// of its kind: a line on standard error that matches none is one the user cannot look up.
#pragma once

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

// One kind of error line: its example, kept for readers, and the pattern that listed() actually
// matches against. The example itself is never checked by this code.
struct ListedLine {
  const char* example;  // as README.md writes it, between backquotes
  const char* pattern;  // ECMAScript, the whole line without its newline
};

// clang-format off
inline constexpr ListedLine LISTED_LINES[] = {
    {"tarnwick: cannot open the camera on bus 001 device 004: LIBUSB_ERROR_ACCESS: no permission; ...",
     R"(tarnwick: cannot open the camera on bus \d{3} device \d{3}: LIBUSB_ERROR_\w+(: .+)?)"},
    {"tarnwick: cannot start libusb: LIBUSB_ERROR_...", R"(tarnwick: cannot start libusb: LIBUSB_ERROR_\w+)"},
    {"tarnwick: cannot list the USB devices: LIBUSB_ERROR_...",
     R"(tarnwick: cannot list the USB devices: LIBUSB_ERROR_\w+)"},
    {"tarnwick: cannot claim interface 0 of the camera: LIBUSB_ERROR_BUSY: another program is using the "
     "camera; close it, then run again",
     R"(tarnwick: cannot claim interface 0 of the camera: LIBUSB_ERROR_\w+(: another program is using the camera; close it, then run again)?)"},
    {"tarnwick: cannot select configuration 1 of the camera: LIBUSB_ERROR_...",
     R"(tarnwick: cannot select configuration 1 of the camera: LIBUSB_ERROR_\w+)"},
    {"tarnwick: camera start-up command 0x6BB6B66B: the write failed: LIBUSB_ERROR_TIMEOUT",
     R"(tarnwick: camera start-up command 0x6BB6B6[0-9A-F]{2}: the (write|reply read) failed: LIBUSB_ERROR_\w+)"},
    {"tarnwick: no frame came from the camera in 600 passes; the last read failed: LIBUSB_ERROR_TIMEOUT",
     R"(tarnwick: no frame came from the camera in 600 passes(; the last read failed: LIBUSB_ERROR_\w+|: data came, but no valid frame|: every read came back empty))"},
    {"tarnwick: the camera has stopped answering: trying up to 590 more passes, up to 20 minutes; Ctrl-C "
     "ends the run and stops the camera",
     R"(tarnwick: the camera has stopped answering: trying up to \d+ more passes, up to \d+ minutes(; (Ctrl-C|SIGTERM) ends the run and stops the camera)?)"},
    {"tarnwick: the camera stopped answering after frame 11: 12 frames saved; the last read failed: "
     "LIBUSB_ERROR_TIMEOUT",
     R"(tarnwick: the camera stopped answering after frame \d+: \d+ frames? saved; the last read failed: LIBUSB_ERROR_\w+)"},
    {"tarnwick: the camera kept answering but sent only 12 distinct frames in 600 passes",
     R"(tarnwick: the camera kept answering but sent only \d+ distinct frames? in 600 passes)"},
    {"tarnwick: the camera was disconnected: 12 frames saved", R"(tarnwick: the camera was disconnected: \d+ frames? saved)"},
    {"tarnwick: camera shutdown command 0x6BB6B674: the write failed: LIBUSB_ERROR_...",
     R"(tarnwick: camera shutdown command 0x6BB6B674: the (write|reply read) failed: LIBUSB_ERROR_\w+)"},
    {"tarnwick: cannot write /var/tmp/tarnwick-1000/thermal_004.bmp: No space left on device",
     R"(tarnwick: cannot write \S+/thermal_\d{3}\.bmp: .+)"},
    {"tarnwick: /var/tmp/tarnwick-1000 is not safe to write to: it belongs to user 1001",
     R"(tarnwick: \S+ is not safe to write to: (it belongs to user \d+|it is a symbolic link|every user can write to it))"},
    {"tarnwick: cannot create FOLDER: ...", R"(tarnwick: cannot create \S+: .+)"},
    {"tarnwick: cannot open FOLDER: ...", R"(tarnwick: cannot open \S+: .+)"},
    {"tarnwick: cannot write the report: No space left on device", R"(tarnwick: cannot write the report: .+)"},
    {"tarnwick: capture interrupted: 12 frames saved", R"(tarnwick: capture interrupted: \d+ frames? saved)"},
};
// clang-format on

inline bool listed(const std::string& line) {
  // Compiled once, on the first call, in the order of LISTED_LINES. A pattern that does not
  // compile throws std::regex_error from that first call, not at program start.
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> compiled;
    // std::regex defaults to ECMAScript syntax, the dialect the patterns are written in.
    for (const ListedLine& l : LISTED_LINES) compiled.emplace_back(l.pattern);
    return compiled;
  }();
  // regex_match must cover the whole string. So a line still carrying its newline, or any trailing
  // text, matches nothing. An empty line also matches nothing, since every pattern begins with
  // literal text. any_of stops at the first pattern that fits. For example, a line ending in
  // "capture interrupted: 1 frame saved" is listed, because the pattern's "frames?" accepts the
  // singular; one ending in "1 frame saved." is not.
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::regex& pattern) { return std::regex_match(line, pattern); });
}
