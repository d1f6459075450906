// Ctrl-C and termination: the handler only raises a flag, which the capture loop reads between
// transfers, so the camera is always stopped and released before the tool exits.
#pragma once

#include <atomic>

// SIGINT, SIGTERM and SIGHUP on POSIX, where SIGPIPE is ignored; Ctrl-C, Ctrl-Break and console close
// on Windows.
void install_interrupt_handler();

// The one piece of process-wide state: set by the handler, never cleared.
extern std::atomic<bool> interrupt_requested;
