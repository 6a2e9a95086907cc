/*
 * Turns the argument words into one action and then prints what that action asks for. The caller
 * passes the result of parse_command_line to answer_command_line, which gives back an exit code,
 * or nothing when the node should start. Parsing prints nothing and never ends the process. The
 * data folder's value is only stepped over here; data_dir_argument reads it in its own scan of the
 * words.
 */
#include "desktop/startup/command_line.h"

#include <cstdio>

#include <fmt/format.h>

#include "desktop/startup/data_dir.h"

namespace quorbelle::desktop {
namespace {

constexpr std::string_view kNoWindowOption = "--no-window";
constexpr std::string_view kVersionOption = "--version";
constexpr std::string_view kHelpOption = "--help";

// An option word: "-" followed by something ("-" alone is an ordinary word).
bool is_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// What a refused word looks like in the message: control characters and a very
// long word would otherwise reach the terminal as they came.
std::string printable(std::string_view word) {
  // Counted in bytes: a word of 102 bytes shows its first 64 and then the dots.
  constexpr std::size_t kShown = 64;
  std::string out;
  for (std::size_t i = 0; i < word.size() && i < kShown; ++i) {
    // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, pass unchanged. As a
    // negative char they would compare below 0x20 and turn into '?'.
    const unsigned char c = static_cast<unsigned char>(word[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (word.size() > kShown) out += "...";
  return out;
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string> args) {
  CommandLine line;
  // Word 0 is the program path. An empty span skips the loop and gives kRun.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == kDataDirOption) {
      // As the last word this moves i past the end, which simply ends the loop.
      ++i;  // its value, whatever it looks like
    } else if (word == kVersionOption || word == kHelpOption) {
      // The scan goes on after a match, so an unknown option further along is still refused.
      if (line.action == CommandLineAction::kRun) {
        line.action = word == kVersionOption ? CommandLineAction::kVersion : CommandLineAction::kHelp;
      }
    } else if (word != kNoWindowOption && is_option(word)) {
      // Drops an action found earlier: "--version --bogus" is a refusal.
      return {CommandLineAction::kRefuse, fmt::format("unknown option '{}'", printable(word))};
    }
  }
  return line;
}

std::string usage_line(std::string_view program) {
  return fmt::format("usage: {} [--data-dir PATH] [--no-window] [--version] [--help]", program);
}

std::string help_text(std::string_view program) {
  return usage_line(program) +
         "\n"
         "  --data-dir PATH  keep the node's files in PATH (default $XDG_DATA_HOME/quorbelle,\n"
         "                   else ~/.local/share/quorbelle)\n"
         "  --no-window      serve the page to a browser on 127.0.0.1 instead of opening a window\n"
         "  --version        print the version and exit\n"
         "  --help           print these options and exit\n";
}

std::string program_name(std::span<const std::string> args) {
  if (args.empty() || args[0].empty()) return "quorbelle";
  const std::size_t slash = args[0].find_last_of('/');
  // A path that ends in '/' leaves an empty name here, which the next line replaces.
  std::string name = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
  return name.empty() ? std::string("quorbelle") : printable(name);
}

std::optional<int> answer_command_line(const CommandLine& line, std::string_view program, std::string_view version) {
  switch (line.action) {
    case CommandLineAction::kRun:
      return std::nullopt;
    case CommandLineAction::kVersion:
      std::fputs(fmt::format("{}\n", version).c_str(), stdout);
      return 0;
    case CommandLineAction::kHelp:
      std::fputs(help_text(program).c_str(), stdout);
      return 0;
    case CommandLineAction::kRefuse:
      std::fputs(fmt::format("{}: {}\n{}\n", program, line.error, usage_line(program)).c_str(), stderr);
      return kUsageExitCode;
  }
  // Reached only if action holds a value outside the enumerators.
  return kUsageExitCode;
}

}  // namespace quorbelle::desktop
