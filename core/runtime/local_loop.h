#pragma once
// A single-threaded event loop that runs only when asked: for tests (together with
// ManualClock) and small tools. Everything it runs runs on the calling thread, in
// the order it was posted, so a test can interleave its own steps with the tasks'.
//
//   runtime::LocalLoop loop;
//   runtime::ManualClock clock;
//   loop.spawn(ticker(clock));
//   loop.poll();                 // the ticker is now asleep
//   clock.advance(1s);
//   loop.poll();                 // ... and has ticked once
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime/task.h"

namespace quorbelle::runtime {

class LocalLoop {
 public:
  LocalLoop();
  // Destroys unfinished tasks, once the blocking calls of its tasks are back:
  // their work may use what the tasks own, and comes back through the loop.
  ~LocalLoop();
  LocalLoop(const LocalLoop&) = delete;
  LocalLoop& operator=(const LocalLoop&) = delete;

  Executor executor() const;
  // Starts `task` detached, as runtime::spawn does.
  void spawn(Task<void> task);
  // Runs handlers that are ready until none is left; returns how many ran.
  std::size_t poll();
  // Calls of spawn_blocking made by its tasks whose work has not been posted back
  // to the loop yet: while there are any, poll() has more to come.
  std::size_t blocking_calls() const;
  // Runs the loop until `task` finishes and returns its result (rethrowing its
  // exception). Never returns if the task waits for something nobody will do.
  template <class T>
  T run(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      run_void(std::move(task));
    } else {
      std::optional<T> out;
      run_void(store_into(std::move(task), out));
      return std::move(*out);
    }
  }

 private:
  template <class T>
  static Task<void> store_into(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  void run_void(Task<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelle::runtime
