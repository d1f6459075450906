// The emulator's own behaviour through whole runs under it: its own failures and statuses, the
// records on a full disk, the requests it refuses, the frame clock, the command's job control and
// files, and what it answers a device redirector. The tool's behaviour is e2e/'s.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/emulated_run.h"
#include "e2e/expected_run.h"
#include "helpers/case_name.h"

namespace {

namespace fs = std::filesystem;

// The emulator's own failures have the statuses env and timeout use, apart from any the command
// gives: a script can tell them from the tool's.
struct EmulatorStatusCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> command;
  int status;
  std::string err_start;
  bool recorded = true;     // the run's trace made: false for a failure before the camera is there
  std::string tmpdir = "";  // TMPDIR for the run, under its folder; "": as the tests have it
};

class EmulatorStatus : public testing::TestWithParam<EmulatorStatusCase> {};

TEST_P(EmulatorStatus, OwnFailuresApartFromTheCommands) {
  const EmulatorStatusCase& c = GetParam();
  const fs::path folders = fs::path(E2E_ROOT) / (std::string(c.name) + "_folders");
  fs::remove_all(folders);
  fs::create_directories(folders);
  std::ofstream(folders / "a_file") << "not a folder\n";
  ASSERT_EQ(mkfifo((folders / "fifo").c_str(), 0600), 0);
  const auto placed = [&folders](std::string text) {
    if (const auto at = text.find("FOLDERS"); at != std::string::npos) text.replace(at, 7, folders.string());
    return text;
  };
  std::vector<std::string> options;
  for (const std::string& option : c.options) options.push_back(placed(option));
  const char* before = std::getenv("TMPDIR");
  const std::string kept = before != nullptr ? before : "";
  if (!c.tmpdir.empty()) setenv("TMPDIR", (folders / c.tmpdir).c_str(), 1);
  const EmulatedRun run = run_emulated(c.name, options, std::nullopt, c.command);
  if (before != nullptr) setenv("TMPDIR", kept.c_str(), 1);
  if (before == nullptr) unsetenv("TMPDIR");
  EXPECT_EQ(run.status, c.status);
  EXPECT_TRUE(run.err.starts_with(placed(c.err_start))) << run.err;
  EXPECT_FALSE(fs::exists(run.dir / "command_ran"));
  EXPECT_EQ(fs::exists(run.dir / "trace.txt"), c.recorded);
}

const std::vector<std::string> TOUCH = {"/bin/sh", "-c", "touch command_ran"};

INSTANTIATE_TEST_SUITE_P(
    Failures, EmulatorStatus,
    testing::Values(
        // Before the command runs: it does not.
        EmulatorStatusCase{"unwritable_trace",
                           {"--trace", "/nonexistent/trace.txt"},
                           TOUCH,
                           125,
                           "tarnwick-emulator: cannot write the trace /nonexistent/trace.txt: " +
                               std::string(std::strerror(ENOENT)) + "\n",
                           false},
        EmulatorStatusCase{"wrong_option",
                           {"--no-such-option"},
                           TOUCH,
                           125,
                           "tarnwick-emulator: unknown option: --no-such-option\n",
                           false},
        // umockdev's folder for the camera cannot be made: said before any record is.
        EmulatorStatusCase{"temporary_folder_missing",
                           {},
                           TOUCH,
                           125,
                           "tarnwick-emulator: cannot make the camera's folder in FOLDERS/none: " +
                               std::string(std::strerror(ENOENT)) + "\n",
                           false,
                           "none"},
        EmulatorStatusCase{"temporary_folder_a_file",
                           {},
                           TOUCH,
                           125,
                           "tarnwick-emulator: cannot make the camera's folder in FOLDERS/a_file: " +
                               std::string(std::strerror(ENOTDIR)) + "\n",
                           false,
                           "a_file"},
        // A fifo that nobody reads, which an open would wait on for a reader.
        EmulatorStatusCase{"trace_a_fifo_nobody_reads",
                           {"--trace", "FOLDERS/fifo"},
                           TOUCH,
                           125,
                           "tarnwick-emulator: cannot write the trace FOLDERS/fifo: " +
                               std::string(std::strerror(ENXIO)) + "\n",
                           false},
        EmulatorStatusCase{"command_not_runnable",
                           {},
                           {"/"},
                           126,
                           "tarnwick-emulator: cannot run /: " + std::string(std::strerror(EACCES)) + "\n"},
        EmulatorStatusCase{"command_not_found",
                           {},
                           {"no-such-command-here"},
                           127,
                           "tarnwick-emulator: cannot run no-such-command-here: " +
                               std::string(std::strerror(ENOENT)) + "\n"},
        EmulatorStatusCase{"commands_own_status", {}, {"/bin/sh", "-c", "exit 126"}, 126, ""}),
    CaseName{});

