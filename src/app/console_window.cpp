/*
 * Decides whether the console window of a double-clicked tool should stay open. On Windows it also
 * holds that window open until Enter, after saying where the pictures went. keep_window_open is a
 * pure test over four facts, and hold_console_window gathers those facts from the console APIs
 * before calling it.
 */
#include "app/console_window.h"

#ifdef _WIN32
#include <windows.h>

#include "common/print_error.h"
#endif

bool keep_window_open(unsigned long processes_on_console, bool window_visible, bool input_is_console,
                      bool error_is_console) {
  return processes_on_console == 1 && window_visible && input_is_console && error_is_console;
}

#ifdef _WIN32

void hold_console_window(const char* folder, int pictures_saved) {
  DWORD processes[2];
  // A buffer of two is enough, since only whether the count is exactly 1 matters; the count
  // returned is the total even when more processes share the console.
  const DWORD count = GetConsoleProcessList(processes, 2);
  const HWND window = GetConsoleWindow();
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool input_is_console = GetConsoleMode(input, &mode) != 0;
  const bool error_is_console = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
  if (!keep_window_open(count, window != nullptr && IsWindowVisible(window), input_is_console,
                        error_is_console))
    return;
  if (pictures_saved > 0 && folder != nullptr) {
    print_error("the pictures are in %s (%d saved)", folder, pictures_saved);
  } else {
    print_error("no picture was written");
  }
  print_error("press Enter to close this window");
  wchar_t typed[64];
  DWORD read = 0;
  // A line longer than the buffer comes in parts; a failed read (the console went away) ends it too.
  while (ReadConsoleW(input, typed, 64, &read, nullptr) && read > 0 && typed[read - 1] != L'\n') {
  }
}

#else

void hold_console_window(const char*, int) {}

#endif
