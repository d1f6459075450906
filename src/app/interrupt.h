// Ctrl-C and termination: the handler only raises a flag, which the capture loop reads between
// transfers, so the camera is always stopped and released before the tool exits.
#pragma once

#include <atomic>

// SIGINT, SIGTERM and SIGHUP on POSIX, each unless it was ignored when the tool started (nohup, a
// background job); SIGPIPE is ignored. Ctrl-C, Ctrl-Break and console close on Windows.
void install_interrupt_handler();

// The one piece of process-wide state: set by the handler, never cleared.
extern std::atomic<bool> interrupt_requested;

// Called last, with the camera released. On POSIX, when a stop signal came, ends the process by that
// signal with its default action, so that a calling shell sees what stopped the tool (and a script
// running it in a loop stops too). Returns otherwise, and always on Windows.
void end_by_stop_signal();
