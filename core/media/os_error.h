#pragma once
// Operating-system failures as error values of the matching kind, so that callers
// can tell a missing file from a refused one.
#include <string>
#include <system_error>

#include "core/base/error.h"

namespace quorbelle::media {

inline ErrorCode os_error_code(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return ErrorCode::kNotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return ErrorCode::kPermissionDenied;
  }
  if (ec == std::errc::file_exists) return ErrorCode::kAlreadyExists;
  return ErrorCode::kIo;
}

inline Error os_error(const std::error_code& ec, std::string message) {
  return Error(os_error_code(ec), std::move(message));
}

inline Error errno_error(int err, std::string message) {
  return os_error(std::error_code(err, std::generic_category()), std::move(message));
}

}  // namespace quorbelle::media
