#pragma once
// Multi-producer, single-consumer channels between tasks (which may run on
// different threads).
//
//   auto [tx, rx] = runtime::channel<Command>(1024);     // bounded
//   auto [utx, urx] = runtime::unbounded_channel<Event>();
//
// Items arrive in the order they were sent (one global order across all senders).
// Senders are reference-counted handles: copy one to give another task a sender.
// Once every sender is gone the receiver still gets every queued item and then sees
// "channel closed". Once the receiver is gone (or closed) every send fails with
// "channel closed" and the item is dropped.
//
// Bounded send modes:
//   co_await tx.send(v)   waits for room (waiting senders are served in order);
//   tx.try_send(v)        never waits: "no available capacity" when full,
//                         "channel closed" when the receiver is gone.
//
// Cancellation (a `timeout`, a `||` selection, or the caller's own cancellation
// slot) never loses an item: a cancelled `recv` leaves the item in the channel, a
// cancelled `send` did not enqueue its item. A `recv` or `send` that reports success
// has moved the item. See select.h for waiting on several sources at once.
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/detail/park.h"
#include "core/runtime/detail/wait_queue.h"
#include "core/runtime/errors.h"
#include "core/runtime/notify.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime {

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex lock;
  std::deque<T> items;
  const std::size_t capacity;
  // Room promised to woken senders that have not yet pushed their item.
  std::size_t reserved = 0;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaitQueue receiver_waiters;  // at most one: there is one receiver
  WaitQueue sender_waiters;    // senders waiting for room, oldest first
  // Rung outside the lock whenever an item comes or the last sender goes, for a
  // receiver that waits on several sources with one Notify (Receiver::ring_when_ready).
  NotifyRinger bell;

  bool has_room() const { return items.size() + reserved < capacity; }
  // Something for the receiver: an item, or the news that no sender is left.
  bool ready() const { return !items.empty() || senders == 0; }

  // Who is told that the receiver has something to take: its parked recv or
  // wait_ready, and its bell. Taken under the lock, told outside it.
  struct ReadyNotice {
    std::shared_ptr<Waiter> receiver;
    NotifyRinger bell;
    void tell() {
      if (receiver) wake(std::move(receiver));
      bell.notify_one();
    }
  };
  ReadyNotice ready_notice() { return {receiver_waiters.pop_front(), bell}; }

  // Hands room to waiting senders, oldest first. Under the lock.
  void grant_room(std::vector<std::shared_ptr<Waiter>>& wakes) {
    while (!sender_waiters.empty() && has_room()) {
      auto w = sender_waiters.pop_front();
      w->granted = true;
      ++reserved;
      wakes.push_back(std::move(w));
    }
  }

  // Queues `value`. Under the lock; returns whom to tell.
  ReadyNotice push(T&& value) {
    items.push_back(std::move(value));
    return ready_notice();
  }

  void add_sender() {
    std::lock_guard guard(lock);
    ++senders;
  }

  void drop_sender() {
    ReadyNotice notice;
    {
      std::lock_guard guard(lock);
      if (--senders == 0) notice = ready_notice();
    }
    notice.tell();
  }

  Status try_send(T&& value) {
    ReadyNotice notice;
    {
      std::lock_guard guard(lock);
      if (receiver_closed) return channel_closed_error();
      if (!sender_waiters.empty() || !has_room()) return no_capacity_error();
      notice = push(std::move(value));
    }
    notice.tell();
    return {};
  }

  static void wake_all(std::vector<std::shared_ptr<Waiter>>& wakes) {
    for (auto& w : wakes) wake(std::move(w));
  }

  // Takes the oldest item and hands the freed room to a waiting sender.
  Result<T> try_recv() {
    std::vector<std::shared_ptr<Waiter>> wakes;
    Result<T> out = failed<T>(channel_empty_error());
    {
      std::lock_guard guard(lock);
      if (!items.empty()) {
        out = succeeded<T>(std::move(items.front()));
        items.pop_front();
        grant_room(wakes);
      } else if (senders == 0) {
        out = failed<T>(channel_closed_error());
      }
    }
    wake_all(wakes);
    return out;
  }

  // Closes the receiving side; senders (waiting or not) see "channel closed".
  void close_receiver() {
    std::vector<std::shared_ptr<Waiter>> wakes;
    {
      std::lock_guard guard(lock);
      receiver_closed = true;
      while (auto w = sender_waiters.pop_front()) wakes.push_back(std::move(w));
    }
    wake_all(wakes);
  }
};

}  // namespace detail

