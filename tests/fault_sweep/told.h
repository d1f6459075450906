// What the tool says when a call fails, by the kind of call: the line it prints (one of
// listed_lines.h's kinds), or why it prints none. The sweeps name each call they fail by its kind
// here, and after each run check that the run said what the table gives and nothing it does not.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fake_usb/fake_usb.h"

struct ToldRow {
  const char* kind;
  // The line's start, with {error}, {folder}, {command} and {picture} filled in; nullptr: quiet.
  const char* line;
  // Why nothing is said: for a quiet kind, or for the errors in `quiet_errors`.
  const char* quiet_because;
  // Errors of a kind with a line after which nothing is said: the call got over them (retried, or
  // done another way), or they say all there is (a reader gone).
  std::vector<std::string> quiet_errors = {};
};

extern const std::vector<ToldRow> TOLD;

// One failure a sweep's run made: its call's kind and what the tool names its error by.
struct Fault {
  std::string kind;
  std::string error;  // LIBUSB_ERROR_PIPE, strerror's text, or "a short write"
  bool persistent = false;
  bool must_be_said = true;  // false: another fault of the run may have said all there was to say
  std::string command;       // the command kinds: "0x6BB6B66B"
  int picture = -1;          // the picture kinds: the picture's number
  // A persistent fault's later calls, where the table says of them something else than of the
  // first: the shutdown's command after a start-up command, the configuration after the unused one.
  std::vector<Fault> later;
};

// A run's standard output or error, a line each, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// The kinds of the fake USB's calls and of the file-system calls, as a run made them.
Fault usb_fault(const std::vector<fake_usb::Event>& events, std::size_t index);
Fault file_fault(const std::vector<std::string>& calls, std::size_t index);

// Two faults of one run: where one's line can be the other's to say. A camera gone quiets what
// follows, a command phase and a picture are said once, and a configuration refused as busy is left
// to the claim's line when the claim is refused as busy too.
void weigh_pair(Fault& first, Fault& second);

// The rules about what a run said, broken, given the folder it wrote to and its faults: in the
// order made; a fault of `faults` that no call met (the run had ended) is left out by the caller.
std::vector<std::string> untold(const std::string& err, const std::string& folder,
                                const std::vector<Fault>& faults);
