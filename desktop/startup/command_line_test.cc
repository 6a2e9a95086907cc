/*
 * Checks the parser with a table of argument lists, and the functions that build messages with
 * direct calls. The functions called here return their results as values, so the tests neither
 * capture output nor end the process.
 */
#include "desktop/startup/command_line.h"

#include <gtest/gtest.h>

namespace quorbelle::desktop {
namespace {

using Action = CommandLineAction;

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string error;  // for kRefuse
  };
  // The last row's word is 2 + 100 = 102 bytes long. Its first 64 bytes are the two dashes and 62
  // letters, hence the 62 in the expected text. In the row before it the escape byte and the
  // newline each become one '?', while the printable "[2J" stays.
  const std::vector<Case> cases = {
      {{"quorbelle"}, Action::kRun, ""},
      {{}, Action::kRun, ""},
      {{"quorbelle", "--data-dir", "/d", "--no-window"}, Action::kRun, ""},
      // The folder's value is taken whatever it looks like, an option's name among them.
      {{"quorbelle", "--data-dir", "--version"}, Action::kRun, ""},
      {{"quorbelle", "--data-dir", "-x"}, Action::kRun, ""},
      {{"quorbelle", "--data-dir"}, Action::kRun, ""},
      // Words that are not options are left alone.
      {{"quorbelle", "extra", "-"}, Action::kRun, ""},
      {{"quorbelle", "--version"}, Action::kVersion, ""},
      {{"quorbelle", "--no-window", "--data-dir", "/d", "--version"}, Action::kVersion, ""},
      {{"quorbelle", "--help"}, Action::kHelp, ""},
      {{"quorbelle", "--help", "--version"}, Action::kHelp, ""},
      {{"quorbelle", "--version", "--help"}, Action::kVersion, ""},
      // Anything else that starts with "-" is refused, even beside --version.
      {{"quorbelle", "--verison"}, Action::kRefuse, "unknown option '--verison'"},
      {{"quorbelle", "-v"}, Action::kRefuse, "unknown option '-v'"},
      {{"quorbelle", "--"}, Action::kRefuse, "unknown option '--'"},
      {{"quorbelle", "--data-dir=/tmp/q"}, Action::kRefuse, "unknown option '--data-dir=/tmp/q'"},
      {{"quorbelle", "--DATA-DIR", "/tmp/q"}, Action::kRefuse, "unknown option '--DATA-DIR'"},
      {{"quorbelle", "--version", "--bogus"}, Action::kRefuse, "unknown option '--bogus'"},
      {{"quorbelle", "--no-window", "--bogus", "--also"}, Action::kRefuse, "unknown option '--bogus'"},
      // What reaches the terminal of a refused word is tamed.
      {{"quorbelle", "--a\x1b[2Jb\n"}, Action::kRefuse, "unknown option '--a?[2Jb?'"},
      {{"quorbelle", "--" + std::string(100, 'x')}, Action::kRefuse,
       "unknown option '--" + std::string(62, 'x') + "...'"},
  };
  for (const Case& c : cases) {
    const CommandLine line = parse_command_line(c.args);
    // The arguments are printed because all rows fail on the same source line and could not be
    // told apart otherwise.
    EXPECT_EQ(line.action, c.action) << ::testing::PrintToString(c.args);
    // Compared for every row, so an action other than kRefuse must also leave the error empty.
    EXPECT_EQ(line.error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, ProgramNameUsageAndHelp) {
  // The vector is spelled out because a C++20 span cannot be made from a braced list of strings.
  // It lives until the end of the statement, longer than the call that views it.
  EXPECT_EQ(program_name(std::vector<std::string>{"/usr/bin/quorbelle", "--help"}), "quorbelle");
  EXPECT_EQ(program_name(std::vector<std::string>{"./qb"}), "qb");
  EXPECT_EQ(program_name(std::vector<std::string>{}), "quorbelle");
  EXPECT_EQ(program_name(std::vector<std::string>{"dir/"}), "quorbelle");
  EXPECT_EQ(usage_line("quorbelle"), "usage: quorbelle [--data-dir PATH] [--no-window] [--version] [--help]");
  const std::string help = help_text("quorbelle");
  // With position 0, rfind can match only at the very start, so a result of 0 means that the help
  // begins with the usage line.
  EXPECT_EQ(help.rfind(usage_line("quorbelle") + "\n", 0), 0u) << help;
  for (const char* option : {"--data-dir PATH", "--no-window", "--version", "--help"}) {
    // The newline and two spaces tie the match to the option's own line. Without them the usage
    // line, which names all four options, would satisfy the search.
    EXPECT_NE(help.find("\n  " + std::string(option)), std::string::npos) << option << "\n" << help;
  }
}

}  // namespace
}  // namespace quorbelle::desktop
