// The command the emulated camera is attached for: started as a child in a process group of its own,
// with the signal dispositions a shell gives it, and the terminal's foreground job while it runs;
// SIGINT, SIGTERM and SIGHUP sent to this process are passed on to the whole group.
#pragma once

#include <sys/types.h>

#include <string>

namespace emulator {

// SIGINT, SIGTERM and SIGHUP wait from here until the command has started, and then reach it, or
// without a command until the serving starts: a stop while the camera is being set up is neither
// lost nor ends this program with the camera's folder left behind. Call first.
void hold_stop_signals();

// Whether such a stop has come and waits.
bool stop_pending();

// Standard streams this program was started without stay closed for the command, and no file of
// this program's takes their numbers meanwhile. Call next.
void hold_closed_standard_streams();

// Starts `command` (NULL-terminated), with SIGHUP ignored if `nohup`; `program` names this one in the
// line a command that cannot be run gets. Returns its process id, or -1 with `error` set.
pid_t start_command(const char* program, char** command, bool nohup, std::string& error);

// With no command: SIGINT, SIGTERM and SIGHUP end the serving instead, as command_gone() tells.
void serve_without_command();

// Sends `signal_number` to the command's process group, if it runs.
void signal_command(int signal_number);

// Reaps what has ended of the command's processes, waiting for them when `block`. True once every
// process the command started has gone, in its process group or out of it (a child the command left
// running keeps the camera in use), with the command's own wait status in `status`; the terminal is
// this program's again then. Without a command: true once a stop signal came, with `status` 0.
bool command_gone(bool block, int& status);

// The command's exit status as a shell gives it: 128 + N when signal N killed it.
int exit_status_of(int wait_status);

}  // namespace emulator
