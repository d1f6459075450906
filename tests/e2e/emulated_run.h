// Runs the real tarnwick binary against the emulated camera and reads back everything the run left:
// exit status, standard output and error, the camera's USB trace, the frames it sent, the pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "expected_run.h"

struct EmulatedRun : RunResult {
  std::filesystem::path dir;  // the run's working folder
  std::string testbed;        // umockdev's folder for the run
};

// `name` names the run's folder; `options` go to tarnwick-emulator before "-- tarnwick" (or before
// `command`, when given). With `pipe_lines` set, standard output goes into a pipe whose reader takes
// that many lines and leaves.
EmulatedRun run_emulated(const std::string& name, const std::vector<std::string>& options,
                         std::optional<std::size_t> pipe_lines = std::nullopt,
                         const std::vector<std::string>& command = {});

// A run that gets Ctrl-C (SIGINT to tarnwick-emulator, which passes it on as a terminal would) once
// `text` has come on standard error.
EmulatedRun run_emulated_until_said(const std::string& name, const std::vector<std::string>& options,
                                    const std::string& text);

// As run_emulated, with tarnwick-emulator itself started without the standard streams `closed`
// (0, 1 and 2 among them).
EmulatedRun run_emulated_without(const std::string& name, const std::vector<int>& closed,
                                 const std::vector<std::string>& options);

// The tool started by `script` under /bin/sh, where "$0" is the tool; the camera as fast as it is
// read, with `options` besides.
EmulatedRun run_in_shell(const char* name, const std::vector<std::string>& options,
                         const std::string& script);

// `err` without the notice of a camera that has stopped answering. Reads that keep failing for ten
// seconds bring it, whatever failed them: on a loaded machine even the six hundred reads of a camera
// that fails each at once can take that long.
std::string without_silence_notice(const std::string& err);

// The run's trace ends with the usual shutdown and release.
void expect_shutdown_last(const EmulatedRun& run);

// How the tool's notice of a camera that stopped answering ends: a run waits for it before Ctrl-C.
inline const std::string HANG_NOTICE_END =
    " more passes, up to 20 minutes; Ctrl-C ends the run and stops the camera\n";
// A run told of the hang once, then stopped by Ctrl-C with `frames` saved as sent, and the camera
// shut down.
void expect_hang_told_then_stopped(const EmulatedRun& run, std::size_t frames);

// How often `line` is in `lines`.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line);
