// The command the emulated camera is attached for: started as a child in a process group of its own,
// with the signal dispositions a shell gives it; SIGINT, SIGTERM and SIGHUP sent to this process are
// passed on to the whole group.
#pragma once

#include <sys/types.h>

#include <string>

namespace emulator {

// Starts `command` (NULL-terminated), with SIGHUP ignored if `nohup`. Returns its process id, or -1
// with `error` set.
pid_t start_command(char** command, bool nohup, std::string& error);

// Sends `signal_number` to the command's process group, if it runs.
void signal_command(int signal_number);

// The command's exit status as a shell gives it: 128 + N when signal N killed it.
int exit_status_of(int wait_status);

}  // namespace emulator
