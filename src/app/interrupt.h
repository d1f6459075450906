// Stop requests only raise a flag, read between transfers, so that the camera is always stopped and
// released before the tool exits.
#pragma once

#include <atomic>

// POSIX: SIGINT, SIGTERM and SIGHUP unless already ignored (nohup); SIGPIPE ignored. Windows: Ctrl-C,
// Ctrl-Break and console close.
void install_interrupt_handler();

// Set by the handler; the tool never clears it.
extern std::atomic<bool> interrupt_requested;

// How the user can stop the run, once the handler is installed: "Ctrl-C"; "SIGTERM" when Ctrl-C's
// SIGINT was ignored at the start (a background job of a script); null when that was too.
const char* stop_key();

// Windows, once the camera is released: Ctrl-C and closing the window end the tool at once again.
void remove_interrupt_handler();

// Called once the camera is released. POSIX: after a stop signal, dies by that signal so that a
// calling shell or script stops too. Windows: after a console close, exits at once with `status`,
// within the seconds Windows leaves. Otherwise returns.
void end_after_stop(int status);
