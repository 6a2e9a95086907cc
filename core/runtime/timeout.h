#pragma once
// Time limits for asynchronous operations.
//
//   auto reply = co_await runtime::timeout(std::chrono::seconds(10), rx.recv());
//   if (!reply && reply.error().code() == ErrorCode::kTimeout) ...   // "deadline has elapsed"
//
// When the limit passes first, the inner operation is cancelled (Asio terminal
// cancellation reaches whatever it is waiting on: a channel, a timer, a socket) and
// `timeout` returns once it has wound down, with kTimeout. An inner operation that
// ignores cancellation (a spawn_blocking call, say) is waited for.
//
// The result is flattened: timing Task<Result<U>> gives Result<U> (the inner error
// or the timeout error); Task<U> gives Result<U>; Task<void> gives Status.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/error.h"
#include "core/runtime/clock.h"
#include "core/runtime/errors.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime {

namespace detail {

template <class T>
struct TimeoutTraits {
  using type = Result<T>;
};
template <class U>
struct TimeoutTraits<Result<U>> {
  using type = Result<U>;
};
template <>
struct TimeoutTraits<void> {
  using type = Status;
};

// An exception is turned into a value so that the selection below sees the inner
// branch finish (Asio's `||` would otherwise wait for the timer).
template <class T>
struct Captured {
  std::exception_ptr failure;
  std::optional<T> value;
};
template <>
struct Captured<void> {
  std::exception_ptr failure;
};

template <class T>
Task<Captured<T>> capture(Task<T> task) {
  Captured<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

template <class T>
using TimeoutResult = typename detail::TimeoutTraits<T>::type;

// Runs `task` for at most `limit` of `clock`'s time.
template <class T>
Task<TimeoutResult<T>> timeout(Clock& clock, Duration limit, Task<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (detail::capture(std::move(task)) || clock.sleep(limit));
  if (outcome.index() == 1) {
    // The timer also ends early when the caller itself is being cancelled.
    if (!std::get<1>(outcome)) co_return cancelled_error();
    co_return timeout_error();
  }
  auto& done = std::get<0>(outcome);
  if (done.failure) std::rethrow_exception(done.failure);
  if constexpr (std::is_void_v<T>) {
    co_return Status{};
  } else {
    co_return TimeoutResult<T>(std::move(*done.value));
  }
}

// Runs `task` for at most `limit` of real time.
template <class T>
Task<TimeoutResult<T>> timeout(Duration limit, Task<T> task) {
  return timeout(system_clock(), limit, std::move(task));
}

}  // namespace quorbelle::runtime
