/*
 * Holds the out-of-line parts of the error type: code names, the retry rule, context prefixes and
 * the bridge to exceptions. Error values are not changed here; adding context builds a new one.
 */
#include "core/base/error.h"

#include <stdexcept>

namespace quorbelle {

std::string_view error_code_name(ErrorCode code) {
  // Without a default label, compilers can warn when a new code has no name. The return after the
  // switch covers values outside the enumeration.
  switch (code) {
    case ErrorCode::kInvalidArgument: return "invalid argument";
    case ErrorCode::kInvalidData: return "invalid data";
    case ErrorCode::kUnexpectedEof: return "unexpected end of file";
    case ErrorCode::kWriteZero: return "write zero";
    case ErrorCode::kNotFound: return "not found";
    case ErrorCode::kAlreadyExists: return "already exists";
    case ErrorCode::kPermissionDenied: return "permission denied";
    case ErrorCode::kTimeout: return "timed out";
    case ErrorCode::kCancelled: return "cancelled";
    case ErrorCode::kClosed: return "closed";
    case ErrorCode::kReset: return "reset";
    case ErrorCode::kUnsupported: return "unsupported";
    case ErrorCode::kUnavailable: return "unavailable";
    case ErrorCode::kResourceExhausted: return "resource exhausted";
    case ErrorCode::kIo: return "i/o error";
    case ErrorCode::kInternal: return "internal error";
  }
  return "unknown error";
}

bool Error::retryable() const {
  return code_ == ErrorCode::kTimeout || code_ == ErrorCode::kUnavailable || code_ == ErrorCode::kIo;
}

// Repeated calls put the outermost context first: "no answer" with "dial", then "peer", reads
// "peer: dial: no answer".
Error Error::with_context(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += message_;
  return {code_, std::move(text)};
}

void throw_exception_from_error(const Error& error, const boost::source_location& /*loc*/) {
  // The exception carries the message alone; the code is lost.
  throw std::runtime_error(error.message());
}

}  // namespace quorbelle
