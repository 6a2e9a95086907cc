#pragma once
// Coroutine side of the parking mechanism (see wait_queue.h).
#include <memory>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/detail/wait_queue.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime::detail {

enum class Wake {
  kWoken,      // resumed by a waker (or ready at once); waiter->granted tells whether
               // something was handed over
  kCancelled,  // cancellation was requested; if waiter->granted, the grant must be
               // passed on by the caller
};

// True when the calling task can be cancelled from outside: it is a branch of a `||`
// selection, the inner operation of a timeout, or was started with a cancellation
// slot. Tasks started by spawn() or block_on() are not.
inline Task<bool> cancellable() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.slot().is_connected();
}

// Parks `waiter` unless `ready()` holds under its lock. A cancellation that arrives
// after the wake is still reported as kCancelled, so the caller never takes a value
// its own `||` selection or timeout has already given up on.
template <class Ready>
Task<Wake> park(std::shared_ptr<Waiter> waiter, Ready ready) {
  {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return Wake::kCancelled;
  }
  boost::system::error_code ec;
  co_await async_park(waiter, std::move(ready), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (ec || state.cancelled() != boost::asio::cancellation_type::none) co_return Wake::kCancelled;
  co_return Wake::kWoken;
}

}  // namespace quorbelle::runtime::detail
