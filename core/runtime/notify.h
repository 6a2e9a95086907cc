#pragma once
// Wakes one waiting task, remembering a wake-up that finds nobody waiting.
//
//   runtime::Notify dirty;
//   // producer:  dirty.notify_one();
//   // consumer:  for (;;) { co_await dirty.notified(); flush(); }
//
// notify_one() wakes the oldest waiter; with no waiter it stores one permit (many
// notifications with no waiter still store just one), and the next notified()
// returns at once by taking it. So a notification sent between a consumer's check
// and its wait is never lost.
#include <chrono>
#include <memory>

#include "core/base/error.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime {

namespace detail {
struct NotifyState;
}

// Rings a Notify from something that may outlive it (a channel whose receiver
// waits on several sources with one Notify): notify_one() while the Notify lives,
// nothing after. An empty ringer rings nothing.
class NotifyRinger {
 public:
  NotifyRinger() = default;
  void notify_one() const;
  explicit operator bool() const { return !state_.expired(); }

 private:
  friend class Notify;
  explicit NotifyRinger(std::weak_ptr<detail::NotifyState> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::NotifyState> state_;
};

class Notify {
 public:
  Notify();
  // Tasks still waiting resume with kCancelled.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter, or stores a permit for the next one.
  void notify_one();
  // Wakes every task waiting right now; stores no permit.
  void notify_waiters();
  // Returns once notified (or at once, taking a stored permit). Fails only with
  // kCancelled when cancelled first; a wake-up that raced with the cancellation is
  // passed on, not lost.
  Task<Status> notified();
  // A handle that calls notify_one() on this Notify for as long as it lives.
  NotifyRinger ringer() const { return NotifyRinger(state_); }

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

class Clock;

// Sleeps `duration` on `clock` unless `wake` is notified first (a stored permit
// counts). True when the whole time passed; false when woken or cancelled. A task
// that waits between rounds of work on something that can end (a connection)
// ends with it instead of keeping its frame, and what it holds, to the end of
// the wait.
Task<bool> sleep_unless_notified(Clock& clock, std::chrono::nanoseconds duration, Notify& wake);

}  // namespace quorbelle::runtime
