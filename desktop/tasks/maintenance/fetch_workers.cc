/*
 * Moves content ids from a channel into a bounded queue and fetches them one by one. Two
 * coroutines share a FetchQueue: `intake` fills it without waiting for any fetch, and
 * `run_fetch_worker` empties it from the front. The mutex guards the containers and the closed
 * flag and is never held across a `co_await`; `ready` wakes the worker.
 */
#include "desktop/tasks/maintenance/fetch_workers.h"

#include <deque>
#include <mutex>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {
namespace {

std::string_view first16(std::string_view id) { return id.substr(0, 16); }

// The worker's own queue, filled by its intake and emptied by its fetch loop.
struct FetchQueue {
  explicit FetchQueue(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex lock;
  std::deque<std::string> queued;
  // Queued or being fetched.
  std::unordered_set<std::string> pending;
  bool closed = false;
  runtime::Notify ready;
};

runtime::Task<void> intake(FetchWorkerKind kind, runtime::Receiver<std::string> requests,
                           std::shared_ptr<FetchQueue> queue) {
  for (;;) {
    auto next = co_await requests.recv();
    if (!next) break;
    std::string_view dropped;
    {
      std::lock_guard guard(queue->lock);
      if (queue->pending.count(*next) != 0) {
        // Only waiting ids count here, not the one being fetched, so `pending` can hold one more
        // than the capacity.
        dropped = "already queued";
      } else if (queue->queued.size() >= queue->capacity) {
        dropped = "queue full";
      } else {
        queue->pending.insert(*next);
        queue->queued.push_back(*next);
      }
    }
    if (!dropped.empty()) {
      log::debug(kMaintenanceTarget, "[{}] {} not queued: {}", kind.name, first16(*next), dropped);
      continue;
    }
    queue->ready.notify_one();
  }
  {
    std::lock_guard guard(queue->lock);
    queue->closed = true;
  }
  // Wakes a worker waiting on an empty queue, which would otherwise not see that the queue has
  // closed.
  queue->ready.notify_one();
}

}  // namespace

runtime::Task<void> run_fetch_worker(FetchWorkerKind kind, runtime::Receiver<std::string> requests,
                                     OnDemandFetch fetch, std::size_t capacity) {
  // A capacity of 0 would drop every request, so it becomes 1.
  auto queue = std::make_shared<FetchQueue>(capacity == 0 ? 1 : capacity);
  runtime::spawn(co_await boost::asio::this_coro::executor, intake(kind, std::move(requests), queue));
  for (;;) {
    std::optional<std::string> cid;
    bool closed = false;
    {
      std::lock_guard guard(queue->lock);
      if (!queue->queued.empty()) {
        cid = std::move(queue->queued.front());
        queue->queued.pop_front();
      }
      // Read under the same lock as the queue: `closed` is set after the last push, so closed and
      // empty together mean nothing more will come.
      closed = queue->closed;
    }
    if (!cid) {
      if (closed) co_return;
      Status waited1 = co_await queue->ready.notified();
      if (!waited1) co_return;
      continue;
    }
    log::info(kMaintenanceTarget, "{}", fmt::format(fmt::runtime(kind.start_line), first16(*cid)));
    Status fetched = co_await fetch(*cid);
    if (!fetched) {
      log::warn(kMaintenanceTarget, "{}",
                fmt::format(fmt::runtime(kind.error_line), first16(*cid), fetched.error().message()));
    }
    std::lock_guard guard(queue->lock);
    // Reached after a failed fetch too, so the id can be requested again.
    queue->pending.erase(*cid);
  }
}

}  // namespace quorbelle::desktop::tasks
