// Started by a double-click, the tool gets a console window of its own, which closes with the tool
// and takes every line it printed with it.
#pragma once

// Whether to keep that window open until Enter: the console is the tool's alone (1 process on it, as
// GetConsoleProcessList counts; 0 without a console), its window is visible, and standard input and
// error are that console. A Command Prompt, a script, a redirection or a hidden console (a scheduled
// task) must not wait for anyone.
bool keep_window_open(unsigned long processes_on_console, bool window_visible, bool input_is_console,
                      bool error_is_console);

// Windows: if the window is to be kept open, prints where the pictures are, or that none were
// written, and waits for Enter. Does nothing elsewhere.
void hold_console_window(const char* folder, int pictures_saved);
