/*
 * Ends a start that cannot go on and installs the handlers for panics and uncaught task
 * exceptions. One text goes to standard error, then to a dialog if enabled, then to the log if the
 * caller asks for it.
 */
#include "desktop/startup/fatal_errors.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log/panic.h"
#include "core/runtime/runtime.h"
#include "shell/window/shell_window.h"

namespace quorbelle::desktop {
namespace {

std::atomic<bool> g_dialog{false};

}  // namespace

void show_start_failures_in_a_dialog(bool shown) { g_dialog = shown; }

std::string start_failure_text(std::string_view message, const Error& error) {
  return fmt::format("{}: {}", message, error.message());
}

void stop_start(std::string_view message, const Error& error, bool logged) {
  const std::string text = start_failure_text(message, error);
  std::fprintf(stderr, "quorbelle: %s\n", text.c_str());
  std::fflush(stderr);
  // The result is dropped because standard error already has the text, flushed above.
  if (g_dialog) (void)shell::show_error_dialog("Quorbelle no puede arrancar", text);
  if (logged) log::exit_logged(text);
  std::exit(log::kPanicExitCode);
}

void install_fatal_error_handlers(std::string_view target) {
  log::install_panic_handler(target);
  runtime::set_uncaught_task_handler(&log::report_uncaught_task_exception);
}

}  // namespace quorbelle::desktop
