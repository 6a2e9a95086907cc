#pragma once
// The error values of the runtime wrappers. Callers log the message text as it
// stands ("no available capacity", "channel closed"), so the texts are fixed.
#include <string_view>

#include "core/base/error.h"

namespace quorbelle::runtime {

inline constexpr std::string_view kNoCapacityText = "no available capacity";
inline constexpr std::string_view kChannelClosedText = "channel closed";
inline constexpr std::string_view kChannelEmptyText = "channel empty";
inline constexpr std::string_view kCancelledText = "operation cancelled";
inline constexpr std::string_view kTimeoutText = "deadline has elapsed";

// A bounded channel is full (kUnavailable: a later try may succeed).
inline Error no_capacity_error() { return {ErrorCode::kUnavailable, std::string(kNoCapacityText)}; }
// The other side of a channel or one-shot reply is gone (kClosed).
inline Error channel_closed_error() { return {ErrorCode::kClosed, std::string(kChannelClosedText)}; }
// try_recv found nothing queued while senders remain (kUnavailable).
inline Error channel_empty_error() { return {ErrorCode::kUnavailable, std::string(kChannelEmptyText)}; }
// A waiting operation was cancelled (by `timeout`, a `||` selection or its caller).
inline Error cancelled_error() { return {ErrorCode::kCancelled, std::string(kCancelledText)}; }
// `timeout` gave up on the inner operation (kTimeout, distinct from every other failure).
inline Error timeout_error() { return {ErrorCode::kTimeout, std::string(kTimeoutText)}; }

// `error` as a failed Result<T> and `value` as a successful one, also when T is
// itself a Result (a reply that carries the other side's own success or failure):
// there the plain conversions are ambiguous, or would fold an inner failure into
// the outer one.
template <class T>
Result<T> failed(Error error) {
  return Result<T>(boost::system::in_place_error, std::move(error));
}
template <class T>
Result<T> succeeded(T value) {
  return Result<T>(boost::system::in_place_value, std::move(value));
}

}  // namespace quorbelle::runtime
