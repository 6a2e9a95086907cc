#pragma once
// The process log. One logger is installed at start-up; every module then writes
// through the functions below, naming its target (its module path):
//
//   #include "core/log/log.h"
//   // inside namespace quorbelle::..., `log::` names this namespace (outside it,
//   // write quorbelle::log::, since ::log is the C math function)
//   log::info("quorbelle::lethe::sync", "[LETHE-SYNC] {} shards from {}", n, peer);
//   log::warn("quorbelle_desktop::swarm_task", "[LOOP] dial failed: {}", err.message());
//   if (log::enabled(log::Level::kDebug, kTarget)) { ...costly dump... }
//
// Formatting is fmt's ("{}"), checked at compile time. The filter (see filter.h) is
// consulted first and a line it does not write costs a few comparisons and no
// formatting; the arguments themselves are still evaluated, so guard costly ones
// with enabled(). A line is queued for a writer thread and the call returns at once;
// when the queue is full the line is dropped. Before install() and after shutdown()
// lines go nowhere.
//
// Each line reads "2026-12-15T03:31:30.123456Z  INFO quorbelle_desktop: message":
// UTC time stamp, level, target, message. Control characters in the message (other
// than tab) are written as "\xNN", so text from outside cannot forge lines or send
// terminal escapes.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/base/error.h"
#include "core/log/filter.h"
#include "core/log/writer.h"

namespace quorbelle::log {

inline constexpr std::string_view kLogFileName = "quorbelle.log";
// The environment variable that overrides the default filter.
inline constexpr const char* kFilterEnvVar = "QUORBELLE_LOG";

struct LogConfig {
  std::filesystem::path directory;  // the file is directory / kLogFileName
  std::size_t max_file_size = 20'971'520;
  std::size_t max_files = 4;  // older files kept beside the current one
  std::size_t queue_capacity = 128'000;
  Filter filter = Filter::parse_lenient(kDefaultFilter);
};

// A filter in front of an AsyncLineWriter. Tests make their own; the process uses
// the one install() makes.
class Logger {
 public:
  Logger(Filter filter, std::unique_ptr<LineSink> sink, std::size_t queue_capacity)
      : filter_(std::move(filter)), writer_(std::move(sink), queue_capacity) {}

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  // Writes `message` as one line if the filter lets it through. Returns false when
  // filtered out or dropped.
  bool write(Level level, std::string_view target, std::string_view message);

  const Filter& filter() const { return filter_; }
  AsyncLineWriter& writer() { return writer_; }

 private:
  Filter filter_;
  AsyncLineWriter writer_;
};

// Opens the rotating file of `config` and makes it the process-wide logger. Fails
// when the file cannot be opened or a logger is installed already.
Status install(LogConfig config);
// Makes `logger` the process-wide logger (it then lives until the process ends).
Status install(std::unique_ptr<Logger> logger);

// Waits until every line logged so far is in the file.
void flush();
// Writes what is queued and stops the writer; later lines are dropped.
void shutdown();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kTrace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kDebug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kInfo, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kWarn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kError, target, format, std::forward<Args>(args)...);
}

// One finished line, without the newline.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

}  // namespace quorbelle::log
