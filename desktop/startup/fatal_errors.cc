#include "desktop/startup/fatal_errors.h"

#include "core/log/panic.h"
#include "core/runtime/runtime.h"

namespace quorbelle::desktop {

void install_fatal_error_handlers(std::string_view target) {
  log::install_panic_handler(target);
  runtime::set_uncaught_task_handler(&log::report_uncaught_task_exception);
}

}  // namespace quorbelle::desktop
