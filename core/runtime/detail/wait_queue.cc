#include "core/runtime/detail/wait_queue.h"

#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace quorbelle::runtime::detail {

void WaitQueue::push_back(std::shared_ptr<Waiter> waiter) {
  Waiter* raw = waiter.get();
  raw->queued = true;
  raw->queue = this;
  raw->next = nullptr;
  raw->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = std::move(waiter);
  } else {
    head_ = std::move(waiter);
  }
  tail_ = raw;
  ++size_;
}

std::shared_ptr<Waiter> WaitQueue::pop_front() {
  if (!head_) return nullptr;
  std::shared_ptr<Waiter> first = head_;
  remove(*first);
  return first;
}

bool WaitQueue::remove(Waiter& waiter) {
  if (!waiter.queued || waiter.queue != this) return false;
  std::shared_ptr<Waiter> next = std::move(waiter.next);
  if (next) next->prev = waiter.prev;
  if (tail_ == &waiter) tail_ = waiter.prev;
  // Moving `next` into the predecessor (or the head) drops the last queue reference
  // to `waiter`; callers hold their own reference.
  if (waiter.prev != nullptr) {
    waiter.prev->next = std::move(next);
  } else {
    head_ = std::move(next);
  }
  waiter.prev = nullptr;
  waiter.queued = false;
  --size_;
  return true;
}

void wake(std::shared_ptr<Waiter> waiter, boost::system::error_code ec) {
  boost::asio::any_io_executor ex = waiter->executor;
  boost::asio::post(ex, [waiter = std::move(waiter), ec]() mutable {
    // The slot belongs to the caller's frame; after the handler runs the caller may
    // install another operation there, so detach ours first.
    if (waiter->slot.is_connected()) waiter->slot.clear();
    WakeHandler handler(std::move(*waiter->handler));
    waiter.reset();
    std::move(handler)(ec);
  });
}

void abort_all(std::mutex& lock, WaitQueue& queue) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard guard(lock);
    while (auto w = queue.pop_front()) waiters.push_back(std::move(w));
  }
  for (auto& w : waiters) wake(std::move(w), boost::asio::error::operation_aborted);
}

void cancel_waiter(const std::shared_ptr<Waiter>& waiter) {
  bool removed = false;
  {
    std::lock_guard guard(*waiter->lock);
    removed = waiter->queue->remove(*waiter);
  }
  // Already woken: the caller resumes normally and sees the cancellation itself.
  if (removed) wake(waiter, boost::asio::error::operation_aborted);
}

}  // namespace quorbelle::runtime::detail
