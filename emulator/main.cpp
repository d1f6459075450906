// camera-emulator: runs a command against an emulated thermal camera. The command sees a USB device
// with the camera's vendor id through the real libusb; its traffic is answered live by the camera
// model in this process.
#include <signal.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_model.h"
#include "usb_testbed.h"

namespace {

// The text --help prints, also appended to each usage error; it lists the options the loop in main
// accepts.
const char kUsage[] =
    "usage: camera-emulator [options] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND with an emulated USB thermal camera (vendor id 0x833c) attached, answers its USB\n"
    "traffic live, and exits with COMMAND's exit status (128 + N if it was killed by signal N).\n"
    "\n"
    "options:\n"
    "  --fps N            new frames a second, 0 for as fast as they are read (default 25)\n"
    "  --seed N           picks the scene's noise and the first frame counter (default 1)\n"
    "  --repeat-every N   a repeated header after every Nth frame, 0 for never (default 7)\n"
    "  --fault KIND@N     put a fault in at the camera's frame N (from 0); may be repeated. KIND is\n"
    "                     header-timeout, short-payload (38,399 bytes), exact-payload (38,400 bytes),\n"
    "                     long-payload (40,512 bytes), bad-magic, stall (one stalled read), halt\n"
    "                     (0x81 halted until the host clears it), stall-forever, hang (no answers\n"
    "                     any more), disconnect (when the header is due) or disconnect-payload\n"
    "                     (during the payload read)\n"
    "  --no-camera        attach no camera at all\n"
    "  --other-device     also attach a device of another vendor, listed before the camera\n"
    "  --second-camera    also attach a second camera, listed by libusb after the first\n"
    "  --unopenable-camera  also attach a camera that cannot be opened, listed before the camera\n"
    "  --interrupt-after N  send SIGINT to COMMAND once N frame payloads have gone out\n"
    "  --signal NAME      the signal --interrupt-after sends: INT (default), TERM or HUP\n"
    "  --trace FILE       write every USB event the camera saw, one a line\n"
    "  --dump DIR         write every frame packet sent: DIR/index.tsv and the payloads' bytes\n"
    "  --help             show this text\n";

// The command's process id once fork returns in the parent: -1 before that and 0 inside the child,
// so forward signals only a real child.
pid_t child = -1;

// Handler for SIGINT, SIGTERM and SIGHUP, and the --interrupt-after callback: it passes the signal
// on to the command and does nothing while there is no child.
void forward(int signal_number) {
  if (child > 0) kill(child, signal_number);
}

// Accepts only a decimal number with nothing after it. "25" gives true; "25x" leaves end at the x
// and "" leaves end at text, so both give false. A value too large for unsigned long sets errno to
// ERANGE.
bool parse_unsigned(const char* text, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// Prints the message under the program's name and returns exit status 2, which this process uses
// for every usage or start-up failure.
int fail(const std::string& message) {
  std::fprintf(stderr, "camera-emulator: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // umockdev's file system redirection lives in a preloaded library; the command inherits it.
  if (std::getenv("CAMERA_EMULATOR_PRELOADED") == nullptr) {
    const char* old = std::getenv("LD_PRELOAD");
    const std::string preload =
        std::string("libumockdev-preload.so.0") + (old != nullptr ? std::string(":") + old : "");
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("CAMERA_EMULATOR_PRELOADED", "1", 1);
    // execv returns only on failure, so the next line runs only then.
    execv("/proc/self/exe", argv);
    return fail(std::string("cannot restart under umockdev: ") + std::strerror(errno));
  }
  // The marker is removed so the command does not inherit it, while LD_PRELOAD stays set for the
  // command.
  unsetenv("CAMERA_EMULATOR_PRELOADED");

  emulator::CameraConfig config;
  std::string trace, dump;
  bool camera = true, other_device = false, second_camera = false, unopenable_camera = false;
  unsigned long interrupt_after = 0;
  int interrupt_signal = SIGINT;
  // Index in argv of the command's first word, set at "--"; -1 means no "--" was seen.
  int command = -1;
  // The options that take a number, with the largest each allows.
  struct NumberOption {
    const char* name;
    unsigned long largest;
    unsigned long* value;
  };
  // Numbers are parsed into unsigned long and checked against their limits before being narrowed
  // into the config's fields below.
  unsigned long fps = config.fps, seed = config.seed, repeat_every = config.repeat_every;
  // "--fps 2000" parses but exceeds 1000 and is refused; --seed takes any value unsigned long can
  // hold.
  const NumberOption numbers[] = {{"--fps", 1000, &fps},
                                  {"--seed", ~0ul, &seed},
                                  {"--repeat-every", 1000000, &repeat_every},
                                  {"--interrupt-after", 1000000, &interrupt_after}};
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Guards the argv[++i] below when a value-taking option is the last argument.
    const bool has_value = i + 1 < argc;
    const NumberOption* number = nullptr;
    for (const auto& known : numbers)
      if (option == known.name) number = &known;
    // Everything after "--" belongs to the command, so parsing stops here.
    if (option == "--") {
      command = i + 1;
      break;
    } else if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (number != nullptr || option == "--fault" || option == "--signal" || option == "--trace" ||
               option == "--dump") {
      if (!has_value) return fail(option + ": no value given\n" + kUsage);
      const std::string value = argv[++i];
      if (number != nullptr) {
        if (!parse_unsigned(value.c_str(), *number->value) || *number->value > number->largest)
          return fail(option + ": not a whole number from 0 to " + std::to_string(number->largest) + ": " +
                      value);
      } else if (option == "--fault") {
        const auto fault = emulator::parse_fault(value);
        if (!fault) return fail("--fault: not KIND@FRAME with a known KIND: " + value + "\n" + kUsage);
        config.faults.push_back(*fault);
      } else if (option == "--signal") {
        // Any other name leaves 0, which no signal uses, and is refused.
        interrupt_signal = value == "INT" ? SIGINT : value == "TERM" ? SIGTERM : value == "HUP" ? SIGHUP : 0;
        if (interrupt_signal == 0) return fail("--signal: not INT, TERM or HUP: " + value);
      } else if (option == "--trace") {
        trace = value;
      } else {
        dump = value;
      }
    } else if (option == "--no-camera") {
      camera = false;
    } else if (option == "--other-device") {
      other_device = true;
    } else if (option == "--second-camera") {
      second_camera = true;
    } else if (option == "--unopenable-camera") {
      unopenable_camera = true;
    } else {
      return fail("unknown option: " + option + "\n" + kUsage);
    }
  }
  config.fps = static_cast<unsigned>(fps);
  config.seed = seed;
  config.repeat_every = static_cast<unsigned>(repeat_every);
  // A "--" given as the last argument leaves command equal to argc, which counts as no command.
  if (command < 0 || command >= argc) return fail(std::string("no command given\n") + kUsage);

  emulator::CameraModel model(config);
  emulator::UsbTestbed bed(model, trace, dump);
  std::string error;
  // libusb lists the devices from the highest address down. The second camera gets a lower address
  // than the camera, so the tool meets it only after the camera; the other vendor's device and the
  // camera that cannot be opened get higher ones, so the tool meets them first.
  if ((second_camera && !bed.add_device(emulator::DeviceRole::second_camera, error)) ||
      (camera && !bed.add_device(emulator::DeviceRole::camera, error)) ||
      (other_device && !bed.add_device(emulator::DeviceRole::other_vendor, error)) ||
      (unopenable_camera && !bed.add_device(emulator::DeviceRole::unopenable_camera, error)))
    return fail(error);
  // The callback is forward, so it signals nothing until child has been set by fork.
  bed.set_interrupt_after(interrupt_after, [interrupt_signal] { forward(interrupt_signal); });
  // The emulated devices are started before the command is forked, so they exist when the command
  // first looks for them.
  bed.start();

  // Zero-initialised, so SA_RESTART is not set and a forwarded signal makes waitpid below fail
  // with EINTR instead of restarting it.
  struct sigaction forwarding {};
  forwarding.sa_handler = forward;
  sigemptyset(&forwarding.sa_mask);
  sigaction(SIGINT, &forwarding, nullptr);
  sigaction(SIGTERM, &forwarding, nullptr);
  sigaction(SIGHUP, &forwarding, nullptr);

  // The handlers are already in place, so a signal that arrives once the child exists is passed
  // on; the child resets them at once.
  child = fork();
  if (child < 0) return fail(std::string("cannot start the command: ") + std::strerror(errno));
  if (child == 0) {
    // The command starts with the dispositions a user's shell gives it, whatever this process
    // inherited: a closed output pipe raises SIGPIPE.
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(number, SIG_DFL);
    // execvp searches PATH. argv + command is null-terminated because argv[argc] is null.
    execvp(argv[command], argv + command);
    std::fprintf(stderr, "camera-emulator: cannot run %s: %s\n", argv[command], std::strerror(errno));
    // _exit, not exit, so the child runs none of the parent's atexit handlers and does not flush
    // its copied stdio buffers; 127 matches the shell's "not found" status.
    _exit(127);
  }

  int status = 0;
  // Retried while a forwarded signal interrupts the wait, until the child is reaped or another
  // error occurs.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The testbed is stopped only after the command has ended, so it answers traffic until then.
  bed.stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a command killed by SIGTERM (15) gives 128 + 15 = 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
