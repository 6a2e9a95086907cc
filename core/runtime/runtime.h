#pragma once
// The process's asynchronous runtime: a multi-threaded Asio io_context for tasks
// and a thread pool for blocking work.
//
//   runtime::Runtime rt;                         // hardware-concurrency threads
//   runtime::spawn(rt.executor(), serve());       // detached task
//   int n = rt.block_on(count_peers());           // main thread waits for a result
//
// Every spawned task runs on a strand of its own: the task (including the branches
// of a `||` inside it) never runs on two threads at once, while different tasks run
// in parallel. Shared state between tasks goes through the channels, one-shot
// replies, Mutex, Semaphore and Notify of this folder, never a std::mutex held
// across `co_await`.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/runtime/task.h"

namespace quorbelle::runtime {

// The processors this process may run on (its affinity mask, as nproc counts
// them), at least 1.
std::size_t processor_count();

// How a Runtime is made. Threads carry the names given here, so that `top -H`
// shows what runs (the kernel keeps 15 bytes of a name).
struct RuntimeOptions {
  // 0: processor_count().
  std::size_t threads = 0;
  // The most blocking threads at once; 0: processor_count(), at least 2. They
  // start as work comes and end after `blocking_keep_alive` without any.
  std::size_t blocking_threads = 0;
  std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
  std::string thread_name = "qb-worker";
  std::string blocking_thread_name = "qb-blocking";
};

class Runtime {
 public:
  // `threads` == 0 means processor_count(); `blocking_threads` == 0 means the
  // same count, at least 2 (as RuntimeOptions).
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  explicit Runtime(RuntimeOptions options);
  // stop() and join.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor (spawn() puts each task on a strand of it).
  Executor executor() const;
  // Executor of the blocking pool (spawn_blocking uses it while this runtime lives).
  Executor blocking_executor() const;
  std::size_t thread_count() const;
  // Blocking threads alive right now, busy or waiting for work.
  std::size_t blocking_thread_count() const;

  // Runs `task` on the runtime and waits for its result on the calling thread. Call
  // from outside the runtime's threads only (typically main). An exception thrown by
  // the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(store_into(std::move(task), out));
      return std::move(*out);
    }
  }

  // Stops the io_context and the pool and joins their threads; unfinished tasks are
  // destroyed. Idempotent.
  void stop();

 private:
  template <class T>
  static Task<void> store_into(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  void block_on_void(Task<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `task` detached on a new strand of `executor`. An exception escaping the
// task ends only that task; it is passed to the uncaught-task handler.
void spawn(const Executor& executor, Task<void> task);

// Starts `task` detached on `executor` itself, keeping the strand it names, so the
// task shares that strand with whoever runs there (an object and the tasks that
// touch its state). Exceptions as for spawn().
void spawn_on(const Executor& executor, Task<void> task);

// `executor` when it is a strand already (the runtime's, or one of an
// io_context), else a new strand of it.
Executor as_strand(const Executor& executor);

// Process-wide hook for exceptions that escape spawned tasks (default: ignore).
// Called on the thread that ran the task; must not throw.
void set_uncaught_task_handler(std::function<void(std::exception_ptr)> handler);

namespace detail {
// Runs `work` on the blocking pool and resumes the caller on its own executor.
Task<void> run_blocking(std::function<void()> work);
// Hands `failure` to the uncaught-task handler.
void report_uncaught(std::exception_ptr failure);
}  // namespace detail

// Runs `fn` on the blocking pool (the live Runtime's, else a small process-wide
// pool) and returns its result to the calling task on the task's own executor. For
// CPU or disk work that must not stall the network threads. `fn` itself cannot be
// cancelled: a timeout around it waits for it to return. An exception thrown by `fn`
// is rethrown in the caller.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking([&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    co_await detail::run_blocking([&] {
      try {
        out.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

}  // namespace quorbelle::runtime
