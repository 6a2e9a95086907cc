#pragma once
// Tasks that are started for one owner and cancelled together when it shuts down,
// so that none of them is left waiting for ever on something that has gone (a
// socket, a timer, a notification) and keeps its frame, and what it holds, alive.
//
//   runtime::TaskScope tasks(strand);
//   tasks.spawn(serve(connection));      // runs on `strand` itself
//   ...
//   tasks.cancel();                      // every running task is cancelled
//
// A cancelled task sees the cancellation at the operation it waits on (the
// runtime's waits then fail with kCancelled, Asio operations with
// operation_aborted), and its next co_await throws operation_aborted, which
// unwinds it. That exception is expected and dropped; any other exception that
// escapes a task goes to the uncaught-task handler, as for spawn().
//
// Not thread-safe: use a scope from its executor (the owner's strand), or from a
// single-threaded context.
#include <cstddef>
#include <memory>

#include "core/runtime/task.h"

namespace quorbelle::runtime {

class TaskScope {
 public:
  explicit TaskScope(Executor executor);
  // Cancels the tasks still running; they end on their executor afterwards.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `task` detached on the scope's executor. After cancel() the task is
  // dropped without being started.
  void spawn(Task<void> task);
  // Terminal cancellation for every task still running. Idempotent.
  void cancel();
  bool cancelled() const;
  // Tasks started and not yet finished.
  std::size_t size() const;
  const Executor& executor() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorbelle::runtime
