#include "core/runtime/runtime.h"

#include "core/runtime/detail/blocking_calls.h"
#include "core/runtime/lanes.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/thread_name.h"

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

// The blocking calls of one context's tasks that have not been posted back to it
// yet: a loop run by hand tells from them whether work on the pool is still to
// come back, and waits for it before it goes.
class BlockingCalls : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingCalls;
  static inline boost::asio::execution_context::id id;
  explicit BlockingCalls(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
  void begin() {
    std::lock_guard guard(lock_);
    ++out_;
  }
  void end() {
    std::lock_guard guard(lock_);
    if (--out_ == 0) back_.notify_all();
  }
  std::size_t out() {
    std::lock_guard guard(lock_);
    return out_;
  }
  void wait() {
    std::unique_lock guard(lock_);
    back_.wait(guard, [&] { return out_ == 0; });
  }

 private:
  void shutdown() override {}
  std::mutex lock_;
  std::condition_variable back_;
  std::size_t out_ = 0;
};

BlockingCalls& blocking_calls(const Executor& executor) {
  return boost::asio::use_service<BlockingCalls>(boost::asio::query(executor, boost::asio::execution::context));
}

// `executor`, or the shared executor of its runtime when it is a lane's.
Executor detached_home(const Executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<LaneHome>(context)) return executor;
  return boost::asio::use_service<LaneHome>(context).shared;
}

// The blocking pool: at most `max` threads, started as jobs come while none is
// free and ended after `keep_alive` without a job, so an idle process keeps
// none. A fixed pool kept all of its threads for the life of the process.
class BlockingPool;

// The pool's executor, for Asio's post(). Jobs never run inside post().
class BlockingExecutor {
 public:
  explicit BlockingExecutor(BlockingPool* pool) noexcept : pool_(pool) {}
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  BlockingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const;
  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return a.pool_ == b.pool_; }

 private:
  BlockingPool* pool_;
};

class BlockingPool : public boost::asio::execution_context {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
    // After a run() that returned, once the thread counts as idle again.
    virtual void complete() {}
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { std::move(fn)(); }
    F fn;
  };
  // Work whose caller hears of its end through `then`.
  template <class F, class Then>
  struct JobThen final : Job {
    JobThen(F f, Then t) : fn(std::move(f)), then(std::move(t)) {}
    void run() override { std::move(fn)(); }
    void complete() override { std::move(then)(); }
    F fn;
    Then then;
  };

  BlockingPool(std::size_t max, std::chrono::milliseconds keep_alive, std::string name)
      : max_(std::max<std::size_t>(1, max)), keep_alive_(keep_alive), name_(std::move(name)) {}
  // Queued jobs that never ran are destroyed here.
  ~BlockingPool() {
    stop();
    join();
  }

  Executor executor() { return BlockingExecutor(this); }

  // Queues `job`, and starts a thread for it when every live thread is taken.
  // Dropped once the pool has stopped.
  void post(std::unique_ptr<Job> job) {
    std::vector<std::thread> ended;
    {
      std::lock_guard guard(lock_);
      // A dropped job is destroyed outside the lock, as whatever it holds may
      // post again on its way out.
      if (stopped_) return;
      queue_.push_back(std::move(job));
      // The thread that waited least takes the job, so that the others stay idle
      // and end after the keep-alive; woken in turn, every thread would live on
      // as long as jobs come more often than the keep-alive.
      if (!idle_.empty()) {
        Idle* taker = idle_.back();
        idle_.pop_back();
        taker->woken = true;
        taker->wake.notify_one();
      } else if (live_ < max_) {
        // Every thread is busy or already woken for a job of its own.
        start_thread();
      }
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

  // The threads finish the job they run and take no other.
  void stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    for (Idle* idle : idle_) idle->wake.notify_one();
  }

  void join() {
    std::unique_lock guard(lock_);
    gone_.wait(guard, [this] { return live_ == 0; });
    std::vector<std::thread> ended;
    ended.swap(ended_);
    guard.unlock();
    for (auto& t : ended) t.join();
  }

  std::size_t live() const {
    std::lock_guard guard(lock_);
    return live_;
  }

 private:
  // Under lock_.
  void start_thread() {
    try {
      threads_.emplace_back();
      const auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { work(self); });
      ++live_;
    } catch (const std::system_error&) {
      threads_.pop_back();
      // No thread to be had: a live one takes the job when it is free. With
      // none at all the job waits for the next post that can start one.
    }
  }

  void work(std::list<std::thread>::iterator self) {
    name_this_thread(name_);
    std::unique_lock guard(lock_);
    for (;;) {
      if (stopped_) break;
      // Newest last: post() hands work to the back.
      Idle idle;
      if (!queue_.empty()) {
        std::unique_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        bool ran = false;
        try {
          job->run();
          ran = true;
        } catch (...) {
          detail::report_uncaught(std::current_exception());
        }
        guard.lock();
        // Idle again before the caller hears of the job: the work it hands the
        // pool next comes to this thread, not to one that would otherwise end.
        const bool waits = !stopped_ && queue_.empty();
        if (waits) idle_.push_back(&idle);
        guard.unlock();
        if (ran) {
          try {
            job->complete();
          } catch (...) {
            detail::report_uncaught(std::current_exception());
          }
        }
        job.reset();
        guard.lock();
        if (!waits) continue;
      } else {
        idle_.push_back(&idle);
      }
      idle.wake.wait_for(guard, keep_alive_, [&] { return stopped_ || idle.woken; });
      if (!idle.woken) {
        std::erase(idle_, &idle);
        break;
      }
      // Woken for a job, which a thread that just finished one may have taken
      // first: then this one waits again.
    }
    // The thread cannot join itself: the next post or join() does.
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    if (--live_ == 0) gone_.notify_all();
  }

  const std::size_t max_;
  const std::chrono::milliseconds keep_alive_;
  const std::string name_;
  // A thread waiting for a job.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;  // taken off idle_ by post(), with a job queued for it
  };

  mutable std::mutex lock_;
  std::condition_variable gone_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;
  std::vector<Idle*> idle_;  // the longest waiting first
  std::size_t live_ = 0;
  bool stopped_ = false;
};