// Sending half of a bounded channel. Copyable; the channel counts live copies.
template <class T>
class Sender {
 public:
  Sender() = default;  // a sender of no channel: every send fails "channel closed"
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room, then queues `value`. Fails with "channel closed" (kClosed) when
  // the receiver is gone, or kCancelled when cancelled before the item was queued.
  Task<Status> send(T value) const;
  // Queues `value` only if there is room right now and no earlier sender is
  // waiting: "no available capacity" (kUnavailable) or "channel closed" (kClosed).
  Status try_send(T value) const {
    if (!state_) return channel_closed_error();
    return state_->try_send(std::move(value));
  }
  // True once the receiver is gone or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->lock);
    return state_->receiver_closed;
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  // The room a send would find now: capacity less the queued items and the room
  // promised to woken senders; 0 once the receiver is gone. A snapshot only.
  std::size_t free_room() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->lock);
    if (state_->receiver_closed) return 0;
    const std::size_t used = state_->items.size() + state_->reserved;
    return used >= state_->capacity ? 0 : state_->capacity - used;
  }
  // Drops this handle early (as the destructor would).
  void reset() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Sending half of an unbounded channel: sending never waits. Copyable.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { reset(); }

  // Queues `value`; fails only with "channel closed" (kClosed).
  Status send(T value) const {
    if (!state_) return channel_closed_error();
    return state_->try_send(std::move(value));
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->lock);
    return state_->receiver_closed;
  }
  void reset() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving half of a bounded or unbounded channel. Move-only; one `recv` at a time.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Drops the queued items and makes every send fail with "channel closed".
  ~Receiver() { reset(); }

  // The next item, waiting while the channel is empty. Fails with "channel closed"
  // (kClosed) once every sender is gone and the queue is drained, or kCancelled when
  // cancelled first (the item, if any arrived, stays in the channel).
  Task<Result<T>> recv();
  // Waits until an item is queued or the channel is closed, and takes nothing: the
  // building block of priority selection (select.h). Fails only with kCancelled.
  Task<Status> wait_ready();
  // The next item if one is queued: "channel empty" (kUnavailable) or
  // "channel closed" (kClosed) otherwise.
  Result<T> try_recv();
  // Stops accepting items; queued items can still be received.
  void close() {
    if (state_) state_->close_receiver();
  }
  // Has `bell` rung whenever an item is queued or the last sender goes (and once
  // now when either has happened already), so that one Notify can stand for this
  // channel and other sources. Replaces an earlier bell.
  void ring_when_ready(NotifyRinger bell) {
    if (!state_) return;
    bool ready = false;
    {
      std::lock_guard guard(state_->lock);
      state_->bell = bell;
      ready = state_->ready();
    }
    if (ready) bell.notify_one();
  }
  // Number of queued items.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->lock);
    return state_->items.size();
  }
  void reset() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    state->close_receiver();
    std::deque<T> dropped;
    {
      std::lock_guard guard(state->lock);
      dropped.swap(state->items);
    }
    // `dropped` (which may hold reply senders and the like) dies outside the lock.
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel holding at most `capacity` items (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a bound: sends always succeed while the receiver lives.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

template <class T>
Task<Status> Sender<T>::send(T value) const {
  if (!state_) co_return channel_closed_error();
  auto state = state_;  // the handle may be moved while we wait
  // Inside a selection or timeout, never enqueue without suspending once: a branch
  // that finishes without suspending cannot be cancelled in time by a sibling.
  const bool selectable = co_await detail::cancellable();
  bool holds_room = false;
  bool woken = !selectable;
  for (;;) {
    if (woken) {
      typename detail::ChannelState<T>::ReadyNotice notice;
      bool queued = false;
      {
        std::lock_guard guard(state->lock);
        if (holds_room) --state->reserved;
        if (state->receiver_closed) co_return channel_closed_error();
        if (holds_room || (state->sender_waiters.empty() && state->has_room())) {
          notice = state->push(std::move(value));
          queued = true;
        }
      }
      if (queued) {
        notice.tell();
        co_return Status{};
      }
    }
    auto waiter = detail::make_waiter(state, state->lock, state->sender_waiters);
    auto wake = co_await detail::park(waiter, [&] {
      return state->receiver_closed || (state->sender_waiters.empty() && state->has_room());
    });
    woken = true;
    // `granted` was written under the lock before the wake was posted.
    holds_room = waiter->granted;
    if (wake == detail::Wake::kCancelled) {
      if (holds_room) {
        std::vector<std::shared_ptr<detail::Waiter>> wakes;
        {
          std::lock_guard guard(state->lock);
          --state->reserved;
          state->grant_room(wakes);
        }
        detail::ChannelState<T>::wake_all(wakes);
      }
      co_return cancelled_error();
    }
  }
}

template <class T>
Result<T> Receiver<T>::try_recv() {
  if (!state_) return failed<T>(channel_closed_error());
  return state_->try_recv();
}

template <class T>
Task<Result<T>> Receiver<T>::recv() {
  if (!state_) co_return failed<T>(channel_closed_error());
  auto state = state_;
  // See Sender::send: inside a selection, take an item only after suspending once.
  const bool selectable = co_await detail::cancellable();
  bool woken = !selectable;
  for (;;) {
    if (woken) {
      Result<T> got = state->try_recv();
      if (got || got.error().code() == ErrorCode::kClosed) co_return got;
    }
    auto waiter = detail::make_waiter(state, state->lock, state->receiver_waiters);
    auto wake = co_await detail::park(waiter, [&] { return state->ready(); });
    if (wake == detail::Wake::kCancelled) co_return failed<T>(cancelled_error());
    woken = true;
  }
}

template <class T>
Task<Status> Receiver<T>::wait_ready() {
  if (!state_) co_return Status{};
  auto state = state_;
  for (;;) {
    auto waiter = detail::make_waiter(state, state->lock, state->receiver_waiters);
    auto wake = co_await detail::park(waiter, [&] { return state->ready(); });
    if (wake == detail::Wake::kCancelled) co_return cancelled_error();
    std::lock_guard guard(state->lock);
    if (state->ready()) co_return Status{};
  }
}

}  // namespace quorbelle::runtime
