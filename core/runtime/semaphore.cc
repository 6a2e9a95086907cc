/*
 * Keeps a count of free permits and a queue of parked coroutines in one shared state behind a
 * single lock. Acquiring takes a free permit at once or queues a waiter; releasing grants permits
 * to the oldest waiters first and leaves only the rest in the count. A held permit keeps a
 * reference to that state, so it can still be returned after the semaphore object is gone.
 */
#include "core/runtime/semaphore.h"

#include <mutex>
#include <vector>

#include "core/runtime/detail/park.h"
#include "core/runtime/detail/wait_queue.h"
#include "core/runtime/errors.h"

namespace quorbelle::runtime {
namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(std::size_t n) : permits(n) {}

  mutable std::mutex lock;
  std::size_t permits;
  WaitQueue waiters;

  // Adds permits and hands them to waiters, oldest first.
  void release(std::size_t n) {
    std::vector<std::shared_ptr<Waiter>> wakes;
    {
      std::lock_guard guard(lock);
      permits += n;
      // With no permit free and three waiters, release(2) grants the two oldest, brings the count
      // back to 0 and leaves the third queued.
      while (permits > 0 && !waiters.empty()) {
        auto w = waiters.pop_front();
        w->granted = true;
        --permits;
        wakes.push_back(std::move(w));
      }
    }
    // Waking waits until the lock is dropped, so no waiter is resumed while this thread holds it.
    for (auto& w : wakes) wake(std::move(w));
  }
};

}  // namespace detail

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() { detail::abort_all(state_->lock, state_->waiters); }

Task<Result<SemaphorePermit>> Semaphore::acquire() {
  auto state = state_;
  for (;;) {
    if (auto permit = try_acquire()) co_return std::move(*permit);
    auto waiter = detail::make_waiter(state, state->lock, state->waiters);
    auto wake = co_await detail::park(waiter, [&] { return state->permits > 0 && state->waiters.empty(); });
    // The grant decides ownership, whatever ended the wait: a granted permit has already left the
    // count, so it must be wrapped or released again. With neither grant nor cancellation the loop
    // tries afresh.
    if (waiter->granted) {
      if (wake == detail::Wake::kCancelled) {
        state->release(1);
        co_return cancelled_error();
      }
      co_return SemaphorePermit(state);
    }
    if (wake == detail::Wake::kCancelled) co_return cancelled_error();
  }
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard guard(state_->lock);
  if (state_->permits == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->permits;
  return SemaphorePermit(state_);
}

void Semaphore::add_permits(std::size_t n) {
  if (n > 0) state_->release(n);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard guard(state_->lock);
  return state_->permits;
}

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept = default;

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  // Without this check a self-move would give away the permit it holds.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // Emptying state_ first means a second release() or the destructor returns nothing more.
  if (state_) std::exchange(state_, nullptr)->release(1);
}

void SemaphorePermit::forget() { state_.reset(); }

}  // namespace quorbelle::runtime
