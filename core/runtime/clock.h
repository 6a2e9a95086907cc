#pragma once
// Time: an injectable monotonic clock for timer-driven code, and wall-clock helpers.
//
// Code with timers takes a `Clock&` (production passes system_clock(), tests pass a
// ManualClock and move time forward with advance() instead of sleeping).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/error.h"
#include "core/runtime/task.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::runtime {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current monotonic time.
  virtual TimePoint now() const = 0;
  // Suspends until `deadline` (at once when it has passed). Fails only with
  // kCancelled when cancelled first.
  virtual Task<Status> sleep_until(TimePoint deadline) = 0;
  // sleep_until(now() + duration).
  Task<Status> sleep(Duration duration);
};

// Real time (std::chrono::steady_clock and Asio timers on the caller's executor).
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  Task<Status> sleep_until(TimePoint deadline) override;
};

// The process-wide SystemClock.
Clock& system_clock();

// Milliseconds of std::chrono::steady_clock (CLOCK_MONOTONIC: never set, stands
// still while the machine sleeps), for stamps that threads compare across.
std::uint64_t monotonic_millis();

// Time that moves only when told to. Sleepers wake when advance() moves the time to
// or past their deadline: in deadline order, ties in the order they went to sleep.
// A wake is posted to the sleeper's executor; run that executor (for a test's
// io_context: run()/poll()) to let the woken tasks continue. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed time point unless told otherwise.
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1)));
  // Tasks still sleeping on this clock resume with kCancelled.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  Task<Status> sleep_until(TimePoint deadline) override;

  // Moves the time forward by `duration` and wakes every sleeper whose deadline is
  // now reached. A task that goes back to sleep after waking waits for a later
  // advance(), even if its new deadline is already inside the advanced span.
  void advance(Duration duration);
  // Number of tasks currently sleeping on this clock (lets a test wait until the
  // code under test has reached its timer).
  std::size_t sleepers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeps on a real timer of the calling task's executor. Fails only with kCancelled.
Task<Status> sleep(Duration duration);
Task<Status> sleep_until(TimePoint deadline);

}  // namespace quorbelle::runtime
