#pragma once
// Runs coroutines to completion on a private io_context, for the stack's tests.
#include <concepts>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/io/async_stream.h"

namespace p2p::testing {

// Spawns each task; run() then drives them all until none is left.
class Runner {
 public:
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // The result is stored from inside the coroutine, so T need not be
  // default-constructible (co_spawn's own completion would require that).
  template <class T>
  void spawn(quorbelle::io::Task<T> task, T* out) {
    spawn(store(std::move(task), out));
  }
  void spawn(quorbelle::io::Task<void> task) {
    boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // For coroutine lambdas: pass the lambda itself, not its call. co_spawn keeps the
  // closure (and so its captures) alive until the coroutine ends; a temporary
  // closure called in place would die while its coroutine still runs.
  template <class F, class T>
    requires std::invocable<F&>
  void spawn(F f, T* out) {
    spawn([f = std::move(f), out]() mutable -> quorbelle::io::Task<void> { *out = co_await f(); });
  }
  template <class F>
    requires std::invocable<F&>
  void spawn(F f) {
    boost::asio::co_spawn(io_, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void run() {
    io_.run();
    io_.restart();
  }
  // Runs until nothing is ready: what is left waits for input that may never come.
  void run_until_idle() {
    while (io_.poll() > 0) {
    }
    io_.restart();
  }

 private:
  template <class T>
  static quorbelle::io::Task<void> store(quorbelle::io::Task<T> task, T* out) {
    *out = co_await std::move(task);
  }
  boost::asio::io_context io_;
};

}  // namespace p2p::testing
