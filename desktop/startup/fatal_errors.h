#pragma once
// Start-up step 4: every fatal error of the process ends in the log as one
// "[PANIC] <message> at <location>" line. Panics on the main thread and uncaught
// exceptions end the process with exit code 101; a panic inside a runtime task ends
// only that task.
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quorbelle::desktop {

// Call once from the main thread, after the log is installed.
void install_fatal_error_handlers(std::string_view target);

// Whether a start that cannot go on also says why in a dialog: true when there
// is a display and the window was not declined (--no-window). Off until set.
void show_start_failures_in_a_dialog(bool shown);

// "<message>: <error>", the text of a failed start.
std::string start_failure_text(std::string_view message, const Error& error);

// Ends a start that cannot go on: the reason goes to standard error (which a
// person who started the program from a terminal reads, and a service manager
// keeps), to a dialog when there is a display to show one on (it waits there
// until closed), and, once the log exists (`logged`), to the log as the
// "[PANIC]" line (log::exit_logged: standard error has it once). Exit code 101
// either way.
[[noreturn]] void stop_start(std::string_view message, const Error& error, bool logged = true);

}  // namespace quorbelle::desktop
