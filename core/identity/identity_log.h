#pragma once
// The identity module's only log output: three INFO lines, never with secrets.
#include <string_view>

namespace quorbelle::identity {

void log_identity_info(std::string_view message);

}  // namespace quorbelle::identity
