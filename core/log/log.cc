#include "core/log/log.h"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

namespace quorbelle::log {
namespace {

// Installed once and never destroyed: threads may still be logging while the
// process ends, and a pointer that stays valid is cheaper than a lock per line.
std::atomic<Logger*> g_logger{nullptr};

void append_escaped(std::string& out, std::string_view message) {
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  if (micros < 0) {  // before 1970: keep the fraction positive
    secs -= seconds(1);
    micros += 1'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out;
  out.reserve(48 + target.size() + message.size());
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros, level_name(level), target);
  append_escaped(out, message);
  return out;
}

bool Logger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return false;
  return writer_.try_push(format_line(std::chrono::system_clock::now(), level, target, message));
}

Status install(LogConfig config) {
  if (g_logger.load(std::memory_order_acquire) != nullptr) {
    return Error(ErrorCode::kAlreadyExists, "a process logger is already installed");
  }
  auto sink = open_rotating_file(config.directory / kLogFileName, config.max_file_size, config.max_files);
  if (!sink) return sink.error();
  return install(std::make_unique<Logger>(std::move(config.filter), std::move(*sink), config.queue_capacity));
}

Status install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return Error(ErrorCode::kAlreadyExists, "a process logger is already installed");
  }
  logger.release();  // owned by g_logger for the rest of the process
  return {};
}

void flush() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->writer().flush();
}

void shutdown() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->writer().close();
}

bool enabled(Level level, std::string_view target) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->write(level, target, message);
}

}  // namespace quorbelle::log
