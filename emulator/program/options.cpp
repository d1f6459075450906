#include "program/options.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/camera_model.h"

namespace emulator {
namespace {

bool parse_unsigned(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

const char CAMERA_OPTIONS_HELP[] =
    "  --fps N            new frames a second, 0 for as fast as they are read (default 25)\n"
    "  --seed N           picks the scene's noise and the first frame counter (default 1)\n"
    "  --repeat-every N   a repeated header after every Nth frame, 0 for never (default 7)\n"
    "  --fault KIND@N     put a fault in at the camera's frame N (from 0); may be repeated. KIND is\n"
    "                     header-timeout, short-payload (38,399 bytes), exact-payload (38,400 bytes),\n"
    "                     long-payload (40,512 bytes), bad-magic, stall (one stalled read), halt\n"
    "                     (0x81 halted until the host clears it), stall-forever, hang (no answers\n"
    "                     any more), frozen (the last frame's header again and again, at once),\n"
    "                     disconnect (when the header is due) or disconnect-payload (during the\n"
    "                     payload read)\n"
    "  --no-camera        attach no camera at all\n"
    "  --interrupt-after N  send SIGINT to COMMAND once N frame payloads have gone out\n"
    "  --interrupt-at-shutdown  send it when the shutdown command arrives\n"
    "  --interrupt-at-unplug    send it when the camera is unplugged\n"
    "  --signal NAME      the signal these send: INT (default), TERM or HUP\n"
    "  --nohup            start COMMAND with SIGHUP ignored, as nohup does\n"
    "  --trace FILE       write every USB event the camera saw, one per line\n"
    "  --dump DIR         write every frame packet sent: DIR/index.tsv and the payloads' bytes\n"
    "  --help             show this text\n";

bool parse_options(int argc, char** argv, Options& options, std::string& error) {
  // The options that take a number, with the largest each allows: 64 bits wide on every CPU.
  struct NumberOption {
    const char* name;
    std::uint64_t largest;
    std::uint64_t* value;
  };
  std::uint64_t fps = options.config.fps, seed = options.config.seed,
                repeat_every = options.config.repeat_every, interrupt_after = options.interrupt_after,
                port = options.port;
  const NumberOption numbers[] = {{"--fps", 1000, &fps},
                                  {"--seed", ~std::uint64_t{0}, &seed},
                                  {"--repeat-every", 1000000, &repeat_every},
                                  {"--interrupt-after", 1000000, &interrupt_after},
                                  {"--port", 65535, &port}};
  options.interrupt_signal = SIGINT;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const NumberOption* number = nullptr;
    for (const auto& known : numbers)
      if (option == known.name) number = &known;
    if (option == "--") {
      if (i + 1 < argc) options.command = argv + i + 1;
      break;
    } else if (option == "--help") {
      options.help = true;
      return true;
    } else if (number != nullptr || option == "--fault" || option == "--signal" || option == "--trace" ||
               option == "--dump" || option == "--udc") {
      if (i + 1 >= argc) {
        error = option + ": no value given";
        return false;
      }
      const std::string value = argv[++i];
      if (number != nullptr) {
        if (!parse_unsigned(value.c_str(), *number->value) || *number->value > number->largest) {
          error = option + ": not a whole number from 0 to " + std::to_string(number->largest) + ": " + value;
          return false;
        }
      } else if (option == "--fault") {
        const auto fault = parse_fault(value);
        if (!fault) {
          error = "--fault: not KIND@FRAME with a known KIND: " + value;
          return false;
        }
        options.config.faults.push_back(*fault);
      } else if (option == "--signal") {
        options.interrupt_signal = value == "INT"    ? SIGINT
                                   : value == "TERM" ? SIGTERM
                                   : value == "HUP"  ? SIGHUP
                                                     : 0;
        if (options.interrupt_signal == 0) {
          error = "--signal: not INT, TERM or HUP: " + value;
          return false;
        }
      } else if (option == "--trace") {
        options.trace = value;
      } else if (option == "--udc") {
        options.udc = value;
      } else {
        options.dump = value;
      }
    } else if (option == "--interrupt-at-shutdown") {
      options.interrupt_at_shutdown = true;
    } else if (option == "--interrupt-at-unplug") {
      options.interrupt_at_unplug = true;
    } else if (option == "--nohup") {
      options.nohup = true;
    } else if (option == "--no-camera") {
      options.camera = false;
    } else if (option == "--other-device") {
      options.other_device = true;
    } else if (option == "--second-camera") {
      options.second_camera = true;
    } else if (option == "--unopenable-camera") {
      options.unopenable_camera = true;
    } else {
      error = "unknown option: " + option;
      return false;
    }
  }
  options.config.fps = static_cast<unsigned>(fps);
  options.config.seed = seed;
  options.config.repeat_every = static_cast<unsigned>(repeat_every);
  options.interrupt_after = static_cast<unsigned long>(interrupt_after);
  options.port = static_cast<unsigned long>(port);
  return true;
}

int complain(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return EXIT_OWN_FAILURE;
}

int read_command_line(const char* program, const char* usage, bool command_optional, int argc, char** argv,
                      Options& options) {
  std::string error;
  const bool parsed = parse_options(argc, argv, options, error);
  if (parsed && !options.help && options.command == nullptr && !command_optional) error = "no command given";
  if (!error.empty()) return complain(program, error + "\n" + usage + CAMERA_OPTIONS_HELP);
  if (options.help) {
    std::printf("%s%s", usage, CAMERA_OPTIONS_HELP);
    return 0;
  }
  return -1;
}

}  // namespace emulator
