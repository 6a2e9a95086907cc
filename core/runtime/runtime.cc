#include "core/runtime/runtime.h"

#include "core/runtime/lanes.h"

#include <algorithm>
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

// An io_context whose services can be shut down before any context is destroyed:
// a task's frame on one loop may own objects of another (a connection on a lane
// holds the owner of an acceptor on the shared threads), so every loop of a
// runtime destroys its pending tasks first, and only then does any loop go away.
class Context : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  void destroy_pending() { shutdown(); }
};

// Marks a lane's io_context and names the shared executor of its runtime, where
// spawn() sends the detached tasks started from the lane.
class LaneHome : public boost::asio::execution_context::service {
 public:
  using key_type = LaneHome;
  static inline boost::asio::execution_context::id id;
  LaneHome(boost::asio::execution_context& context, Executor runtime_shared)
      : boost::asio::execution_context::service(context), shared(std::move(runtime_shared)) {}
  // For use_service, which asks for it only where has_service found it.
  explicit LaneHome(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
  const Executor shared;

 private:
  void shutdown() override {}
};

// `executor`, or the shared executor of its runtime when it is a lane's.
Executor detached_home(const Executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<LaneHome>(context)) return executor;
  return boost::asio::use_service<LaneHome>(context).shared;
}

// One event loop with one thread. Its io_context is told it has one thread, so it
// wakes no other thread for its own completions.
struct Lane {
  Lane() : context(1), work(context.get_executor()) {}
  Context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

// The lanes of one runtime.
struct LaneSet {
  std::mutex lock;
  bool stopped = false;
  std::vector<std::unique_ptr<Lane>> lanes;

  // Stops and joins every lane; none can be added afterwards.
  void stop() {
    std::vector<Lane*> all;
    {
      std::lock_guard guard(lock);
      stopped = true;
      for (auto& lane : lanes) all.push_back(lane.get());
    }
    for (Lane* lane : all) {
      lane->work.reset();
      lane->context.stop();
    }
    for (Lane* lane : all) {
      if (lane->thread.joinable()) lane->thread.join();
    }
  }
  void destroy_pending() {
    std::lock_guard guard(lock);
    for (auto& lane : lanes) lane->context.destroy_pending();
  }
};

// The pools spawn_blocking uses. A job goes to the pool of the runtime whose thread
// (shared or lane) awaits it, so one runtime's blocking work never queues behind
// another's, nor is dropped when another runtime stops first. A caller outside
// every runtime (a local loop in a test) gets the newest live pool, else a small
// shared fallback.
struct LivePool {
  const boost::asio::execution_context* context;
  boost::asio::thread_pool* pool;
  LaneSet* lanes;  // of the runtime that owns `pool`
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

  // In this order so that the pool (whose queued jobs hold tasks) goes before the
  // loops, and the loops only after ~Runtime has shut all of them down.
  LaneSet lanes;
  Context context;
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
    live_pools().push_back(LivePool{&impl_->context, &impl_->pool, &impl_->lanes});
  }
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([ctx = &impl_->context] { ctx->run(); });
  }
}

Runtime::~Runtime() {
  stop();
  impl_->context.destroy_pending();
  impl_->lanes.destroy_pending();
}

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
    impl_->lanes.stop();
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
  spawn_on(boost::asio::make_strand(detached_home(executor)), std::move(task));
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

std::vector<Executor> start_lanes(Runtime& runtime, std::size_t count) {
  const auto* context = &boost::asio::query(runtime.executor(), boost::asio::execution::context);
  std::lock_guard guard(pool_lock());
  auto& pools = live_pools();
  const auto owner = std::find_if(pools.begin(), pools.end(), [&](const LivePool& live) { return live.context == context; });
  if (owner == pools.end()) return {};
  const LivePool runtime_pool = *owner;
  std::lock_guard lanes_guard(runtime_pool.lanes->lock);
  if (runtime_pool.lanes->stopped) return {};
  std::vector<Executor> started;
  for (std::size_t i = 0; i < count; ++i) {
    auto lane = std::make_unique<Lane>();
    boost::asio::make_service<LaneHome>(lane->context, runtime.executor());
    pools.push_back(LivePool{&lane->context, runtime_pool.pool, runtime_pool.lanes});
    lane->thread = std::thread([ctx = &lane->context] { ctx->run(); });
    started.push_back(lane->context.get_executor());
    runtime_pool.lanes->lanes.push_back(std::move(lane));
  }
  return started;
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
