#include "program/command.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "program/options.h"

namespace emulator {
namespace {

static_assert(std::atomic<pid_t>::is_always_lock_free, "a signal handler reads the command's id");
std::atomic<pid_t> child{-1};

void forward(int signal_number) { signal_command(signal_number); }

}  // namespace

pid_t start_command(char** command, bool nohup, std::string& error) {
  struct sigaction forwarding {};
  forwarding.sa_handler = forward;
  sigemptyset(&forwarding.sa_mask);
  forwarding.sa_flags = SA_RESTART;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &forwarding, nullptr);

  // A stop signal that comes before the command's id is known waits until it is, instead of being lost.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, number);
  sigprocmask(SIG_BLOCK, &stops, &before);
  const pid_t pid = fork();
  if (pid == 0) {
    // The command starts with the dispositions a user's shell gives it, whatever this process
    // inherited: a closed output pipe raises SIGPIPE. Its own process group, so that a signal reaches
    // all of it, a shell's children too, as Ctrl-C reaches a terminal's foreground job.
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(number, SIG_DFL);
    if (nohup) signal(SIGHUP, SIG_IGN);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    setpgid(0, 0);
    execvp(command[0], command);
    const int exec_error = errno;
    std::fprintf(stderr, "cannot run %s: %s\n", command[0], std::strerror(exec_error));
    _exit(exec_error == ENOENT ? EXIT_COMMAND_NOT_FOUND : EXIT_COMMAND_NOT_RUN);
  }
  const int fork_error = errno;
  if (pid > 0) {
    setpgid(pid, pid);  // also here: a signal may come before the child has run at all
    child.store(pid);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) error = std::string("cannot start the command: ") + std::strerror(fork_error);
  return pid;
}

void signal_command(int signal_number) {
  const pid_t pid = child.load();
  if (pid > 0) kill(-pid, signal_number);
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

}  // namespace emulator