// A trace or dump that the disk could not take whole (here /dev/full) is the emulator's own failure,
// said after the command has run: a record cut short would pass for the whole run.
struct FullRecordCase {
  const char* name;
  const char* option;
  const char* argument;  // under the run's record folder
  const char* full;      // the file there that is /dev/full
};

class RecordOnAFullDisk : public testing::TestWithParam<FullRecordCase> {};

TEST_P(RecordOnAFullDisk, IsTheEmulatorsOwnFailure) {
  const FullRecordCase& c = GetParam();
  const fs::path record = fs::path(E2E_ROOT) / (std::string(c.name) + "_record");
  fs::remove_all(record);
  fs::create_directories(record);
  fs::create_symlink("/dev/full", record / c.full);
  const fs::path argument = *c.argument != '\0' ? record / c.argument : record;
  const EmulatedRun run = run_emulated(c.name, {"--fps", "0", c.option, argument.string()});
  EXPECT_EQ(run.status, 125);
  const std::string what = std::string(c.option) == "--trace" ? "trace " : "dump ";
  EXPECT_EQ(run.err, "tarnwick-emulator: cannot write the " + what + (record / c.full).string() + ": " +
                         std::strerror(ENOSPC) + "\n");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 61) << run.out;  // the tool's run was whole
}

INSTANTIATE_TEST_SUITE_P(Records, RecordOnAFullDisk,
                         testing::Values(FullRecordCase{"trace_on_a_full_disk", "--trace", "trace.txt",
                                                        "trace.txt"},
                                         FullRecordCase{"dump_on_a_full_disk", "--dump", "", "index.tsv"}),
                         CaseName{});

TEST(Emulator, RequestsItCannotReadAreRefused) {
  const EmulatedRun run =
      run_in_shell("bad_pointers", {}, std::string(BAD_POINTERS) + R"sh( >requests.txt; exec "$0")sh");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string efault = std::strerror(EFAULT);
  EXPECT_EQ(read_text(run.dir / "requests.txt"),
            "capabilities: " + efault + "\nconfiguration: " + efault + "\nclaim: " + efault +
                "\nclear-halt: " + efault + "\nsubmit: " + efault + "\nsubmit a command: 0\nreap: " + efault +
                "\nreap again: " + std::strerror(EAGAIN) + "\n");
  expect_frames_as_sent(run, 60);
}

// Stopped and started again, the camera paces its frames from the new start: the next run's first
// header comes at once, never after libusb's 2 s timeout.
TEST(Emulator, FrameClockStartsAgainWithEachRun) {
  const EmulatedRun run = run_in_shell("two_runs", {"--fps", "25"}, R"sh(
    "$0" >first.txt 2>&1 || exit
    exec "$0")sh");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(count_lines(run.trace, "discard 81"), 0u);
  EXPECT_EQ(count_lines(run.trace, "claim 0"), 2u);
}

// From a terminal, the command is its foreground job, as under a shell: it reads the terminal and
// writes to it with tostop set, and the terminal is the caller's again after it.
TEST(Emulator, CommandIsTheTerminalsForegroundJob) {
  const fs::path dir = fs::path(E2E_ROOT) / "terminal";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string inner = std::string(CAMERA_EMULATOR) + " --fps 0 -- sh -c 'read a; echo got \\$a; " +
                            TARNWICK_TOOL + " | tail -n 1'; read b; echo then \\$b";
  const std::string command = "cd " + dir.string() +
                              " && printf 'one\\ntwo\\n' | timeout 120 script -qec \"stty tostop; " + inner +
                              "\" /dev/null >out.txt 2>&1; echo $? >status.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_text(dir / "status.txt"), "0\n");
  const std::string out = read_text(dir / "out.txt");
  EXPECT_NE(out.find("got one"), std::string::npos) << out;
  EXPECT_NE(out.find("frame 59 "), std::string::npos) << out;
  EXPECT_NE(out.find("then two"), std::string::npos) << out;
}

