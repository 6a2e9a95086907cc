#pragma once
// Fatal errors. A failure the code cannot recover from calls panic(). The panic
// writes "[PANIC] <message> at <file:line:column>" to the log at error level and
// flushes it; then, on the main thread, the line goes to standard error too and the
// process ends with exit code 101, and on any other thread the calling task or
// thread ends by unwinding with `Panic`.
//
// `Panic` deliberately does not derive from std::exception: ordinary error handling
// (catch (const std::exception&)) must not swallow it. The runtime's detached tasks
// catch everything that escapes them and hand it to report_uncaught_task_exception();
// a plain thread that lets it escape ends the process through the terminate handler
// with exit code 101, its line on standard error too.
#include <exception>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>

#include "core/base/error.h"

namespace quorbelle::log {

inline constexpr int kPanicExitCode = 101;

struct Panic {
  std::string message;
  boost::source_location location;
};

// "[PANIC] <message> at <file>:<line>:<column>"; "?" for an empty message or a
// missing location. File names are shown relative to the source tree.
std::string format_panic_line(std::string_view message, const boost::source_location& location);

// Takes over fatal-error handling for the process: remembers the calling thread as
// the main thread and replaces the terminate handler (an uncaught exception logs its
// "[PANIC]" line and ends the process with 101). Lines go to `target`.
void install_panic_handler(std::string_view target = "quorbelle_desktop");

[[noreturn]] void panic(std::string_view message,
                        const boost::source_location& location = BOOST_CURRENT_LOCATION);

// panic() with "<message>: <error>", the form of every fatal start-up failure.
[[noreturn]] void fatal(std::string_view message, const Error& error,
                        const boost::source_location& location = BOOST_CURRENT_LOCATION);

// For a failure whose reason the caller has already said on standard error in its
// own words: the "[PANIC]" line goes to the log alone (to standard error only
// without a log), and the process ends with exit code 101 from any thread.
[[noreturn]] void exit_logged(std::string_view message,
                              const boost::source_location& location = BOOST_CURRENT_LOCATION);

// For the runtime's uncaught-task handler: logs the "[PANIC]" line of an exception
// that ended a task (a Panic has logged its own line already) and returns, so only
// that task ends.
void report_uncaught_task_exception(std::exception_ptr error) noexcept;

}  // namespace quorbelle::log
