#pragma once
// An asynchronous mutex for state shared by tasks: waiting for it suspends the task
// instead of blocking a thread, so it may be held across `co_await`.
//
//   auto guard = co_await mutex.lock();
//   if (!guard) co_return guard.error();   // only when the wait was cancelled
//   ... the lock is released when `guard` goes out of scope.
//
// Fair: waiters get the lock in the order they asked for it; an unlock hands the
// lock straight to the oldest waiter, so try_lock never overtakes a waiter.
#include <memory>
#include <optional>

#include "core/base/error.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime {

namespace detail {
struct MutexState;
}

class MutexGuard;

class Mutex {
 public:
  Mutex();
  // Tasks still waiting for the lock resume with kCancelled.
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. Fails only with kCancelled when cancelled while waiting (a
  // lock handed over at that moment is passed on to the next waiter).
  Task<Result<MutexGuard>> lock();
  // The lock if it is free right now.
  std::optional<MutexGuard> try_lock();
  bool is_locked() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// Ownership of a Mutex; move-only. Unlocks on destruction.
class MutexGuard {
 public:
  MutexGuard() = default;  // holds no lock
  MutexGuard(MutexGuard&& other) noexcept;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard();

  // Releases the lock early.
  void unlock();

 private:
  friend class Mutex;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state);

  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace quorbelle::runtime
