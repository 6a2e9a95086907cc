#include "core/identity/identity_log.h"

#include <cstdio>

namespace quorbelle::identity {

// Stands in until the process logger is wired here.
void log_identity_info(std::string_view message) {
  std::fprintf(stderr, "INFO quorbelle::identity: %.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace quorbelle::identity
