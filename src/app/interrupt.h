// Stop requests only raise a flag, read between transfers, so that the camera is always stopped and
// released before the tool exits.
#pragma once

#include <atomic>

// POSIX: SIGINT, SIGTERM and SIGHUP unless already ignored (nohup); SIGPIPE ignored. Windows: Ctrl-C,
// Ctrl-Break and console close.
void install_interrupt_handler();

// Set by the handler; the tool never clears it.
extern std::atomic<bool> interrupt_requested;

// Windows: the console window is being closed and the tool has seconds left. Never set elsewhere.
extern std::atomic<bool> console_closing;

// Windows, once the camera is released: Ctrl-C and closing the window end the tool at once again.
void remove_interrupt_handler();

// Called last. On POSIX, after a stop signal, dies by that signal so that a calling shell or script
// stops too; otherwise returns.
void end_by_stop_signal();