// An interactive shell on a pseudo-terminal, driven as a user would type.
class TypedShell {
 public:
  explicit TypedShell(const fs::path& dir) {
    pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("PS1", "$ ", 1);
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", nullptr);
      _exit(127);
    }
  }
  ~TypedShell() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
  }
  TypedShell(const TypedShell&) = delete;
  TypedShell& operator=(const TypedShell&) = delete;

  bool started() const { return pid_ > 0 && terminal_ >= 0; }
  void type(const std::string& keys) {
    ASSERT_EQ(write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Whether `text` came on the terminal within `seconds`; what came is kept in seen().
  bool shows(const std::string& text, int seconds) {
    for (int waited = 0; waited < seconds * 20; ++waited) {
      if (seen_.find(text) != std::string::npos) return true;
      pollfd ready{terminal_, POLLIN, 0};
      if (poll(&ready, 1, 50) == 1) {
        char chunk[512];
        const ssize_t got = read(terminal_, chunk, sizeof chunk);
        if (got > 0) seen_.append(chunk, static_cast<std::size_t>(got));
      }
    }
    return seen_.find(text) != std::string::npos;
  }
  const std::string& seen() const { return seen_; }

 private:
  int terminal_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

// Ctrl-Z, then bg, as with any job: the shell has its terminal back and the capture goes on in the
// background to its end; fg then brings it back.
TEST(Emulator, StoppedCommandGoesOnInTheBackgroundOrTheForeground) {
  const fs::path dir = fs::path(E2E_ROOT) / "job_control";
  fs::remove_all(dir);
  fs::create_directories(dir);
  TypedShell shell(dir);
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.shows("$ ", 10)) << shell.seen();
  shell.type(std::string(CAMERA_EMULATOR) + " --fps 10 -- " + TARNWICK_TOOL + " >out.txt 2>err.txt\n");
  for (int waited = 0; waited < 200 && read_text(dir / "out.txt").find("frame 2 ") == std::string::npos;
       ++waited)
    usleep(50000);
  shell.type("\x1a");
  ASSERT_TRUE(shell.shows("Stopped", 10)) << shell.seen();
  shell.type("bg\n");
  ASSERT_TRUE(shell.shows(" &\r\n", 10)) << shell.seen();
  usleep(500000);  // time for a command that took the terminal to have taken it
  // Worked out by the shell, so that the typed line itself does not pass for its output.
  shell.type("echo alive-$((6 * 7))\n");
  EXPECT_TRUE(shell.shows("alive-42", 10)) << shell.seen();
  shell.type("fg\n");
  shell.type("echo ended-$?\n");
  EXPECT_TRUE(shell.shows("ended-0", 60)) << shell.seen();
  const std::string out = read_text(dir / "out.txt");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 61) << out;
  EXPECT_EQ(read_text(dir / "err.txt"), "");
}

// The shell ends while the tool it started in the background is still stopping the camera: the
// camera stays until the tool has gone, and its shutdown is traced whole.
TEST(Emulator, CameraStaysUntilTheCommandsLastProcessEnds) {
  const EmulatedRun run = run_in_shell("background_tool", {"--fps", "25"}, R"sh(
    : >tool.txt
    "$0" >tool.txt 2>tool-err.txt & tool=$!
    until grep -q '^frame 3 ' tool.txt || ! kill -0 $tool 2>/dev/null; do sleep 0.05; done
    kill -TERM $tool)sh");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string err = read_text(run.dir / "tool-err.txt");
  EXPECT_TRUE(err.starts_with("tarnwick: capture interrupted: ")) << err;
  EXPECT_EQ(err.find("libumockdev"), std::string::npos) << err;
  expect_shutdown_last(run);
}

// The command's shell ends at once, and the tool it started left the process group first (setsid):
// the camera stays for the tool's whole run, and the emulator ends with it.
TEST(Emulator, CameraStaysForAProcessThatLeftTheGroup) {
  const EmulatedRun run = run_in_shell("left_the_group", {}, R"sh(
    setsid sh -c 'sleep 0.3; exec "$0" >tool.txt 2>&1' "$0" &)sh");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string tool = read_text(run.dir / "tool.txt");
  EXPECT_EQ(std::count(tool.begin(), tool.end(), '\n'), 61) << tool;
  expect_shutdown_last(run);
}

