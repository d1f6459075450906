#include "app/interrupt.h"

#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

std::atomic<bool> interrupt_requested{false};

#ifdef _WIN32

namespace {

std::atomic<bool> console_closing{false};

// Log-off and shut-down never come here: Windows sends them only to processes that have not loaded
// user32.dll, and the shell and libusb load it.
BOOL WINAPI on_console_event(DWORD event) {
  interrupt_requested.store(true);
  // Windows ends the process as soon as a close handler returns; holding this thread here lets the
  // main thread stop the camera first (Windows allows about five seconds).
  if (event == CTRL_CLOSE_EVENT) {
    console_closing.store(true);
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

const char* stop_key() { return "Ctrl-C"; }

void remove_interrupt_handler() { SetConsoleCtrlHandler(on_console_event, FALSE); }

void end_after_stop(int status) {
  if (!console_closing.load()) return;
  // The handler thread sleeps holding the console's handler lock: removing the handler, or anything
  // else that takes that lock, would wait until Windows kills the tool and its status with it.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

#else

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal is kept from a signal handler");

std::atomic<int> first_stop_signal{0};

void on_signal(int signal_number) {
  int none = 0;
  first_stop_signal.compare_exchange_strong(none, signal_number);
  interrupt_requested.store(true);
}

}  // namespace

void install_interrupt_handler() {
  // Stays installed: a second Ctrl-C during the shutdown must not kill the tool. The transfer under
  // way finishes whatever the signal: libusb's synchronous calls wait on through an interrupted poll.
  struct sigaction stop {};
  stop.sa_handler = on_signal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction found {};
    sigaction(signal_number, nullptr, &found);
    if (found.sa_handler != SIG_IGN) sigaction(signal_number, &stop, nullptr);
  }
  // A closed output pipe then shows as a failed write, which stops the capture.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ignore.sa_flags = 0;
  sigaction(SIGPIPE, &ignore, nullptr);
}

const char* stop_key() {
  for (const auto& [signal_number, key] : {std::pair{SIGINT, "Ctrl-C"}, std::pair{SIGTERM, "SIGTERM"}}) {
    struct sigaction found {};
    if (sigaction(signal_number, nullptr, &found) == 0 && found.sa_handler == on_signal) return key;
  }
  return nullptr;
}

void remove_interrupt_handler() {}

void end_after_stop(int) {
  const int signal_number = first_stop_signal.load();
  if (signal_number == 0) return;
  std::fflush(stdout);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

#endif
