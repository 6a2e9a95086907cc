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

void to_stderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The line goes to the log when one is installed, otherwise to stderr so that a
// fatal error before the log exists is not silent. True when the log took it.
bool emit(const std::string& line) {
  const std::string t = target();
  if (enabled(Level::kError, t)) {
    write(Level::kError, t, line);
    flush();
    return true;
  }
  to_stderr(line);
  return false;
}

// A panic that ends the process is said on standard error as well: a person who
// started the program from a terminal, or a service manager, reads why it ended
// there, not in a log file they may never open.
void emit_ending(const std::string& line) {
  if (emit(line)) to_stderr(line);
}

std::string describe(const std::exception_ptr& error, bool& already_logged) {
  already_logged = false;
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    already_logged = true;
    return format_panic_line(p.message, p.location);
  } catch (const std::exception& e) {
    return format_panic_line(e.what(), boost::source_location());
  } catch (...) {
    return format_panic_line("", boost::source_location());
  }
}

[[noreturn]] void on_terminate() {
  bool logged = false;
  const std::string line = describe(std::current_exception(), logged);
  // A panic of another thread wrote its line before it escaped that thread: to
  // the log, or without one to standard error already.
  if (!logged) {
    emit_ending(line);
  } else if (enabled(Level::kError, target())) {
    to_stderr(line);
  }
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
  const std::string line = format_panic_line(message, location);
  if (std::this_thread::get_id() == g_main_thread) {
    emit_ending(line);
    // Nothing after this point may run: other threads keep going until the exit,
    // so static destructors are skipped rather than raced.
    std::_Exit(kPanicExitCode);
  }
  emit(line);
  throw Panic{std::string(message), location};
}

void exit_logged(std::string_view message, const boost::source_location& location) {
  emit(format_panic_line(message, location));
  std::_Exit(kPanicExitCode);
}

void fatal(std::string_view message, const Error& error, const boost::source_location& location) {
  panic(fmt::format("{}: {}", message, error.message()), location);
}

void report_uncaught_task_exception(std::exception_ptr error) noexcept {
  try {
    bool logged = false;
    const std::string line = describe(error, logged);
    if (!logged) (void)emit(line);
  } catch (...) {
    // Reporting must never end the thread that reports.
  }
}

}  // namespace quorbelle::log
