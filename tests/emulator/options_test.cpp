// The emulated camera programs' command line: what each option sets, and the message a wrong one
// gets, word for word as the programs print it.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "helpers/case_name.h"
#include "model/camera_model.h"
#include "program/options.h"

namespace {

// Checks the emulator's command-line parser. Each case's words go through parse, which puts a
// program name in front, builds a null-ended argv and calls emulator::parse_options. OptionsSet
// cases must parse and then satisfy a predicate over the Options they produce; OptionsWrong cases
// must fail with an exact error string. The help test cuts the fault-kind list out of
// CAMERA_OPTIONS_HELP, strips its bracketed notes, and feeds each name to parse_fault, so every
// FaultKind must appear exactly once. Because parse reuses the same static storage, only the
// latest Parsed's command pointers may be read.
struct OptionsCase {
  const char* name;
  std::vector<std::string> words;  // after the program's name
  std::function<bool(const emulator::Options&)> holds;
};

// ok is the parser's return value; options is read only by cases where ok must be true, and error
// only by cases where it must be false.
struct Parsed {
  bool ok;
  emulator::Options options;
  std::string error;
};

// The words and argv outlive the call: the options' command points into them.
Parsed parse(std::vector<std::string> words) {
  // Static so the strings and argv outlive the return, since the command points into them; each
  // call overwrites both and leaves any earlier Parsed's command dangling.
  static std::vector<std::string> kept;
  static std::vector<char*> argv;
  kept = std::move(words);
  // argv[0] is the program name, as a real process gets it, so the cases' words begin at argv[1].
  kept.insert(kept.begin(), "tarnwick-emulator");
  argv.clear();
  // data() gives a writable char* into each string; kept is not touched again until the next call,
  // so these pointers stay valid.
  for (std::string& word : kept) argv.push_back(word.data());
  // A trailing null like main's argv, while argc counts only the words. With words {"--", "cmd"},
  // argv is [name, --, cmd, null], so the defaults case finds command[1] == nullptr.
  argv.push_back(nullptr);
  Parsed parsed{false, {}, {}};
  parsed.ok =
      emulator::parse_options(static_cast<int>(kept.size()), argv.data(), parsed.options, parsed.error);
  return parsed;
}

class OptionsSet : public testing::TestWithParam<OptionsCase> {};

// A failing parse stops the case and prints the parser's own message; otherwise the case's
// predicate must hold.
TEST_P(OptionsSet, WhatEachOptionSets) {
  const Parsed parsed = parse(GetParam().words);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_TRUE(GetParam().holds(parsed.options));
}

using emulator::Options;

INSTANTIATE_TEST_SUITE_P(
    Options, OptionsSet,
    testing::Values(
        OptionsCase{"defaults",
                    {"--", "cmd"},
                    [](const Options& o) {
                      // With only a command given, every field must keep its default, such as
                      // SIGINT as the interrupt signal and no trace or dump path.
                      return o.config.fps == 25 && o.config.seed == 1 && o.config.repeat_every == 7 &&
                             o.camera && o.interrupt_signal == SIGINT && o.port == 0 && o.trace.empty() &&
                             o.dump.empty() && std::string(o.command[0]) == "cmd" && o.command[1] == nullptr;
                    }},
        OptionsCase{"numbers",
                    {"--fps", "0", "--seed", "18446744073709551615", "--repeat-every", "1000000",
                     "--interrupt-after", "3", "--port", "65535", "--", "cmd"},
                    [](const Options& o) {
                      // Each number at the very top of its range is accepted, including the
                      // largest 64-bit seed.
                      return o.config.fps == 0 && o.config.seed == ~std::uint64_t{0} &&
                             o.config.repeat_every == 1000000 && o.interrupt_after == 3 && o.port == 65535;
                    }},
        OptionsCase{"values_with_equals",
                    {"--fps=9", "--trace=t.txt", "--dump", "d", "--udc", "u", "--", "cmd"},
                    [](const Options& o) {
                      // Both --name=value and --name value fill the same field.
                      return o.config.fps == 9 && o.trace == "t.txt" && o.dump == "d" && o.udc == "u";
                    }},
        OptionsCase{"faults_in_order",
                    {"--fault", "halt@2", "--fault", "short-payload@0", "--", "cmd"},
                    [](const Options& o) {
                      // Repeated --fault options append in command-line order rather than
                      // replacing one another.
                      return o.config.faults.size() == 2 &&
                             o.config.faults[0].kind == emulator::FaultKind::halt &&
                             o.config.faults[0].frame == 2 &&
                             o.config.faults[1].kind == emulator::FaultKind::short_payload;
                    }},
        OptionsCase{"flags",
                    {"--interrupt-at-shutdown", "--interrupt-at-unplug", "--interrupt-at-hang", "--nohup",
                     "--no-camera", "--other-device", "--second-camera", "--unopenable-camera",
                     "--no-scatter-gather", "--signal", "HUP", "--", "cmd"},
                    [](const Options& o) {
                      return o.interrupt_at_shutdown && o.interrupt_at_unplug && o.interrupt_at_hang &&
                             o.nohup && !o.camera && o.other_device && o.second_camera &&
                             o.unopenable_camera && o.no_scatter_gather && o.interrupt_signal == SIGHUP;
                    }},
        OptionsCase{"split_reads_alone",
                    {"--no-scatter-gather", "--", "cmd"},
                    [](const Options& o) {
                      // --no-scatter-gather by itself sets no other flag and keeps the camera
                      // present.
                      return o.no_scatter_gather && !o.unopenable_camera && !o.interrupt_at_hang && o.camera;
                    }},
        // The command's own options are its own.
        OptionsCase{"command_keeps_its_options",
                    {"--", "cmd", "--fps", "x"},
                    [](const Options& o) {
                      // Words after -- are not parsed: command[1] and command[2] are the raw --fps
                      // and x.
                      return std::string(o.command[1]) == "--fps" && std::string(o.command[2]) == "x";
                    }},
        OptionsCase{"no_command", {"--fps", "3"}, [](const Options& o) { return o.command == nullptr; }},
        OptionsCase{
            "nothing_after_the_dashes", {"--"}, [](const Options& o) { return o.command == nullptr; }},
        // A value may start with a dash: it is the option's all the same; "--" only with "=".
        OptionsCase{"value_like_an_option",
                    {"--trace", "-t", "--dump=--", "--", "cmd"},
                    [](const Options& o) {
                      // -t is taken as --trace's value although it starts with a dash; --dump=--
                      // gives a literal --, while the bare -- still ends the options.
                      return o.trace == "-t" && o.dump == "--" && std::string(o.command[0]) == "cmd";
                    }},
        OptionsCase{"help_before_anything_wrong",
                    {"--help", "--no-such-option"},
                    [](const Options& o) { return o.help; }}),
    CaseName{});

struct WrongCase {
  const char* name;
  std::vector<std::string> words;
  std::string error;
};

class OptionsWrong : public testing::TestWithParam<WrongCase> {};

// The whole message is compared, so any change to the parser's wording must be made here too.
TEST_P(OptionsWrong, SaysWhichAndWhy) {
  const Parsed parsed = parse(GetParam().words);
  EXPECT_FALSE(parsed.ok);
  EXPECT_EQ(parsed.error, GetParam().error);
}

// Number errors quote the word exactly as given, blanks and signs included, and state that
// option's own range, such as 0 to 1000 for --fps.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionsWrong,
    testing::Values(
        WrongCase{"unknown", {"--no-such-option", "--", "cmd"}, "unknown option: --no-such-option"},
        WrongCase{"a_word_before_the_dashes", {"cmd"}, "the command goes after --: cmd"},
        WrongCase{"a_word_after_an_option", {"--fps", "3", "cmd"}, "the command goes after --: cmd"},
        // The value left out, the dashes after it taken for it.
        WrongCase{"dashes_for_a_value", {"--trace", "--", "cmd"}, "--trace: no value given"},
        WrongCase{"dashes_for_a_value_twice", {"--trace", "--", "--", "cmd"}, "--trace: no value given"},
        WrongCase{"short_option", {"-x", "--", "cmd"}, "unknown option: -x"},
        WrongCase{"no_value", {"--fps"}, "--fps: no value given"},
        WrongCase{"too_large", {"--fps", "1001"}, "--fps: not a whole number from 0 to 1000: 1001"},
        WrongCase{"negative", {"--port", "-1"}, "--port: not a whole number from 0 to 65535: -1"},
        WrongCase{"past_64_bits",
                  {"--seed", "18446744073709551616"},
                  "--seed: not a whole number from 0 to 18446744073709551615: 18446744073709551616"},
        WrongCase{"not_a_number",
                  {"--repeat-every", "7x"},
                  "--repeat-every: not a whole number from 0 to 1000000: 7x"},
        // strtoull's own leniency: blanks, a sign, and " -1" as the largest number.
        WrongCase{"blank_and_minus",
                  {"--seed", " -1"},
                  "--seed: not a whole number from 0 to 18446744073709551615:  -1"},
        WrongCase{"plus", {"--fps", "+5"}, "--fps: not a whole number from 0 to 1000: +5"},
        WrongCase{"empty", {"--fps", ""}, "--fps: not a whole number from 0 to 1000: "},
        WrongCase{"fault_frame_blank",
                  {"--fault", "stall@ 5"},
                  "--fault: FRAME not a whole number from 0 to 1000000: stall@ 5"},
        WrongCase{"fault_frame_past_the_last",
                  {"--fault", "stall@1000001"},
                  "--fault: FRAME not a whole number from 0 to 1000000: stall@1000001"},
        WrongCase{
            "unknown_fault", {"--fault", "melt@1"}, "--fault: not KIND@FRAME with a known KIND: melt@1"},
        WrongCase{"unknown_signal", {"--signal", "KILL"}, "--signal: not INT, TERM or HUP: KILL"}),
    CaseName{});