// Streams the emulator was started without stay closed for the command, however many: none of them
// is a socket of umockdev's preload.
TEST(Emulator, ClosedStreamsStayClosedForTheCommand) {
  const fs::path dir = fs::path(E2E_ROOT) / "closed_streams";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string command =
      "cd '" + dir.string() + "' && '" + CAMERA_EMULATOR +
      "' -- sh -c 'for fd in 0 1; do [ -e /proc/$$/fd/$fd ] && echo \"$fd open\" >&2; "
      "done; :' <&- >&- 2>err.txt; echo $? >status.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_text(dir / "status.txt"), "0\n");
  EXPECT_EQ(read_text(dir / "err.txt"), "");
}

// Help that cannot be written is a failure, as any output that is lost.
TEST(Emulator, HelpThatCannotBeWrittenIsAFailure) {
  const fs::path dir = fs::path(E2E_ROOT) / "help_on_a_full_disk";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string command = "cd '" + dir.string() + "' && '" + CAMERA_EMULATOR +
                              "' --help >/dev/full 2>err.txt; echo $? >status.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_text(dir / "status.txt"), "125\n");
  EXPECT_EQ(read_text(dir / "err.txt"),
            "tarnwick-emulator: cannot write the help: " + std::string(std::strerror(ENOSPC)) + "\n");
}

// A dump folder used again holds this run's packets alone, and whatever else was there.
TEST(Emulator, DumpFolderUsedAgainHoldsThisRunsPackets) {
  const fs::path dump = fs::path(E2E_ROOT) / "dump_used_again";
  fs::remove_all(dump);
  fs::create_directories(dump);
  std::ofstream(dump / "packet_9999.bin") << "an earlier run's\n";
  std::ofstream(dump / "notes.txt") << "the user's own\n";
  const EmulatedRun run = run_emulated("dump_used_again_run", {"--fps", "0", "--dump", dump.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(dump / "packet_9999.bin"));
  EXPECT_TRUE(fs::exists(dump / "notes.txt"));
  const std::string index = read_text(dump / "index.tsv");
  std::size_t payloads = 0;
  for (std::size_t at = index.find("\tpayload\t"); at != std::string::npos;
       at = index.find("\tpayload\t", at + 1))
    ++payloads;
  std::size_t packets = 0;
  for (const auto& entry : fs::directory_iterator(dump))
    if (entry.path().filename().string().starts_with("packet_")) ++packets;
  EXPECT_GE(payloads, 60u);
  EXPECT_EQ(packets, payloads);
}

// A stop in the first milliseconds, while the camera is being set up, ends the run as any stop does:
// the emulator ends by it before it has made anything, or the command gets it. It is never lost, and
// no camera folder is left in the temporary folder. SIGTERM from the start; SIGINT, ignored as in a
// script's background job, once the emulator has made its camera's folder.
struct EarlyStop {
  int signal_number;
  int after_ms;
};

int run_stopped_early(const fs::path& dir, EarlyStop stop) {
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  const fs::path trace = dir / "trace.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    if (stop.signal_number == SIGINT) signal(SIGINT, SIG_IGN);
    const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    execl(CAMERA_EMULATOR, CAMERA_EMULATOR, "--trace", trace.c_str(), "--", TARNWICK_TOOL, nullptr);
    _exit(127);
  }
  if (stop.signal_number == SIGINT) {
    for (int waited = 0; waited < 10000 && read_text(trace).find("# testbed ") == std::string::npos; ++waited)
      usleep(500);
  }
  usleep(static_cast<useconds_t>(stop.after_ms) * 1000);
  kill(pid, stop.signal_number);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Emulator, StopInTheFirstMillisecondsEndsTheRunAndLeavesNothing) {
  const fs::path dir = fs::path(E2E_ROOT) / "early_stop";
  for (const EarlyStop stop :
       {EarlyStop{SIGTERM, 0}, EarlyStop{SIGTERM, 2}, EarlyStop{SIGTERM, 5}, EarlyStop{SIGTERM, 10},
        EarlyStop{SIGTERM, 20}, EarlyStop{SIGTERM, 40}, EarlyStop{SIGTERM, 80}, EarlyStop{SIGINT, 0},
        EarlyStop{SIGINT, 1}, EarlyStop{SIGINT, 3}, EarlyStop{SIGINT, 10}, EarlyStop{SIGINT, 30}}) {
    SCOPED_TRACE(std::string(strsignal(stop.signal_number)) + " after " + std::to_string(stop.after_ms) +
                 " ms");
    const int status = run_stopped_early(dir, stop);
    // 130: the tool's own end on a stop; 128 + N: ended by the signal, the emulator or the tool.
    EXPECT_TRUE(status == 130 || status == 128 + stop.signal_number) << status << "\n"
                                                                     << read_text(dir / "out.txt");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }
}

