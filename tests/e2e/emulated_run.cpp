#include "emulated_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "reference_picture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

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

}  // namespace

EmulatedRun run_emulated(const std::string& name, const std::vector<std::string>& options,
                         std::optional<std::size_t> pipe_lines) {
  EmulatedRun run;
  run.dir = fs::path(E2E_ROOT) / name;
  fs::remove_all(run.dir);
  fs::create_directories(run.dir);
  // A build without a folder of its own writes into the user's folder in /tmp.
  const fs::path configured = TARNWICK_OUTPUT_DIR;
  run.pictures = configured.empty()         ? fs::path("/tmp/tarnwick-" + std::to_string(geteuid()))
                 : configured.is_absolute() ? configured
                                            : run.dir / configured;
  if (!configured.empty()) {
    fs::remove_all(run.pictures);
  } else if (fs::is_directory(run.pictures)) {  // the user's own folder: only the pictures go
    for (const auto& entry : fs::directory_iterator(run.pictures))
      if (entry.path().filename().string().starts_with("thermal_")) fs::remove(entry.path());
  }

  std::vector<std::string> args = {CAMERA_EMULATOR, "--trace", (run.dir / "trace.txt").string(), "--dump",
                                   (run.dir / "dump").string()};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--", TARNWICK_TOOL});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int report[2] = {-1, -1};
  if (pipe_lines && pipe(report) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(run.dir.c_str()) != 0) _exit(126);
    const int out = pipe_lines ? report[1] : open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (pipe_lines) close(report[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pipe_lines) {  // a reader such as "head -3": takes its lines, then closes the pipe
    close(report[1]);
    std::size_t lines = 0;
    char c = 0;
    while (lines < *pipe_lines && read(report[0], &c, 1) == 1) {
      run.out += c;
      if (c == '\n') ++lines;
    }
    close(report[0]);
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!pipe_lines) run.out = read_text(run.dir / "stdout.txt");
  run.err = read_text(run.dir / "stderr.txt");

  std::ifstream trace(run.dir / "trace.txt");
  std::string line;
  while (std::getline(trace, line)) {
    if (line.rfind("# testbed ", 0) == 0) run.testbed = line.substr(10);
    if (!line.empty() && line[0] != '#') run.trace.push_back(line);
  }
  run.dump = read_dump(run.dir / "dump");
  return run;
}

std::vector<ExpectedFrame> expected_frames(const std::vector<DumpRow>& dump) {
  // The tool's payload buffer: cleared once, then every payload read writes what it received into
  // it, whether or not the tool takes the frame.
  std::vector<unsigned char> buffer(40000, 0);
  std::vector<ExpectedFrame> frames;
  std::uint32_t last_counter = 0xFFFFFFFF;
  bool payload_wanted = false;
  unsigned counter = 0, type = 0;
  for (const DumpRow& row : dump) {
    if (row.read_length == 64) {
      payload_wanted = false;
      const bool valid = row.kind != "payload" && row.kind != "bad-header" && row.delivered >= 28 &&
                         row.length <= 64 && row.counter != last_counter;
      if (!valid) continue;
      last_counter = row.counter;
      counter = row.counter;
      type = row.type;
      payload_wanted = true;
      continue;
    }
    std::copy(row.bytes.begin(), row.bytes.end(), buffer.begin());
    // A payload fits the 40,000-byte buffer and fills at least the 160 x 120 words of the window.
    const bool taken = payload_wanted && row.kind == "payload" && row.length <= buffer.size() &&
                       row.delivered >= 160 * 120 * 2;
    payload_wanted = false;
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

std::vector<std::string> shutdown_trace() {
  return {"clear-halt 03", "clear-halt 82", "out 03 74 b6 b6 6b", "in 82 4096", "release 0"};
}

std::vector<std::string> expected_trace(const std::vector<DumpRow>& dump) {
  // The camera has one configuration: it refuses the second, as a real device does.
  std::vector<std::string> trace = {"open", "configuration 2 refused", "configuration 1", "claim 0"};
  for (const char* command : {"6b b6 b6 6b", "6c b6 b6 6b", "6f b6 b6 6b", "72 b6 b6 6b 00 00 00 00",
                              "72 b6 b6 6b 00 00 00 00", "73 b6 b6 6b", "72 b6 b6 6b 01 00 00 00"}) {
    trace.push_back(std::string("out 03 ") + command);
    trace.push_back("in 82 4096");
  }
  for (const DumpRow& row : dump) trace.push_back("in 81 " + std::to_string(row.read_length));
  const auto shutdown = shutdown_trace();
  trace.insert(trace.end(), shutdown.begin(), shutdown.end());
  return trace;
}
