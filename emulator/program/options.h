// The emulated camera programs' command line: the camera's options, what to record, and the command
// to run against it.
#pragma once

#include <string>

#include "model/camera_model.h"

namespace emulator {

struct Options {
  CameraConfig config;
  std::string trace;  // every USB event the camera saw, one per line
  std::string dump;   // every frame packet sent
  bool camera = true;
  bool other_device = false;
  bool second_camera = false;
  bool unopenable_camera = false;
  bool no_scatter_gather = false;      // umockdev: a kernel without bulk scatter-gather, as on dwc2
  unsigned long interrupt_after = 0;   // payloads sent before the command gets `interrupt_signal`
  bool interrupt_at_shutdown = false;  // the command gets `interrupt_signal` when CMD_74 arrives
  bool interrupt_at_unplug = false;    // ... when the camera is unplugged (a disconnect fault)
  bool interrupt_at_hang = false;      // ... when it stops halfway through a payload (hang-payload)
  int interrupt_signal = 0;            // SIGINT unless --signal says otherwise
  bool nohup = false;                  // the command starts with SIGHUP ignored
  unsigned long port = 0;              // USB/IP: the loopback port the camera is served on; 0: not given
  std::string udc;                     // gadget: the device controller; empty: the only one there is
  bool help = false;
  char** command = nullptr;  // COMMAND and its arguments, NULL-terminated; NULL: none given
};

// The help lines of the options every program takes.
extern const char CAMERA_OPTIONS_HELP[];

// Parses the command line. False, with `error` naming the option and the value, when it is wrong.
// A missing COMMAND is for the caller to judge.
bool parse_options(int argc, char** argv, Options& options, std::string& error);

// The statuses of the emulator's own failures, apart from the command's, as env, nice and timeout
// have them: its own failure; a command found but not run; a command not found.
inline constexpr int EXIT_OWN_FAILURE = 125;
inline constexpr int EXIT_COMMAND_NOT_RUN = 126;
inline constexpr int EXIT_COMMAND_NOT_FOUND = 127;

// Says `message` on standard error as `program`'s, and returns EXIT_OWN_FAILURE.
int complain(const char* program, const std::string& message);

// Reads the command line of `program`, whose own part of the help is `usage`. Returns -1 to go on,
// or the status to exit with: 0 after --help (the help shown), EXIT_OWN_FAILURE after a wrong option
// (printed), or no COMMAND unless `command_optional`.
int read_command_line(const char* program, const char* usage, bool command_optional, int argc, char** argv,
                      Options& options);

}  // namespace emulator
