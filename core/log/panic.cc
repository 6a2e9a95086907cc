#include "core/log/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.h"

namespace quorbelle::log {
namespace {

#ifndef QB_SOURCE_ROOT
#define QB_SOURCE_ROOT ""
#endif

// Dynamic initialisation runs on the main thread before main(); install_panic_handler
// confirms it.
std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};
std::mutex g_target_mu;
std::string g_target = "quorbelle_desktop";

std::string target() {
  std::lock_guard lock(g_target_mu);
  return g_target;
}

// The line goes to the log when one is installed, otherwise to stderr so that a
// fatal error before the log exists is not silent.
void emit(const std::string& line) {
  const std::string t = target();
  if (enabled(Level::kError, t)) {
    write(Level::kError, t, line);
    flush();
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::string describe(const std::exception_ptr& error, bool& already_logged) {
  already_logged = false;
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    already_logged = true;
    return p.message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

[[noreturn]] void on_terminate() {
  bool logged = false;
  std::string message = describe(std::current_exception(), logged);
  if (!logged) emit(format_panic_line(message, boost::source_location()));
  flush();
  std::_Exit(kPanicExitCode);
}

}  // namespace

std::string format_panic_line(std::string_view message, const boost::source_location& location) {
  std::string where = "?";
  std::string_view file = location.file_name();
  if (!file.empty() && location.line() != 0) {
    constexpr std::string_view root = QB_SOURCE_ROOT;
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
    // ccache's base_dir turns the compiler's source paths into paths relative to
    // the build folder ("../../core/..."); those name the same tree.
    while (file.starts_with("../")) file.remove_prefix(3);
    where = fmt::format("{}:{}:{}", file, location.line(), location.column());
  }
  return fmt::format("[PANIC] {} at {}", message.empty() ? std::string_view("?") : message, where);
}

void install_panic_handler(std::string_view t) {
  {
    std::lock_guard lock(g_target_mu);
    g_target = std::string(t);
  }
  g_main_thread = std::this_thread::get_id();
  std::set_terminate(on_terminate);
}

void panic(std::string_view message, const boost::source_location& location) {
  emit(format_panic_line(message, location));
  if (std::this_thread::get_id() == g_main_thread) {
    // Nothing after this point may run: other threads keep going until the exit,
    // so static destructors are skipped rather than raced.
    std::_Exit(kPanicExitCode);
  }
  throw Panic{std::string(message), location};
}

void fatal(std::string_view message, const Error& error, const boost::source_location& location) {
  panic(fmt::format("{}: {}", message, error.message()), location);
}

void report_uncaught_task_exception(std::exception_ptr error) noexcept {
  try {
    bool logged = false;
    std::string message = describe(error, logged);
    if (!logged) emit(format_panic_line(message, boost::source_location()));
  } catch (...) {
    // Reporting must never end the thread that reports.
  }
}

}  // namespace quorbelle::log
