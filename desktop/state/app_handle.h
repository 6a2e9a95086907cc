#pragma once
// The application shell as the backend sees it: the one way to push a named event
// with a JSON payload to the page. The shell implements it; tests record the
// events. Callers ignore a failed emit unless their own contract says otherwise.
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quorbelle::desktop::state {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` ("new-message", "storage-volume-status") with `payload`, one
  // JSON text, to the page.
  virtual Status emit(std::string_view event, std::string payload) = 0;
};

}  // namespace quorbelle::desktop::state
