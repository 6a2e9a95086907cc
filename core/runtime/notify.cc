/*
 * Keeps a queue of waiters and a single stored permit in a shared state. notify_one() grants the
 * front waiter or sets the permit, and notified() uses up one or the other. Ringers hold the state
 * weakly, and the sleep at the end races a clock against notified().
 */
#include "core/runtime/notify.h"

#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime/clock.h"
#include "core/runtime/detail/park.h"
#include "core/runtime/detail/wait_queue.h"
#include "core/runtime/errors.h"

namespace quorbelle::runtime {
namespace detail {

struct NotifyState {
  std::mutex lock;
  bool permit = false;
  WaitQueue waiters;

  void notify_one() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard guard(lock);
      next = waiters.pop_front();
      if (next) {
        next->granted = true;
      } else {
        // A flag, not a count: after three calls with no waiter, one notified() returns at once
        // and the next one waits.
        permit = true;
      }
    }
    if (next) wake(std::move(next));
  }
};

}  // namespace detail

void NotifyRinger::notify_one() const {
  // The locked pointer keeps the state alive for the length of the call, even if the Notify is
  // destroyed meanwhile.
  if (auto state = state_.lock()) state->notify_one();
}

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() { detail::abort_all(state_->lock, state_->waiters); }

void Notify::notify_one() { state_->notify_one(); }

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<detail::Waiter>> wakes;
  {
    std::lock_guard guard(state_->lock);
    // Not marked granted: a waiter cancelled at this moment has nothing to pass on.
    while (auto w = state_->waiters.pop_front()) wakes.push_back(std::move(w));
  }
  // Woken only after the lock is released; the vector keeps the waiters alive until then.
  for (auto& w : wakes) detail::wake(std::move(w));
}

Task<Status> Notify::notified() {
  auto state = state_;
  auto waiter = detail::make_waiter(state, state->lock, state->waiters);
  auto wake = co_await detail::park(waiter, [&] {
    // A stored permit is taken at once.
    if (!state->permit) return false;
    state->permit = false;
    // Marks the permit as used by this waiter, so that the cancellation branch below gives it
    // back.
    waiter->granted = true;
    return true;
  });
  if (wake == detail::Wake::kCancelled) {
    // A wake-up handed to us as we were cancelled belongs to the next waiter.
    if (waiter->granted) state->notify_one();
    co_return cancelled_error();
  }
  co_return Status{};
}

Task<bool> sleep_unless_notified(Clock& clock, std::chrono::nanoseconds duration, Notify& wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (wake.notified() || clock.sleep(std::chrono::duration_cast<Duration>(duration)));
  // Index 0 means notified() ended first, even with kCancelled. The index is tested before
  // std::get<1>, which would throw for the other alternative; a sleep that ended with a failure
  // also gives false.
  co_return raced.index() == 1 && bool(std::get<1>(raced));
}

}  // namespace quorbelle::runtime
