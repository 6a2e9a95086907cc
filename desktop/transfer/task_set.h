#pragma once
// Work that one task runs side by side and takes back in the order it finishes:
// the META questions of an activation, the chunk requests of a window. Each piece
// runs as a task of its own on the owner's strand; its result goes into a queue
// that the owner reads. Dropping the set (or cancel()) abandons whatever is still
// running: its requests go with it and their answers are lost.
//
// A piece started with spawn_kept() is not abandoned by cancel(): it runs to its
// end and next() still hands its result over, so that an owner can wait for work
// that must not outlive it (a write into a file it is about to close). Dropping
// the set still cancels those too.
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
  explicit TaskSet(runtime::Executor executor) : scope_(executor), kept_scope_(std::move(executor)) {
    auto [tx, rx] = runtime::unbounded_channel<Done>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(runtime::Task<T> work) {
    ++pending_;
    scope_.spawn(run(tx_, std::move(work), false));
  }

  // As spawn(), but left running by cancel().
  void spawn_kept(runtime::Task<T> work) {
    ++pending_;
    ++kept_;
    kept_scope_.spawn(run(tx_, std::move(work), true));
  }

  // The next result to finish; nothing once every piece has been taken. A wait
  // cut short (a time limit around it) takes nothing.
  runtime::Task<std::optional<T>> next() {
    for (;;) {
      if (pending_ == 0) co_return std::nullopt;
      Result<Done> got = co_await rx_.recv();
      if (!got) co_return std::nullopt;
      // A piece abandoned by cancel() that ended anyway: nobody counts on it.
      if (cancelled_ && !got->kept) continue;
      --pending_;
      if (got->kept) --kept_;
      co_return std::move(got->value);
    }
  }

  std::size_t pending() const { return pending_; }

  // Abandons every piece still running but the kept ones; the results of those
  // are still taken with next(). Afterwards only spawn_kept() starts anything.
  void cancel() {
    scope_.cancel();
    cancelled_ = true;
    pending_ = kept_;
  }

 private:
  struct Done {
    T value;
    bool kept = false;
  };

  static runtime::Task<void> run(runtime::UnboundedSender<Done> tx, runtime::Task<T> work, bool kept) {
    T value = co_await std::move(work);
    // The set is gone when this fails; the result has nobody to go to.
    (void)tx.send(Done{std::move(value), kept});
  }

  runtime::TaskScope scope_;
  runtime::TaskScope kept_scope_;
  runtime::UnboundedSender<Done> tx_;
  runtime::Receiver<Done> rx_;
  std::size_t pending_ = 0;
  std::size_t kept_ = 0;
  bool cancelled_ = false;
};

}  // namespace quorbelle::desktop::transfer
