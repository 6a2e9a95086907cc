#pragma once
// Work that one task runs side by side and takes back in the order it finishes:
// the META questions of an activation, the chunk requests of a window. Each piece
// runs as a task of its own on the owner's strand; its result goes into a queue
// that the owner reads. Dropping the set (or cancel()) abandons whatever is still
// running: its requests go with it and their answers are lost.
//
// Use a set from the task that made it only (the strand it was made on).
#include <cstddef>
#include <optional>
#include <utility>

#include "core/runtime/channel.h"
#include "core/runtime/task.h"
#include "core/runtime/task_scope.h"

namespace quorbelle::desktop::transfer {

template <class T>
class TaskSet {
 public:
  explicit TaskSet(runtime::Executor executor) : scope_(std::move(executor)) {
    auto [tx, rx] = runtime::unbounded_channel<T>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(runtime::Task<T> work) {
    ++pending_;
    scope_.spawn(run(tx_, std::move(work)));
  }

  // The next result to finish; nothing once every piece has been taken. A wait
  // cut short (a time limit around it) takes nothing.
  runtime::Task<std::optional<T>> next() {
    if (pending_ == 0) co_return std::nullopt;
    Result<T> got = co_await rx_.recv();
    if (!got) co_return std::nullopt;
    --pending_;
    co_return std::move(*got);
  }

  std::size_t pending() const { return pending_; }

  // Abandons every piece still running; their results are never taken. The set
  // is not used again afterwards.
  void cancel() {
    scope_.cancel();
    pending_ = 0;
  }

 private:
  static runtime::Task<void> run(runtime::UnboundedSender<T> tx, runtime::Task<T> work) {
    T value = co_await std::move(work);
    // The set is gone when this fails; the result has nobody to go to.
    (void)tx.send(std::move(value));
  }

  runtime::TaskScope scope_;
  runtime::UnboundedSender<T> tx_;
  runtime::Receiver<T> rx_;
  std::size_t pending_ = 0;
};

}  // namespace quorbelle::desktop::transfer
