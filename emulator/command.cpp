/*
 * Runs a command as a child process, passes this process's SIGINT, SIGTERM and SIGHUP on to it,
 * and turns its wait status into a shell-style exit code. start_command installs the forwarding,
 * forks, and records the child's pid, which the handler reads through signal_command.
 */
#include "command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emulator {
namespace {

// Stays -1 until a fork succeeds, so a forwarded signal before then is sent nowhere.
volatile pid_t child = -1;

void forward(int signal_number) { signal_command(signal_number); }

}  // namespace

pid_t start_command(char** command, std::string& error) {
  struct sigaction forwarding {};
  forwarding.sa_handler = forward;
  sigemptyset(&forwarding.sa_mask);
  forwarding.sa_flags = SA_RESTART;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &forwarding, nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("cannot start the command: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // The command starts with the dispositions a user's shell gives it, whatever this process
    // inherited: a closed output pipe raises SIGPIPE.
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(number, SIG_DFL);
    execvp(command[0], command);
    std::fprintf(stderr, "cannot run %s: %s\n", command[0], std::strerror(errno));
    // _exit skips the atexit handlers and stdio buffers copied from the parent; 127 is what a
    // shell reports for a command it cannot run.
    _exit(127);
  }
  child = pid;
  return pid;
}

void signal_command(int signal_number) {
  if (child > 0) kill(child, signal_number);
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child killed by SIGTERM (15) gives 143, as a shell reports it.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

}  // namespace emulator
