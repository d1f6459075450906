// The story of the programs' runs: read the command line, ready the camera, put it on the
// transport's bus, run the command against it, take the camera away, exit with the command's status.
#pragma once

#include <memory>
#include <string>

#include "program/options.h"
#include "program/session.h"

namespace emulator {

// What puts the camera on a bus: umockdev's, vhci-hcd's over USB/IP, or a device controller's.
class Transport {
 public:
  virtual ~Transport() = default;
  // The camera, and whatever else the options ask for, on the bus and ready for the command.
  virtual bool attach(std::string& error) = 0;
  // Answers the camera's traffic until the command and every process it started have ended
  // (with no command, until a stop signal: see command_gone()); returns its wait status.
  virtual int serve_until_exit() = 0;
  virtual void detach() = 0;
};

struct Program {
  const char* name;
  const char* usage;      // its own part of the help
  bool command_optional;  // without one, it serves until SIGINT, SIGTERM or SIGHUP
  // What this transport cannot do of the options: the refusal, or "".
  std::string (*refusal)(const Options& options);
  std::unique_ptr<Transport> (*transport)(const Options& options, Session& session);
};

int run(const Program& program, int argc, char** argv);

}  // namespace emulator
