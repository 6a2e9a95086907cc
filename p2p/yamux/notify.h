#pragma once
// A wake-up signal for coroutines on one executor: waiters re-check their condition
// after every notify_all(). Built on a timer that never expires on its own, so a
// wait costs no thread and is cancelled with the object that owns the signal.
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/io/async_stream.h"

namespace p2p {

class Notify {
 public:
  explicit Notify(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Completes at the next notify_all() (or when the owner is destroyed).
  quorbelle::io::Task<void> wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void notify_all() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace p2p