boost::asio::execution_context& BlockingExecutor::query(boost::asio::execution::context_t) const noexcept {
  return *pool_;
}

template <class F>
void BlockingExecutor::execute(F&& f) const {
  pool_->post(std::make_unique<BlockingPool::JobOf<std::decay_t<F>>>(std::forward<F>(f)));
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
  BlockingPool* pool;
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

BlockingPool& blocking_pool_for(const boost::asio::any_io_executor& home) {
  const boost::asio::execution_context* context = nullptr;
  if (home) context = &boost::asio::query(home, boost::asio::execution::context);
  {
    std::lock_guard guard(pool_lock());
    const auto& pools = live_pools();
    for (const LivePool& live : pools) {
      if (live.context == context) return *live.pool;
    }
    if (!pools.empty()) return *pools.back().pool;
  }
  // Never destroyed: a job may be posted to it while statics go away.
  static BlockingPool* fallback = new BlockingPool(2, std::chrono::seconds(10), "blocking");
  return *fallback;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : context(static_cast<int>(options.threads)),
        work(context.get_executor()),
        pool(options.blocking_threads, options.blocking_keep_alive, options.blocking_thread_name),
        thread_name(options.thread_name) {}

  // In this order so that the pool (whose queued jobs hold tasks) goes before the
  // loops, and the loops only after ~Runtime has shut all of them down.
  LaneSet lanes;
  Context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  BlockingPool pool;
  std::vector<std::thread> threads;
  std::once_flag stopped;
  const std::string thread_name;
};

std::size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : Runtime(RuntimeOptions{.threads = threads, .blocking_threads = blocking_threads}) {}

Runtime::Runtime(RuntimeOptions options) {
  if (options.threads == 0) options.threads = processor_count();
  if (options.blocking_threads == 0) options.blocking_threads = std::max<std::size_t>(2, processor_count());
  impl_ = std::make_unique<Impl>(options);
  {
    std::lock_guard guard(pool_lock());
    live_pools().push_back(LivePool{&impl_->context, &impl_->pool, &impl_->lanes});
  }
  impl_->threads.reserve(options.threads);
  for (std::size_t i = 0; i < options.threads; ++i) {
    impl_->threads.emplace_back([ctx = &impl_->context, name = impl_->thread_name] {
      name_this_thread(name);
      ctx->run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  impl_->context.destroy_pending();
  impl_->lanes.destroy_pending();
}

Executor Runtime::executor() const { return impl_->context.get_executor(); }

Executor Runtime::blocking_executor() const { return impl_->pool.executor(); }

std::size_t Runtime::thread_count() const { return impl_->threads.size(); }

std::size_t Runtime::blocking_thread_count() const { return impl_->pool.live(); }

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

std::vector<Executor> start_lanes(Runtime& runtime, std::size_t count, std::string_view name) {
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
    lane->thread = std::thread([ctx = &lane->context, name = std::string(name.empty() ? "lane" : name)] {
      name_this_thread(name);
      ctx->run();
    });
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

std::size_t blocking_calls_out(const Executor& executor) { return blocking_calls(executor).out(); }

void wait_for_blocking_calls(const Executor& executor) { blocking_calls(executor).wait(); }

// A plain function returning the operation's awaitable, not a coroutine: no frame
// has to own `work` while it is queued on the pool.
Task<void> run_blocking(std::function<void()> work) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [](auto handler, std::function<void()> job) {
        auto home = boost::asio::get_associated_executor(handler);
        BlockingCalls* calls = home ? &blocking_calls(home) : nullptr;
        if (calls) calls->begin();
        // Resume the caller on its own executor, not on the pool thread.
        auto resume = [handler = std::move(handler), home, calls]() mutable {
          boost::asio::post(home, std::move(handler));
          if (calls) calls->end();
        };
        blocking_pool_for(home).post(
            std::make_unique<BlockingPool::JobThen<std::function<void()>, decltype(resume)>>(std::move(job),
                                                                                            std::move(resume)));
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace detail
}  // namespace quorbelle::runtime