// A command that ends with the camera's node open many times over: umockdev drops those clients on
// its own thread just as the emulator ends, and the emulator says nothing about them. The race is
// narrow (a couple of runs in a hundred lost it), hence the runs.
TEST(Emulator, NodesOpenAtTheEndAreDroppedInSilence) {
  std::string opens = "exec";
  for (int fd = 3; fd <= 9; ++fd) opens += " " + std::to_string(fd) + "</dev/bus/usb/001/002";
  for (int i = 0; i < 100; ++i) {
    const EmulatedRun run = run_in_shell("open_at_the_end", {}, opens);
    ASSERT_EQ(run.status, 0) << "run " << i << ": " << run.err;
    ASSERT_EQ(run.err, "") << "run " << i;
  }
}

// None of the emulator's own files is open in the command: not its trace, its dump, or the camera's
// device node.
TEST(Emulator, CommandGetsNoneOfTheEmulatorsFiles) {
  const EmulatedRun run = run_in_shell("open_files", {}, R"sh(
    for f in /proc/$$/fd/*; do readlink "$f" || :; done >files.txt)sh");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string files = read_text(run.dir / "files.txt");
  ASSERT_NE(files, "");
  for (const std::string& own : {(run.dir / "trace.txt").string(), (run.dir / "dump").string(), run.testbed})
    EXPECT_EQ(files.find(own), std::string::npos) << own << " in:\n" << files;
}

// What a device redirector (usbredirect) and a guest's kernel ask of the camera besides a capture,
// answered as the kernel and a real device answer them: no driver bound to detach or attach, one
// alternate setting, the standard requests on endpoint 0, a stall for the rest. Through the real
// libusb, whose own mapping of the kernel's answers shows.
TEST(Emulator, AnswersADeviceRedirectorsRequests) {
  const EmulatedRun run = run_emulated("redirector_requests", {}, std::nullopt, {USB_REQUESTS});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {
      "kernel driver active: 0",
      "detach kernel driver: LIBUSB_ERROR_NOT_FOUND",
      "attach kernel driver: LIBUSB_ERROR_NOT_FOUND",
      "claim interface 0: 0",
      "alternate setting 0: 0",
      "alternate setting 1: LIBUSB_ERROR_NOT_FOUND",
      "device descriptor: 18 12 01 00 02 00 00 00 40 3c 83 01 00 00 01 00 00 00 01",
      "configuration head: 9 09 02 27 00 01 01 00 80 fa",
      "languages: 4 04 03 09 04",
      "string 1: LIBUSB_ERROR_PIPE",
      "device qualifier: 10 0a 06 00 02 00 00 00 40 01 00",
      "status: 2 00 00",
      "configuration: 1 01",
      "set interface 0: 0",
      "clear-halt 81: 0",
      "vendor request: LIBUSB_ERROR_PIPE",
      "reset: 0",
      "release interface 0: 0"};
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(count_lines(run.trace, "driver: detach"), 2u);  // the second by libusb, after the reset
  EXPECT_EQ(count_lines(run.trace, "reset"), 1u);
}

// A read split into URBs that meets a short transfer: as the kernel has it, the first URB comes back
// short and fails (EREMOTEIO), the continuation submitted after it is refused, and libusb returns
// what came. The next read starts a new transfer and takes a payload in three URBs.
TEST(Emulator, SplitReadEndsAtAShortUrb) {
  const EmulatedRun run = run_emulated("split_short_urb", {"--no-scatter-gather", "--fps", "0"}, std::nullopt,
                                       {USB_REQUESTS, "frame-reads"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"claim interface 0: 0", "stream: 8", "reply: 4", "header: 32",
                                             "payload: 38456", "release interface 0: 0"}));
  const std::vector<std::string> reads = {"in 81 16384", "in 81 refused", "in 81 16384", "in 81 16384",
                                          "in 81 7232"};
  std::vector<std::string> frame_lines;
  for (const std::string& line : run.trace)
    if (line.starts_with("in 81")) frame_lines.push_back(line);
  EXPECT_EQ(frame_lines, reads);
}

}  // namespace
