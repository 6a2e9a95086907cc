/*
 * Checks the log from the text of a single line up to the process-wide logger. The line tests call
 * format_line() with fixed times, so they can compare whole strings. The Logger test collects
 * lines in memory and has to flush before it looks, because a writer thread delivers them. The
 * process-wide test installs its logger in a child process, which reports through its exit code
 * and leaves a file for the parent to read.
 */
#include "core/log/log.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace {
// Counts how often it is formatted, to show filtered lines are never formatted.
struct Counted {
  // A pointer, because the formatter gets its argument as const and the count has to outlive the
  // call.
  int* count;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace quorbelle::log {
namespace {

// A file that cannot be opened reads as an empty string, so a check for expected text then fails.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FormatLine, UtcStampLevelTargetMessage) {
  using namespace std::chrono;
  // 2026-12-15T03:31:30.000123Z
  sys_time<microseconds> t = sys_days{year{2026} / 12 / 15} + hours{3} + minutes{31} + seconds{30} + microseconds{123};
  // The level is padded to five columns after one separating space: INFO gets 6 - 4 = 2 spaces in
  // front, ERROR gets 6 - 5 = 1.
  EXPECT_EQ(format_line(t, Level::kInfo, "quorbelle_desktop", "Starting"),
            "2026-12-15T03:31:30.000123Z  INFO quorbelle_desktop: Starting");
  EXPECT_EQ(format_line(t, Level::kError, "libp2p_swarm", "x"),
            "2026-12-15T03:31:30.000123Z ERROR libp2p_swarm: x");
}

TEST(FormatLine, ControlCharactersCannotForgeLinesOrColour) {
  auto t = std::chrono::system_clock::time_point{};
  // The newline becomes \x0a, the escape byte \x1b and DEL \x7f, while the tab stays. The doubled
  // backslashes in the expected text stand for the four visible characters.
  std::string line = format_line(t, Level::kWarn, "t", "name\n1970-01-01T00:00:00Z ERROR x: \x1b[31mred\ttab\x7f");
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  WARN t: name\\x0a1970-01-01T00:00:00Z ERROR x: \\x1b[31mred\ttab\\x7f");
  // Non-ASCII text (Spanish messages) passes unchanged.
  EXPECT_EQ(format_line(t, Level::kInfo, "t", "Conexión"), "1970-01-01T00:00:00.000000Z  INFO t: Conexión");
}

class CollectSink : public LineSink {
 public:
  // The logger owns the sink, so the lines go to a vector of the caller's, which must outlive the
  // logger.
  explicit CollectSink(std::vector<std::string>* out) : out_(out) {}
  void write(std::string_view line) override { out_->emplace_back(line); }
  void flush() override {}

 private:
  std::vector<std::string>* out_;
};

TEST(Logger, WritesOnlyWhatTheFilterLetsThrough) {
  std::vector<std::string> lines;
  // Room for ten lines means none is dropped here, so a false from write() can only come from the
  // filter.
  Logger logger(Filter::parse_lenient(kDefaultFilter), std::make_unique<CollectSink>(&lines), 10);
  EXPECT_TRUE(logger.write(Level::kInfo, "quorbelle_desktop", "one"));
  EXPECT_FALSE(logger.write(Level::kDebug, "quorbelle_desktop", "two"));
  EXPECT_FALSE(logger.write(Level::kError, "tokio", "three"));
  EXPECT_TRUE(logger.write(Level::kWarn, "libp2p_swarm", "four"));
  // write() only queues. flush() waits until the writer thread has handed both lines to the sink,
  // after which the vector can be read.
  logger.writer().flush();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("  INFO quorbelle_desktop: one")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  WARN libp2p_swarm: four")) << lines[1];
}

// The process-wide logger can be installed only once, so each test of it runs in a
// child process of its own.
TEST(ProcessLogger, WritesTheFileAndSkipsFormattingFilteredLines) {
  testing::TempDir dir;
  // Exit codes tell which step failed: 2 the first install, 3 the second one, 4 a filtered line
  // was formatted, 5 the shown line was not formatted exactly once. shutdown() drains the queue
  // first, since _Exit runs no destructors.
  EXPECT_EXIT(
      {
        LogConfig config;
        config.directory = dir.path();
        if (!install(std::move(config))) std::_Exit(2);
        LogConfig again;
        again.directory = dir.path();
        auto second = install(std::move(again));
        if (second || second.error().code() != ErrorCode::kAlreadyExists) std::_Exit(3);
        int formatted = 0;
        debug("quorbelle_desktop", "hidden {}", Counted{&formatted});
        error("other", "hidden {}", Counted{&formatted});
        if (formatted != 0) std::_Exit(4);
        info("quorbelle_desktop", "shown {} {}", Counted{&formatted}, 42);
        if (formatted != 1) std::_Exit(5);
        shutdown();
        info("quorbelle_desktop", "after shutdown");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = read_file(dir / "quorbelle.log");
  EXPECT_NE(text.find("  INFO quorbelle_desktop: shown counted 42\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_EQ(text.find("after shutdown"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(ProcessLogger, NothingIsWrittenBeforeInstall) {
  EXPECT_FALSE(enabled(Level::kError, "quorbelle_desktop"));
  write(Level::kError, "quorbelle_desktop", "nowhere");  // must not crash
  flush();
}

}  // namespace
}  // namespace quorbelle::log
