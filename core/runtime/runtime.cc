#include "core/runtime/runtime.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorbelle::runtime {
namespace {

std::mutex& hook_lock() {
  static std::mutex lock;
  return lock;
}

std::function<void(std::exception_ptr)>& hook() {
  static std::function<void(std::exception_ptr)> handler;
  return handler;
}

// The pools spawn_blocking uses. A job goes to the pool of the runtime whose thread
// awaits it, so one runtime's blocking work never queues behind another's, nor is
// dropped when another runtime stops first. A caller outside every runtime (a local
// loop in a test) gets the newest live pool, else a small shared fallback.
struct LivePool {
  const boost::asio::execution_context* context;
  boost::asio::thread_pool* pool;
};
std::mutex& pool_lock() {
  static std::mutex lock;
  return lock;
}
std::vector<LivePool>& live_pools() {
  static std::vector<LivePool> pools;
  return pools;
}

Executor blocking_executor_for(const boost::asio::any_io_executor& home) {
  const boost::asio::execution_context* context = nullptr;
  if (home) context = &boost::asio::query(home, boost::asio::execution::context);
  {
    std::lock_guard guard(pool_lock());
    const auto& pools = live_pools();
    for (const LivePool& live : pools) {
      if (live.context == context) return live.pool->get_executor();
    }
    if (!pools.empty()) return pools.back().pool->get_executor();
  }
  static boost::asio::thread_pool fallback(2);
  return fallback.get_executor();
}

std::size_t default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t threads, std::size_t blocking)
      : context(static_cast<int>(threads)), work(context.get_executor()), pool(blocking) {}

  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads) {
  if (threads == 0) threads = default_threads();
  if (blocking_threads == 0) blocking_threads = std::max<std::size_t>(2, default_threads());
  impl_ = std::make_unique<Impl>(threads, blocking_threads);
  {
    std::lock_guard guard(pool_lock());
    live_pools().push_back(LivePool{&impl_->context, &impl_->pool});
  }
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([ctx = &impl_->context] { ctx->run(); });
  }
}

Runtime::~Runtime() { stop(); }

Executor Runtime::executor() const { return impl_->context.get_executor(); }

Executor Runtime::blocking_executor() const { return impl_->pool.get_executor(); }

std::size_t Runtime::thread_count() const { return impl_->threads.size(); }

void Runtime::stop() {
  std::call_once(impl_->stopped, [this] {
    {
      std::lock_guard guard(pool_lock());
      auto& pools = live_pools();
      std::erase_if(pools, [&](const LivePool& live) { return live.pool == &impl_->pool; });
    }
    impl_->work.reset();
    impl_->context.stop();
    for (auto& t : impl_->threads) {
      if (t.joinable()) t.join();
    }
    impl_->pool.stop();
    impl_->pool.join();
  });
}

void Runtime::block_on_void(Task<void> task) {
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(impl_->context), std::move(task),
                        [&done](std::exception_ptr failure) {
                          if (failure) {
                            done.set_exception(failure);
                          } else {
                            done.set_value();
                          }
                        });
  finished.get();
}

void spawn(const Executor& executor, Task<void> task) {
  spawn_on(boost::asio::make_strand(executor), std::move(task));
}

void spawn_on(const Executor& executor, Task<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (failure) detail::report_uncaught(failure);
  });
}

Executor as_strand(const Executor& executor) {
  if (executor.target<boost::asio::strand<Executor>>() != nullptr ||
      executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr) {
    return executor;
  }
  return boost::asio::make_strand(executor);
}

void set_uncaught_task_handler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard guard(hook_lock());
  hook() = std::move(handler);
}

namespace detail {

void report_uncaught(std::exception_ptr failure) {
  std::function<void(std::exception_ptr)> handler;
  {
    std::lock_guard guard(hook_lock());
    handler = hook();
  }
  if (!handler) return;
  try {
    handler(failure);
  } catch (...) {
    // The hook must not take the io_context thread down with it.
  }
}

// A plain function returning the operation's awaitable, not a coroutine: no frame
// has to own `work` while it is queued on the pool.
Task<void> run_blocking(std::function<void()> work) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [](auto handler, std::function<void()> job) {
        auto home = boost::asio::get_associated_executor(handler);
        auto pool = blocking_executor_for(home);
        boost::asio::post(pool, [job = std::move(job), handler = std::move(handler), home]() mutable {
          job();
          // Resume the caller on its own executor, not on the pool thread.
          boost::asio::post(home, std::move(handler));
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace detail
}  // namespace quorbelle::runtime
