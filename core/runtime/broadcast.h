#pragma once
// A broadcast channel: every receiver gets every item sent after it subscribed.
//
//   auto tx = runtime::broadcast_channel<std::string>(1024);
//   auto rx = tx.subscribe();          // sees what is sent from now on
//   (void)tx.send("abc");              // never waits
//   auto id = co_await rx.recv();
//
// The channel keeps the newest `capacity` items. A receiver that falls further
// behind than that is not silently skipped forward: its next recv fails with
// "receiver lagged behind by N items" (kResourceExhausted, see is_lagged()), and
// the receive after that gives the oldest item still kept. A receiver can therefore
// always tell that it missed something and make up for it in its own way.
//
// Once every sender is gone, each receiver still gets what it has not read yet
// and then "channel closed". A send while no receiver exists fails with "channel
// closed" and the item is dropped (a receiver subscribed later never sees it).
//
// A cancelled recv (a `timeout`, a `||` selection) takes nothing: the item stays
// for the next recv. One recv at a time per receiver; the receiver must outlive it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/detail/park.h"
#include "core/runtime/detail/wait_queue.h"
#include "core/runtime/errors.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime {

// The receiver fell behind by `missed` items (kResourceExhausted).
inline Error lagged_error(std::uint64_t missed) {
  return {ErrorCode::kResourceExhausted, "receiver lagged behind by " + std::to_string(missed) + " items"};
}
inline bool is_lagged(const Error& error) { return error.code() == ErrorCode::kResourceExhausted; }

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex lock;
  const std::size_t capacity;
  // The newest items; items.front() has the sequence number next_seq - items.size().
  std::deque<T> items;
  std::uint64_t next_seq = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue waiters;  // every receiver waiting for an item

  std::uint64_t oldest_seq() const { return next_seq - items.size(); }

  void drop_sender() {
    std::vector<std::shared_ptr<Waiter>> wakes;
    {
      std::lock_guard guard(lock);
      if (--senders == 0) {
        while (auto w = waiters.pop_front()) wakes.push_back(std::move(w));
      }
    }
    for (auto& w : wakes) wake(std::move(w));
  }

  Status send(T&& value) {
    std::vector<std::shared_ptr<Waiter>> wakes;
    {
      std::lock_guard guard(lock);
      if (receivers == 0) return channel_closed_error();
      items.push_back(std::move(value));
      if (items.size() > capacity) items.pop_front();
      ++next_seq;
      while (auto w = waiters.pop_front()) wakes.push_back(std::move(w));
    }
    for (auto& w : wakes) wake(std::move(w));
    return {};
  }

  // The item at `cursor` (advancing it), the lag, "channel closed", or "channel
  // empty". Under no lock: takes it.
  Result<T> take(std::uint64_t& cursor) {
    std::lock_guard guard(lock);
    const std::uint64_t oldest = oldest_seq();
    if (cursor < oldest) {
      const std::uint64_t missed = oldest - cursor;
      cursor = oldest;
      return failed<T>(lagged_error(missed));
    }
    if (cursor < next_seq) {
      T copy = items[static_cast<std::size_t>(cursor - oldest)];
      ++cursor;
      return succeeded<T>(std::move(copy));
    }
    if (senders == 0) return failed<T>(channel_closed_error());
    return failed<T>(channel_empty_error());
  }
};

}  // namespace detail

// Sending half. Copyable; the channel counts live copies. Sending never waits.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;  // a sender of no channel: every send fails "channel closed"
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard guard(state_->lock);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // Keeps `value` for every current receiver. "channel closed" (kClosed) when
  // there is none; the value is then dropped.
  Status send(T value) const {
    if (!state_) return channel_closed_error();
    return state_->send(std::move(value));
  }
  // A new receiver that gets the items sent from now on.
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->lock);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  explicit operator bool() const { return state_ != nullptr; }
  void reset() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }

 private:
  template <class U>
  friend BroadcastSender<U> broadcast_channel(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Receiving half. Move-only; made by BroadcastSender::subscribe().
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;  // no channel: recv answers "channel closed"
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  // The next item, waiting while there is none. Fails with the lag error (the
  // following recv goes on from the oldest kept item), "channel closed" once every
  // sender is gone and everything was read, or kCancelled.
  Task<Result<T>> recv();
  // The next item if there is one: the lag error, "channel closed" or "channel
  // empty" (kUnavailable) otherwise.
  Result<T> try_recv() {
    if (!state_) return failed<T>(channel_closed_error());
    return state_->take(cursor_);
  }
  // Items this receiver has not read yet, up to the capacity (a snapshot).
  std::size_t pending() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->lock);
    const std::uint64_t from = cursor_ < state_->oldest_seq() ? state_->oldest_seq() : cursor_;
    return static_cast<std::size_t>(state_->next_seq - from);
  }
  void reset() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    std::lock_guard guard(state->lock);
    --state->receivers;
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(cursor) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

// A broadcast channel that keeps the newest `capacity` items (0 is taken as 1).
template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity));
}

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!state_) return BroadcastReceiver<T>();
  std::lock_guard guard(state_->lock);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next_seq);
}

template <class T>
Task<Result<T>> BroadcastReceiver<T>::recv() {
  if (!state_) co_return failed<T>(channel_closed_error());
  auto state = state_;
  // As Receiver::recv: inside a selection, take an item only after suspending once,
  // so that a sibling branch can still cancel this one in time.
  const bool selectable = co_await detail::cancellable();
  bool woken = !selectable;
  for (;;) {
    if (woken) {
      Result<T> got = state->take(cursor_);
      if (got || got.error().code() != ErrorCode::kUnavailable) co_return got;
    }
    const std::uint64_t cursor = cursor_;
    auto waiter = detail::make_waiter(state, state->lock, state->waiters);
    auto wake = co_await detail::park(waiter, [&] { return cursor < state->next_seq || state->senders == 0; });
    if (wake == detail::Wake::kCancelled) co_return failed<T>(cancelled_error());
    woken = true;
  }
}

}  // namespace quorbelle::runtime
