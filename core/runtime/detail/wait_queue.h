#pragma once
// The one parking mechanism behind channels, one-shot replies, the mutex, the
// semaphore, notify and the manual clock.
//
// A coroutine that must wait registers a Waiter in its owner's WaitQueue under the
// owner's std::mutex and suspends. Whoever makes progress possible unlinks the
// waiter under that lock, releases the lock and then calls wake(): the completion is
// always posted to the waiter's own executor, never run inline, so no lock is held
// while a waiter resumes and two sides on different threads never race on a frame.
//
// A wake carries no payload: the woken coroutine takes what it was promised itself
// after resuming, and first checks whether its own cancellation was requested in the
// meantime. That is what keeps a value from being lost when a `||` selection or a
// timeout cancels the waiting side at the moment it is woken.
//
// Waiting must happen inside a task started by runtime::spawn (or block_on): those
// run on a strand, so cancellation signals and completions of one task never run
// concurrently with each other.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

namespace quorbelle::runtime::detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class WaitQueue;

// One parked operation. Shared by its queue, its cancellation handler and the
// posted completion, so whichever of them runs last frees it.
struct Waiter : std::enable_shared_from_this<Waiter> {
  // Optional because any_completion_handler's move assignment recurses forever in
  // Boost 1.81; it is only ever constructed in place and moved out.
  std::optional<WakeHandler> handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  // Keeps the owner (and so `lock` and `queue`) alive while a cancellation may still
  // arrive for this waiter.
  std::shared_ptr<void> owner;
  std::mutex* lock = nullptr;
  WaitQueue* queue = nullptr;
  // Intrusive links, guarded by *lock.
  std::shared_ptr<Waiter> next;
  Waiter* prev = nullptr;
  bool queued = false;
  // Set under the lock by a waker that handed this waiter something (a permit, the
  // lock, a notification); a cancelled waiter that was granted must pass it on.
  bool granted = false;
};

// FIFO of waiters. Not thread-safe by itself: every call happens under the owner's
// std::mutex.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  void push_back(std::shared_ptr<Waiter> waiter);
  // Unlinks and returns the oldest waiter, or null.
  std::shared_ptr<Waiter> pop_front();
  // Unlinks `waiter` when it is queued here; false when it already left the queue.
  bool remove(Waiter& waiter);
  // Calls fn(Waiter&) for each queued waiter in order (fn must not modify the queue).
  template <class F>
  void for_each(F&& fn) const {
    for (Waiter* w = head_.get(); w != nullptr; w = w->next.get()) fn(*w);
  }

 private:
  std::shared_ptr<Waiter> head_;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Posts the waiter's completion with `ec` to its executor. Call without the lock.
void wake(std::shared_ptr<Waiter> waiter, boost::system::error_code ec = {});

// Wakes every waiter of `queue` with operation_aborted (they report kCancelled);
// for owners that are destroyed while tasks still wait on them. Takes `lock`.
void abort_all(std::mutex& lock, WaitQueue& queue);

// Cancellation entry point installed in the waiter's slot.
void cancel_waiter(const std::shared_ptr<Waiter>& waiter);

// Starts a wait for `waiter` (made by make_waiter). Under the waiter's lock,
// `ready()` decides whether to complete at once (true) or to park the waiter on its
// queue (false). The completion is void(error_code): success when woken (or ready
// at once), operation_aborted when cancelled while parked.
template <class Token, class Ready>
auto async_park(std::shared_ptr<Waiter> waiter, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [waiter = std::move(waiter), ready = std::move(ready)](auto handler) mutable {
        waiter->executor = boost::asio::any_io_executor(
            boost::asio::get_associated_executor(handler, boost::asio::system_executor()));
        waiter->slot = boost::asio::get_associated_cancellation_slot(handler);
        waiter->handler.emplace(std::move(handler));
        if (waiter->slot.is_connected()) {
          waiter->slot.assign([w = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto strong = w.lock()) cancel_waiter(strong);
          });
        }
        bool now = false;
        {
          std::lock_guard guard(*waiter->lock);
          now = ready();
          if (!now) waiter->queue->push_back(waiter);
        }
        if (now) wake(std::move(waiter));
      },
      token);
}

// A waiter bound to an owner's lock and queue (not yet parked).
inline std::shared_ptr<Waiter> make_waiter(std::shared_ptr<void> owner, std::mutex& lock,
                                           WaitQueue& queue) {
  auto waiter = std::make_shared<Waiter>();
  waiter->owner = std::move(owner);
  waiter->lock = &lock;
  waiter->queue = &queue;
  return waiter;
}

}  // namespace quorbelle::runtime::detail