// The help lists every fault kind the camera has, each by a name --fault takes, once.
TEST(OptionsHelp, ListsEveryFaultKindByItsName) {
  // The list runs from just after "KIND is" up to the line that starts the --no-camera option, so
  // that option must follow the fault list in the help text.
  const std::string help = emulator::CAMERA_OPTIONS_HELP;
  ASSERT_NE(help.find("KIND is"), std::string::npos);
  const std::size_t from = help.find("KIND is") + std::string("KIND is").size();
  const std::string list = help.substr(from, help.find("\n  --no-camera") - from);
  std::string names;  // the list without its notes, commas and line breaks
  int depth = 0;
  // depth counts open brackets, so text inside a note and its closing bracket are dropped, and
  // commas and line breaks become blanks. For example, "a, b (note)\n c" becomes "a  b   c".
  for (const char c : list) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (depth == 0 && c != ')') names += c == '\n' || c == ',' ? ' ' : c;
  }
  std::set<emulator::FaultKind> kinds;
  std::istringstream words(names);
  for (std::string word; words >> word;) {
    // "or" joins the last two names of the list and is not a kind.
    if (word == "or") continue;
    // Appending @0 makes each word a whole fault option, so only the name itself can make
    // parse_fault refuse it.
    const std::optional<emulator::Fault> fault = emulator::parse_fault(word + "@0");
    ASSERT_TRUE(fault.has_value()) << word;
    // insert's second is false when the kind is already in the set, so one kind listed twice, even
    // under two names, fails.
    EXPECT_TRUE(kinds.insert(fault->kind).second) << word << " twice";
  }
  // This relies on FaultKind's values running from 0 with hang_payload last, so the number of
  // distinct kinds must be its value plus one.
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(emulator::FaultKind::hang_payload) + 1);
}

}  // namespace
