#include "program/command.h"

#include <fcntl.h>
#include <linux/prctl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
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

static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");
std::atomic<bool> stop_signalled{false};

// The terminal whose foreground job this program was when it started the command, or -1.
int terminal = -1;

// The signal mask this program was started with, which the command starts with too.
sigset_t original_mask;

void forward(int signal_number) { signal_command(signal_number); }

void note_stop(int) { stop_signalled.store(true); }

int foreground_terminal() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (isatty(fd) && tcgetpgrp(fd) == getpgrp()) return fd;
  return -1;
}

// From a background group, taking or giving the terminal would stop the caller with SIGTTOU.
void give_terminal(pid_t group) {
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &before);
  tcsetpgrp(terminal, group);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The terminal is this program's job's again (fg): the command's, as it was before.
void take_back_foreground(pid_t group) {
  if (tcgetpgrp(terminal) == getpgrp()) give_terminal(group);
}

// Ctrl-Z stopped the command: stopped too, with the terminal back, as a shell's job stops. Continued
// by fg, the command goes on in the foreground; by bg, in the background, the terminal left to the
// shell. A command stopped in the background (it read the terminal) takes nothing from the shell.
void follow_stop(pid_t group) {
  if (tcgetpgrp(terminal) == group) give_terminal(getpgrp());
  raise(SIGTSTP);
  take_back_foreground(group);
  kill(-group, SIGCONT);
}

// fg of this program's job while it ran in the background: the shell gives the terminal to this
// process group alone, and the command's must get it. tcgetpgrp, tcsetpgrp and sigprocmask may be
// called from a handler.
void on_continue(int) {
  const int saved = errno;
  const pid_t group = child.load();
  if (group > 0) take_back_foreground(group);
  errno = saved;
}

}  // namespace

void hold_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, number);
  sigprocmask(SIG_BLOCK, &stops, &original_mask);
  // Caught, not ignored: an ignored signal is dropped even while it is held (a script's background
  // job starts with SIGINT ignored).
  struct sigaction forwarding {};
  forwarding.sa_handler = forward;
  sigemptyset(&forwarding.sa_mask);
  forwarding.sa_flags = SA_RESTART;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &forwarding, nullptr);
}

bool stop_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
         sigismember(&pending, SIGHUP) == 1;
}

void hold_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself; close-on-exec, so that the command finds it closed. Past
    // umockdev's preload, whose open() of anything in /dev also makes a socket, at the next free
    // number, which the command would then get as that stream.
    syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC);
  }
}

pid_t start_command(const char* program, char** command, bool nohup, std::string& error) {
  // Whatever the command leaves running when it ends comes back here, so that the camera stays until
  // the last of it has gone.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  terminal = foreground_terminal();
  if (terminal >= 0) {
    struct sigaction continuing {};
    continuing.sa_handler = on_continue;
    sigemptyset(&continuing.sa_mask);
    continuing.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &continuing, nullptr);
  }

  // The stop signals held since the start wait until the command's id is known, instead of being
  // lost. SIGTTOU: both sides hand the terminal over, and the child is in the background until then.
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The command starts with the dispositions a user's shell gives it, whatever this process
    // inherited: a closed output pipe raises SIGPIPE. Its own process group, so that a signal reaches
    // all of it, a shell's children too, as Ctrl-C reaches a terminal's foreground job.
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(number, SIG_DFL);
    if (nohup) signal(SIGHUP, SIG_IGN);
    setpgid(0, 0);
    if (terminal >= 0) tcsetpgrp(terminal, getpid());
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    execvp(command[0], command);
    const int exec_error = errno;
    std::fprintf(stderr, "%s: cannot run %s: %s\n", program, command[0], std::strerror(exec_error));
    _exit(exec_error == ENOENT ? EXIT_COMMAND_NOT_FOUND : EXIT_COMMAND_NOT_RUN);
  }
  const int fork_error = errno;
  if (pid > 0) {
    // Also here: a signal, or the command's first read of the terminal, may come before the child
    // has run at all.
    setpgid(pid, pid);
    if (terminal >= 0) tcsetpgrp(terminal, pid);
    child.store(pid);
  }
  // A stop that came meanwhile reaches the command now.
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  if (pid < 0) error = std::string("cannot start the command: ") + std::strerror(fork_error);
  return pid;
}

void serve_without_command() {
  struct sigaction stopping {};
  stopping.sa_handler = note_stop;
  sigemptyset(&stopping.sa_mask);
  stopping.sa_flags = SA_RESTART;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &stopping, nullptr);
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
}

void signal_command(int signal_number) {
  const pid_t pid = child.load();
  if (pid > 0) kill(-pid, signal_number);
}

bool command_gone(bool block, int& status) {
  const pid_t group = child.load();
  if (group < 0) {
    while (block && !stop_signalled.load()) usleep(50000);
    status = 0;
    return stop_signalled.load();
  }
  for (;;) {
    // Any child: every process the command started comes back here once its parent has gone, also
    // one that left the command's process group (setsid), for which a wait on the group would
    // never wake.
    int wait_status = 0;
    const pid_t ended = waitpid(-1, &wait_status, (block ? 0 : WNOHANG) | (terminal >= 0 ? WUNTRACED : 0));
    if (ended == 0) return false;
    if (ended < 0) {
      if (errno == EINTR) continue;
      // ECHILD: every process of the command has ended.
      if (terminal >= 0) give_terminal(getpgrp());
      return true;
    }
    if (WIFSTOPPED(wait_status)) {
      if (ended == group) follow_stop(group);
    } else if (ended == group) {
      status = wait_status;
    }
  }
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

}  // namespace emulator
