/*
 * Drives one whole run of a program. It reads the options and lets the program refuse those its
 * transport cannot honour. It builds the Session, which holds the camera model and the recorder,
 * then attaches the transport and starts the command. It serves until the command exits, detaches,
 * and exits with the command's status. The recorder is checked twice: before anything is attached,
 * and again after serving.
 */
#include "program/program.h"

#include <memory>
#include <string>

#include "program/command.h"
#include "program/options.h"
#include "program/recorder.h"
#include "program/session.h"

namespace emulator {

int run(const Program& program, int argc, char** argv) {
  hold_stop_signals();
  hold_closed_standard_streams();
  Options options;
  // read_command_line returns -1 to go on; 0 after --help and EXIT_OWN_FAILURE after a wrong
  // option end the run here.
  if (const int status =
          read_command_line(program.name, program.usage, program.command_optional, argc, argv, options);
      status >= 0)
    return status;
  if (const std::string refusal = program.refusal(options); !refusal.empty())
    return complain(program.name, refusal);

  Session session(options);
  if (const std::string failure = session.recorder.failure(); !failure.empty())
    return complain(program.name, failure);
  const std::unique_ptr<Transport> transport = program.transport(options, session);
  std::string error;
  if (!transport->attach(error)) return complain(program.name, error);
  if (options.command == nullptr) serve_without_command();
  // The transport is already attached, so a command that cannot be started still detaches it
  // before the complaint.
  if (options.command != nullptr && start_command(program.name, options.command, options.nohup, error) < 0) {
    transport->detach();
    return complain(program.name, error);
  }
  const int status = transport->serve_until_exit();
  transport->detach();
  // A trace or dump the disk could not take whole: the run's record is not to be trusted.
  if (const std::string failure = session.recorder.failure(); !failure.empty())
    return complain(program.name, failure);
  return exit_status_of(status);
}

}  // namespace emulator
