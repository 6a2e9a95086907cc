#include "core/log/log.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace quorbelle::log {
namespace {

// Installed once and never destroyed: threads may still be logging while the
// process ends, and a pointer that stays valid is cheaper than a lock per line.
std::atomic<Logger*> g_logger{nullptr};

void append_escaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto is_control = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  };
  while (!message.empty()) {
    // Copy the plain run in one go; messages almost never hold a control character.
    auto it = std::find_if(message.begin(), message.end(), is_control);
    out.append(message.begin(), it);
    if (it == message.end()) break;
    auto u = static_cast<unsigned char>(*it);
    out += "\\x";
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
    message.remove_prefix(static_cast<std::size_t>(it - message.begin()) + 1);
  }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  // Every line pays for its stamp, so it is written digit by digit rather than
  // through a format string: "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
  char stamp[] = "0000-00-00T00:00:00.000000Z";
  auto put = [&stamp](int pos, int width, long long value) {
    for (int i = pos + width - 1; i >= pos; --i, value /= 10) stamp[i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, static_cast<int>(date.year()));
  put(5, 2, static_cast<unsigned>(date.month()));
  put(8, 2, static_cast<unsigned>(date.day()));
  put(11, 2, clock.hours().count());
  put(14, 2, clock.minutes().count());
  put(17, 2, clock.seconds().count());
  put(20, 6, clock.subseconds().count());
  const std::string_view name = level_name(level);
  std::string out;
  out.reserve(sizeof(stamp) + 8 + target.size() + message.size());
  out.append(stamp, sizeof(stamp) - 1);
  out.append(6 - name.size(), ' ');  // levels right-aligned in five columns
  out.append(name);
  out += ' ';
  out.append(target);
  out.append(": ");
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
  static_cast<void>(logger.release());  // owned by g_logger for the rest of the process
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
