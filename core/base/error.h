#pragma once
// Error values shared by every module. Fallible functions return Result<T>; nothing
// throws across a module boundary. The code says what a caller can do about a
// failure (retry, give up, report bad input), the message says what happened.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace quorbelle {

enum class ErrorCode {
  kInvalidArgument,    // the caller passed something unusable; retrying won't help
  kInvalidData,        // bytes from outside (peer, file, page) do not parse
  kUnexpectedEof,      // the input ended before a complete value
  kWriteZero,          // a sink accepted no more bytes
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kTimeout,            // transient: a retry may succeed
  kCancelled,
  kClosed,             // the other end or a channel is gone
  kReset,              // a stream was reset by either end (its connection may live on)
  kUnsupported,        // the other side, or this transport, does not speak what was asked
  kUnavailable,        // transient: a resource is busy or full
  kResourceExhausted,  // a bound was reached
  kIo,                 // an operating-system or library failure
  kInternal,           // a broken invariant of ours
};

std::string_view error_code_name(ErrorCode code);

class Error {
 public:
  // boost::system::result needs a default; it is never a real failure.
  Error() = default;
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // "<message>" as the log and the page show it.
  const std::string& to_string() const { return message_; }
  // True for failures where the same call may succeed later without any change.
  bool retryable() const;
  // A new error with "<context>: " put before the message, same code.
  Error with_context(std::string_view context) const;

  bool operator==(const Error& other) const = default;

 private:
  ErrorCode code_ = ErrorCode::kInternal;
  std::string message_;
};

inline Error invalid_data(std::string message) { return {ErrorCode::kInvalidData, std::move(message)}; }
inline Error invalid_argument(std::string message) {
  return {ErrorCode::kInvalidArgument, std::move(message)};
}
inline Error io_error(std::string message) { return {ErrorCode::kIo, std::move(message)}; }

// boost::system::result calls this (found by argument-dependent lookup) when
// value() is used on an error; we only let that happen in tests.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

// A value or the error that kept it from being made: boost::system::result with
// its whole interface, marked [[nodiscard]] so that a result nobody looks at is
// a compile error. Where dropping one is right, say why and cast it to void.
template <class T, class E = Error>
class [[nodiscard]] Result : public boost::system::result<T, E> {
 public:
  using Base = boost::system::result<T, E>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(other)) {}
};

// Result of an operation that yields nothing but can fail.
using Status = Result<void>;

}  // namespace quorbelle
