#pragma once
// What the command line asks of the program before anything starts: run the node
// (the default), print the version or the options, or refuse an option it does
// not know. A mistyped option must not start a whole node that goes on to contact
// the network.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorbelle::desktop {

enum class CommandLineAction {
  kRun,      // start the node
  kVersion,  // print the version and exit 0
  kHelp,     // print the options and exit 0
  kRefuse,   // print the error and the usage line to stderr and exit 2
};

struct CommandLine {
  CommandLineAction action = CommandLineAction::kRun;
  // For kRefuse: what was wrong, without the program name.
  std::string error;
};

// The exit status of a command line the program refuses.
inline constexpr int kUsageExitCode = 2;

// Reads `args` (the program path first). Options are the words that start with
// "-": "--data-dir" with the word after it as its value, "--no-window",
// "--version" and "--help" (the first of these two wins). Any other option is
// refused; words that are not options are left alone. "--data-dir" as the last
// word keeps the default folder, as data_dir_argument() has it.
CommandLine parse_command_line(std::span<const std::string> args);

// "usage: PROGRAM [--data-dir PATH] [--no-window] [--version] [--help]".
std::string usage_line(std::string_view program);
// The usage line and one line per option.
std::string help_text(std::string_view program);

// The name the messages give the program: the last part of the program path, or
// "quorbelle" when there is none.
std::string program_name(std::span<const std::string> args);

// Carries out kVersion, kHelp and kRefuse (standard output for the first two,
// standard error for a refusal, with the usage line) and returns the exit code;
// nothing for kRun, which is left to the caller.
std::optional<int> answer_command_line(const CommandLine& line, std::string_view program, std::string_view version);

}  // namespace quorbelle::desktop
