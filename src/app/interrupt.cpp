#include "app/interrupt.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

std::atomic<bool> interrupt_requested{false};

#ifdef _WIN32

namespace {

BOOL WINAPI on_console_event(DWORD event) {
  interrupt_requested.store(true);
  // Windows ends the process as soon as a close, logoff or shutdown handler returns; holding this
  // thread here lets the main thread stop the camera first (Windows allows a few seconds).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

#else

namespace {

void on_signal(int) { interrupt_requested.store(true); }

}  // namespace

void install_interrupt_handler() {
  // The handler stays installed: a second Ctrl-C during the shutdown only raises the flag again.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

#endif
