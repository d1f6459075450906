/*
 * Reads the emulator programs' command line with getopt_long over LONG_OPTIONS. Numeric values
 * collect in a local array, range-checked as they come, and reach Options only once the whole line
 * has parsed. The other value options go through take_value and the flags through take_flag.
 * Parsing stops at "--", and the words after it become the command. read_command_line wraps all
 * this: it prints the error or the help and returns an exit status, or -1 to go on.
 */
#include "program/options.h"

#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/camera_model.h"

namespace emulator {
namespace {

// Decimal digits alone: strtoull would take leading blanks and a sign, and " -1" as the largest number.
bool parse_unsigned(const char* text, std::uint64_t& value) {
  // Every character must be a digit, and the empty string is refused. Past 2^64 − 1, strtoull sets
  // ERANGE, so "99999999999999999999" is refused.
  if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  errno = 0;
  value = std::strtoull(text, nullptr, 10);
  return errno == 0;
}

}  // namespace

// Appended after each program's own usage text, both for --help and after an error message.
const char CAMERA_OPTIONS_HELP[] =
    "  --fps N            new frames a second, 0 for as fast as they are read (default 25)\n"
    "  --seed N           picks the scene's noise and the first frame counter (default 1)\n"
    "  --repeat-every N   a repeated header after every Nth frame, 0 for never (default 7)\n"
    "  --fault KIND@N     put a fault in at the camera's frame N (0 to 1000000); may be repeated.\n"
    "                     KIND is header-timeout, short-payload (38,399 bytes), exact-payload\n"
    "                     (38,400 bytes), long-payload (40,512 bytes), bad-magic, stall (one stalled\n"
    "                     read), halt (0x81 halted until the host clears it), stall-forever, hang (no\n"
    "                     answers any more), frozen (the last frame's header again and again, at\n"
    "                     once), disconnect (when the header is due), disconnect-payload or\n"
    "                     hang-payload (halfway through the payload: unplugged, or no answers any more)\n"
    "  --no-camera        attach no camera at all\n"
    "  --interrupt-after N  send SIGINT to COMMAND once N frame payloads have gone out\n"
    "  --interrupt-at-shutdown  send it when the shutdown command arrives\n"
    "  --interrupt-at-unplug    send it when the camera is unplugged\n"
    "  --interrupt-at-hang      send it when the camera stops halfway through a payload\n"
    "  --signal NAME      the signal these send: INT (default), TERM or HUP\n"
    "  --nohup            start COMMAND with SIGHUP ignored, as nohup does\n"
    "  --trace FILE       write every USB event the camera saw, one per line\n"
    "  --dump DIR         write every frame packet sent: DIR/index.tsv and the payloads' bytes\n"
    "  --help             show this text\n";

namespace {

// The options' codes for getopt_long, in LONG_OPTIONS' order; those that take a number first, up to PORT.
enum Code : int {
  // Starting at 1 lets LONG_OPTIONS[code - 1] name the option and lets numbers[code] hold its
  // value. The values stay below ':' and '?', which getopt_long returns for errors.
  FPS = 1,
  SEED,
  REPEAT_EVERY,
  INTERRUPT_AFTER,
  PORT,
  FAULT,
  SIGNAL,
  TRACE,
  DUMP,
  UDC,
  HELP,
  INTERRUPT_AT_SHUTDOWN,
  INTERRUPT_AT_UNPLUG,
  INTERRUPT_AT_HANG,
  NOHUP,
  NO_CAMERA,
  OTHER_DEVICE,
  SECOND_CAMERA,
  UNOPENABLE_CAMERA,
  NO_SCATTER_GATHER,
};

// The all-null entry ends the table for getopt_long.
const option LONG_OPTIONS[] = {
    {"fps", required_argument, nullptr, FPS},
    {"seed", required_argument, nullptr, SEED},
    {"repeat-every", required_argument, nullptr, REPEAT_EVERY},
    {"interrupt-after", required_argument, nullptr, INTERRUPT_AFTER},
    {"port", required_argument, nullptr, PORT},
    {"fault", required_argument, nullptr, FAULT},
    {"signal", required_argument, nullptr, SIGNAL},
    {"trace", required_argument, nullptr, TRACE},
    {"dump", required_argument, nullptr, DUMP},
    {"udc", required_argument, nullptr, UDC},
    {"help", no_argument, nullptr, HELP},
    {"interrupt-at-shutdown", no_argument, nullptr, INTERRUPT_AT_SHUTDOWN},
    {"interrupt-at-unplug", no_argument, nullptr, INTERRUPT_AT_UNPLUG},
    {"interrupt-at-hang", no_argument, nullptr, INTERRUPT_AT_HANG},
    {"nohup", no_argument, nullptr, NOHUP},
    {"no-camera", no_argument, nullptr, NO_CAMERA},
    {"other-device", no_argument, nullptr, OTHER_DEVICE},
    {"second-camera", no_argument, nullptr, SECOND_CAMERA},
    {"unopenable-camera", no_argument, nullptr, UNOPENABLE_CAMERA},
    {"no-scatter-gather", no_argument, nullptr, NO_SCATTER_GATHER},
    {nullptr, 0, nullptr, 0},
};

// The largest number each numeric option allows: 64 bits wide on every CPU.
std::uint64_t largest(int code) {
  // REPEAT_EVERY and INTERRUPT_AFTER fall to the default of 1000000.
  switch (code) {
    case FPS:
      return 1000;
    case SEED:
      return ~std::uint64_t{0};
    case PORT:
      return 65535;
    default:
      return 1000000;
  }
}

// A value option's own: false with `error` set when it is wrong.
bool take_value(int code, const std::string& value, Options& options, std::uint64_t* numbers,
                std::string& error) {
  // Works only while LONG_OPTIONS lists options in Code's order.
  const std::string name = std::string("--") + LONG_OPTIONS[code - 1].name;
  if (code <= PORT) {
    // A value that fails is left in numbers, but the error set here stops parse_options before any
    // copy into Options.
    if (!parse_unsigned(value.c_str(), numbers[code]) || numbers[code] > largest(code))
      error = name + ": not a whole number from 0 to " + std::to_string(largest(code)) + ": " + value;
  } else if (code == FAULT) {
    const auto fault = parse_fault(value);
    if (fault) {
      options.config.faults.push_back(*fault);
    } else if (fault_kind_named(value.substr(0, value.find('@')))) {
      error =
          "--fault: FRAME not a whole number from 0 to " + std::to_string(LAST_FAULT_FRAME) + ": " + value;
    } else {
      error = "--fault: not KIND@FRAME with a known KIND: " + value;
    }
  } else if (code == SIGNAL) {
    // Any name but these three yields 0, which flags the error below.
    options.interrupt_signal = value == "INT"    ? SIGINT
                               : value == "TERM" ? SIGTERM
                               : value == "HUP"  ? SIGHUP
                                                 : 0;
    if (options.interrupt_signal == 0) error = "--signal: not INT, TERM or HUP: " + value;
  } else if (code == TRACE) {
    options.trace = value;
  } else if (code == DUMP) {
    options.dump = value;
  } else {
    // The only value code left here is UDC.
    options.udc = value;
  }
  // parse_options reads the error string rather than this result.
  return error.empty();
}

void take_flag(int code, Options& options) {
  switch (code) {
    case INTERRUPT_AT_SHUTDOWN:
      options.interrupt_at_shutdown = true;
      break;
    case INTERRUPT_AT_UNPLUG:
      options.interrupt_at_unplug = true;
      break;
    case INTERRUPT_AT_HANG:
      options.interrupt_at_hang = true;
      break;
    case NOHUP:
      options.nohup = true;
      break;
    case NO_CAMERA:
      options.camera = false;
      break;
    case OTHER_DEVICE:
      options.other_device = true;
      break;
    case SECOND_CAMERA:
      options.second_camera = true;
      break;
    case UNOPENABLE_CAMERA:
      options.unopenable_camera = true;
      break;
    // Only NO_SCATTER_GATHER reaches here, since the other codes are handled before take_flag is
    // called.
    default:
      options.no_scatter_gather = true;
      break;
  }
}

}  // namespace

bool parse_options(int argc, char** argv, Options& options, std::string& error) {
  // Seeded with the current settings, so an option left out keeps its value; index 0 is unused.
  std::uint64_t numbers[PORT + 1] = {0,
                                     options.config.fps,
                                     options.config.seed,
                                     options.config.repeat_every,
                                     options.interrupt_after,
                                     options.port};
  // Reset on each parse, so a --signal from an earlier parse does not carry over.
  options.interrupt_signal = SIGINT;
  opterr = 0;  // getopt's own messages are not these programs'
  optind = 0;  // from the start, however often parsed
  for (;;) {
    // With optind reset to 0, getopt starts at word 1. Example: for "--fps 30 -- cat", at is 1,
    // then 3 once "30" is taken.
    const int at = optind == 0 ? 1 : optind;  // the word getopt_long reads now
    // "+": the options end at the first word that is not one, as at "--".
    const int code = getopt_long(argc, argv, "+:", LONG_OPTIONS, nullptr);
    if (code == -1) {
      // getopt_long consumed "--" only if optind moved one past it. In the example, optind becomes
      // 4, and the command starts at "cat".
      const bool ended = optind == at + 1 && std::strcmp(argv[at], "--") == 0;
      if (ended && optind < argc) options.command = argv + optind;
      // A bare word before any "--" is refused rather than taken as the command.
      if (!ended && optind < argc) error = std::string("the command goes after --: ") + argv[optind];
      break;
    }
    // "--trace -- cmd" is a trace whose name was left out, not one named "--".
    const bool dashes_taken = code > 0 && code < HELP && std::strcmp(optarg, "--") == 0 && optind == at + 2;
    if (code == '?') {
      error = std::string("unknown option: ") + argv[at];
    } else if (code == ':' || dashes_taken) {
      error = std::string(argv[at]) + ": no value given";
    } else if (code == HELP) {
      options.help = true;
      // Returns at once: later words, even wrong ones, are not read, and no numbers are copied
      // into Options.
      return true;
    } else if (code < HELP) {
      take_value(code, optarg, options, numbers, error);
    } else {
      take_flag(code, options);
    }
    if (!error.empty()) return false;
  }
  // Catches an error set in the end-of-options branch, which leaves the loop by break.
  if (!error.empty()) return false;
  // The ranges from largest() keep these casts lossless; fps, for instance, is at most 1000.
  options.config.fps = static_cast<unsigned>(numbers[FPS]);
  options.config.seed = numbers[SEED];
  options.config.repeat_every = static_cast<unsigned>(numbers[REPEAT_EVERY]);
  options.interrupt_after = static_cast<unsigned long>(numbers[INTERRUPT_AFTER]);
  options.port = static_cast<unsigned long>(numbers[PORT]);
  return true;
}

int complain(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  // Returned so that a caller can hand it straight back as its exit status.
  return EXIT_OWN_FAILURE;
}

int read_command_line(const char* program, const char* usage, bool command_optional, int argc, char** argv,
                      Options& options) {
  std::string error;
  const bool parsed = parse_options(argc, argv, options, error);
  // A successful parse without a command is an error only where the program needs one; --help
  // skips the check.
  if (parsed && !options.help && options.command == nullptr && !command_optional) error = "no command given";
  if (!error.empty()) return complain(program, error + "\n" + usage + CAMERA_OPTIONS_HELP);
  if (options.help) {
    // Cleared first, so that a failed write that sets no errno is reported as EIO.
    errno = 0;
    if (std::printf("%s%s", usage, CAMERA_OPTIONS_HELP) < 0 || std::fflush(stdout) != 0)
      return complain(program,
                      std::string("cannot write the help: ") + std::strerror(errno != 0 ? errno : EIO));
    return 0;
  }
  // -1 means no error and no help, so the caller goes on to run.
  return -1;
}

}  // namespace emulator
