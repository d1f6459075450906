/*
 * Starts the camera emulator in a fresh per-run folder, with the tool or a given command after
 * "--", and gathers what the run left into an EmulatedRun. The public entry points are thin
 * wrappers over one runner. That runner can send standard output into a pipe read for a set number
 * of lines, watch standard error and send SIGINT once a text appears, or close given streams
 * before exec. After the child exits, it reads back the status, the output (from pipes or saved
 * files), the trace with its testbed line, and the dump.
 */
#include "emulated_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "expected_run.h"
#include "helpers/frames_saved.h"
#include "helpers/reference_picture.h"
#include "helpers/temp_dir.h"

namespace fs = std::filesystem;

namespace {

EmulatedRun run_with(const std::string& name, const std::vector<std::string>& options,
                     std::optional<std::size_t> pipe_lines, const std::vector<std::string>& command,
                     const std::string& interrupt_when_said, const std::vector<int>& closed = {}) {
  EmulatedRun run;
  run.dir = fs::path(E2E_ROOT) / name;
  // Clearing the folder first keeps files from an earlier run of the same name from being read
  // back as this run's.
  fs::remove_all(run.dir);
  fs::create_directories(run.dir);
  run.pictures = run.dir / "pictures";  // where tarnwick-e2e puts them, relative to its folder

  std::vector<std::string> args = {CAMERA_EMULATOR, "--trace", (run.dir / "trace.txt").string(), "--dump",
                                   (run.dir / "dump").string()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  if (command.empty()) {
    args.push_back(TARNWICK_TOOL);
  } else {
    args.insert(args.end(), command.begin(), command.end());
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int report[2] = {-1, -1};
  // If a pipe cannot be made, the run comes back unfilled, with the status still -1 from
  // RunResult.
  if (pipe_lines && pipe(report) != 0) return run;
  const bool watching = !interrupt_when_said.empty();
  int errors[2] = {-1, -1};
  if (watching && pipe(errors) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    // These exit codes reach run.status as they are: 126 means the folder could not be entered,
    // and 127 means the emulator could not be started.
    if (chdir(run.dir.c_str()) != 0) _exit(126);
    const int out = pipe_lines ? report[1] : open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = watching ? errors[1] : open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    if (pipe_lines) close(report[0]);
    if (watching) close(errors[0]);
    // These streams are closed after the redirects, so a stream listed here is shut even when it
    // was just pointed at a pipe or file.
    for (const int stream : closed) close(stream);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (watching) {
    close(errors[1]);
    bool sent = false;
    char c = 0;
    // Reading one byte at a time lets SIGINT go out as soon as the awaited text is complete.
    // Reading then goes on to end of file, and the signal is sent only once.
    while (read(errors[0], &c, 1) == 1) {
      run.err += c;
      if (!sent && run.err.find(interrupt_when_said) != std::string::npos) {
        kill(child, SIGINT);
        sent = true;
      }
    }
    close(errors[0]);
  }
  if (pipe_lines) {  // a reader such as "head -3": takes its lines, then closes the pipe
    close(report[1]);
    std::size_t lines = 0;
    char c = 0;
    // Once the reader closes its end, a later write to standard output by the child fails with
    // EPIPE or raises SIGPIPE, as it would after "head".
    while (lines < *pipe_lines && read(report[0], &c, 1) == 1) {
      run.out += c;
      if (c == '\n') ++lines;
    }
    close(report[0]);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A run ended by a signal gets 128 plus its number, as a shell reports it; Ctrl-C gives 130.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto open_for_the_run = [&closed](int stream) {
    return std::find(closed.begin(), closed.end(), stream) == closed.end();
  };
  // For a stream closed in the child, the file was made but never written, so out or err stays
  // empty.
  if (!pipe_lines && open_for_the_run(1)) run.out = read_text(run.dir / "stdout.txt");
  if (!watching && open_for_the_run(2)) run.err = read_text(run.dir / "stderr.txt");

  std::ifstream trace(run.dir / "trace.txt");
  std::string line;
  while (std::getline(trace, line)) {
    // The ten characters of "# testbed " are cut off. Every other comment line stays out of the
    // trace.
    if (line.rfind("# testbed ", 0) == 0) run.testbed = line.substr(10);
    if (!line.empty() && line[0] != '#') run.trace.push_back(line);
  }
  run.dump = read_dump(run.dir / "dump");
  return run;
}

}  // namespace

EmulatedRun run_emulated(const std::string& name, const std::vector<std::string>& options,
                         std::optional<std::size_t> pipe_lines, const std::vector<std::string>& command) {
  return run_with(name, options, pipe_lines, command, "");
}

EmulatedRun run_emulated_until_said(const std::string& name, const std::vector<std::string>& options,
                                    const std::string& text) {
  return run_with(name, options, std::nullopt, {}, text);
}

EmulatedRun run_emulated_without(const std::string& name, const std::vector<int>& closed,
                                 const std::vector<std::string>& options) {
  return run_with(name, options, std::nullopt, {}, "", closed);
}

EmulatedRun run_in_shell(const char* name, const std::vector<std::string>& options,
                         const std::string& script) {
  // "--fps 0" makes the camera send as fast as it is read. The tool's path becomes "$0" of the
  // script.
  std::vector<std::string> camera = {"--fps", "0"};
  camera.insert(camera.end(), options.begin(), options.end());
  return run_emulated(name, camera, std::nullopt, {"/bin/sh", "-c", script, TARNWICK_TOOL});
}

std::string without_silence_notice(const std::string& err) {
  std::string rest;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("tarnwick: the camera has stopped answering: ")) rest += line + "\n";
  return rest;
}

void expect_shutdown_last(const EmulatedRun& run) {
  const std::vector<std::string> shutdown = shutdown_trace();
  ASSERT_GE(run.trace.size(), shutdown.size());
  // Only the last lines of the trace are compared, as many as the shutdown has, so any traffic
  // before them is ignored.
  EXPECT_EQ(std::vector<std::string>(run.trace.end() - static_cast<std::ptrdiff_t>(shutdown.size()),
                                     run.trace.end()),
            shutdown);
}

void expect_hang_told_then_stopped(const EmulatedRun& run, std::size_t frames) {
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_TRUE(run.err.starts_with("tarnwick: the camera has stopped answering: trying up to ")) << run.err;
  // Everything after the notice's end must be the interrupt line alone.
  EXPECT_EQ(run.err.substr(run.err.find(HANG_NOTICE_END) + HANG_NOTICE_END.size()),
            "tarnwick: capture interrupted: " + frames_saved(frames) + "\n");
  expect_frames_as_sent(run, frames);
  expect_shutdown_last(run);
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}
