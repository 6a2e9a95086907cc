#pragma once
// A one-shot reply: one value, sent at most once, from one task to another.
//
//   auto [reply_tx, reply_rx] = runtime::oneshot<Result<PeerInfo>>();
//   commands.send(Command{..., std::move(reply_tx)});
//   auto answer = co_await reply_rx.recv();   // "channel closed" if dropped unanswered
//
// A sender dropped without sending is seen by the receiver as "channel closed"
// (kClosed), exactly like a loop that is gone. A receiver that stops waiting drops
// its half; a later send then fails with "channel closed" and the value is dropped.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/error.h"
#include "core/runtime/detail/park.h"
#include "core/runtime/detail/wait_queue.h"
#include "core/runtime/errors.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
  std::mutex lock;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue waiters;  // the receiver, at most one

  void drop_sender() {
    std::shared_ptr<Waiter> receiver;
    {
      std::lock_guard guard(lock);
      sender_alive = false;
      receiver = waiters.pop_front();
    }
    if (receiver) wake(std::move(receiver));
  }

  Result<T> try_take() {
    std::lock_guard guard(lock);
    if (value) {
      Result<T> out = succeeded<T>(std::move(*value));
      value.reset();
      return out;
    }
    if (!sender_alive) return failed<T>(channel_closed_error());
    return failed<T>(channel_empty_error());
  }
};

}  // namespace detail

// The sending half. Move-only; `send` consumes the handle.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;  // answers nothing; sending fails "channel closed"
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { reset(); }

  // Delivers `value`. Fails with "channel closed" (kClosed) when the receiver is
  // gone or the value was already sent; the value is then dropped.
  Status send(T value) {
    if (!state_) return channel_closed_error();
    auto state = std::exchange(state_, nullptr);
    std::shared_ptr<detail::Waiter> receiver;
    {
      std::lock_guard guard(state->lock);
      state->sender_alive = false;
      if (!state->receiver_alive) return channel_closed_error();
      state->value.emplace(std::move(value));
      receiver = state->waiters.pop_front();
    }
    if (receiver) detail::wake(std::move(receiver));
    return {};
  }
  // True when the receiver is gone (sending would fail), or this handle is spent.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->lock);
    return !state_->receiver_alive;
  }
  // Drops the handle without a value: the receiver sees "channel closed".
  void reset() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving half. Move-only.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { reset(); }

  // Waits for the value. "channel closed" (kClosed) when the sender was dropped
  // unanswered or the value was already taken; kCancelled when cancelled first (a
  // value that arrives later can still be received).
  Task<Result<T>> recv() {
    if (!state_) co_return failed<T>(channel_closed_error());
    auto state = state_;
    // Inside a selection, take the value only after suspending once (channel.h).
    const bool selectable = co_await detail::cancellable();
    bool woken = !selectable;
    for (;;) {
      if (woken) {
        Result<T> got = state->try_take();
        if (got || got.error().code() == ErrorCode::kClosed) co_return got;
      }
      woken = true;
      auto waiter = detail::make_waiter(state, state->lock, state->waiters);
      auto wake = co_await detail::park(waiter, [&] { return state->value.has_value() || !state->sender_alive; });
      if (wake == detail::Wake::kCancelled) co_return failed<T>(cancelled_error());
    }
  }
  // The value if it has arrived: "channel empty" (kUnavailable) while the sender
  // may still answer, "channel closed" (kClosed) otherwise.
  Result<T> try_recv() {
    if (!state_) return failed<T>(channel_closed_error());
    return state_->try_take();
  }
  // Stops waiting for good: the sender sees is_closed() and its send fails.
  void reset() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    std::optional<T> dropped;
    {
      std::lock_guard guard(state->lock);
      state->receiver_alive = false;
      dropped.swap(state->value);
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorbelle::runtime
