#pragma once
// Start-up step 4: every fatal error of the process ends in the log as one
// "[PANIC] <message> at <location>" line. Panics on the main thread and uncaught
// exceptions end the process with exit code 101; a panic inside a runtime task ends
// only that task.
#include <string_view>

namespace quorbelle::desktop {

// Call once from the main thread, after the log is installed.
void install_fatal_error_handlers(std::string_view target);

}  // namespace quorbelle::desktop
