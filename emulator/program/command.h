// The command the emulated camera is attached for: started as a child in a process group of its own,
// with the signal dispositions a shell gives it, and the terminal's foreground job while it runs;
// SIGINT, SIGTERM and SIGHUP sent to this process are passed on to the whole group.
#pragma once

#include <sys/types.h>

#include <string>

namespace emulator {

// Standard streams this program was started without stay closed for the command, and no file of
// this program's takes their numbers meanwhile. Call first.
void hold_closed_standard_streams();

// Starts `command` (NULL-terminated), with SIGHUP ignored if `nohup`. Returns its process id, or -1
// with `error` set.
pid_t start_command(char** command, bool nohup, std::string& error);

// With no command: SIGINT, SIGTERM and SIGHUP end the serving instead, as command_gone() tells.
void serve_without_command();

// Sends `signal_number` to the command's process group, if it runs.
void signal_command(int signal_number);

// Reaps what has ended of the command's process group, waiting for it when `block`. True once the
// whole group has gone (a child the command left running keeps the camera in use), with the
// command's own wait status in `status`; the terminal is this program's again then. Without a
// command: true once a stop signal came, with `status` 0.
bool command_gone(bool block, int& status);

// The command's exit status as a shell gives it: 128 + N when signal N killed it.
int exit_status_of(int wait_status);

}  // namespace emulator
