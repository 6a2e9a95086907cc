#pragma once
// A counting semaphore for bounding concurrency (parallel downloads, dials, ...).
//
//   runtime::Semaphore slots(4);
//   auto permit = co_await slots.acquire();
//   if (!permit) co_return permit.error();   // only when the wait was cancelled
//   ... the permit returns to the semaphore when it goes out of scope.
//
// Fair: waiters are served in the order they asked; released permits go straight
// to the oldest waiter, so try_acquire never overtakes a waiter.
#include <cstddef>
#include <memory>
#include <optional>

#include "core/base/error.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime {

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit;

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  // Tasks still waiting for a permit resume with kCancelled.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for one permit. Fails only with kCancelled when cancelled while waiting
  // (a permit handed over at that moment is passed on).
  Task<Result<SemaphorePermit>> acquire();
  // One permit if one is free right now and nobody is waiting.
  std::optional<SemaphorePermit> try_acquire();
  // Adds `n` permits (beyond those given at construction), waking waiters.
  void add_permits(std::size_t n);
  // Permits free right now.
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// One permit of a Semaphore; move-only. Returned on destruction.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;  // holds no permit
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Returns the permit early.
  void release();
  // Keeps the permit out of the semaphore for good (its count shrinks by one).
  void forget();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state);

  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quorbelle::runtime
