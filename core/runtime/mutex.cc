/*
 * Implements the lock as a flag and a queue of waiters in a shared state, which the Mutex, each
 * guard and each lock() in progress keep alive. Releasing a guard clears the flag, or leaves it
 * set and gives ownership to the front waiter, which then builds its own guard.
 */
#include "core/runtime/mutex.h"

#include <mutex>

#include "core/runtime/detail/park.h"
#include "core/runtime/detail/wait_queue.h"
#include "core/runtime/errors.h"

namespace quorbelle::runtime {
namespace detail {

struct MutexState {
  std::mutex lock;
  bool locked = false;
  WaitQueue waiters;

  // Hands the lock to the oldest waiter, or frees it.
  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard guard(lock);
      next = waiters.pop_front();
      if (next) {
        next->granted = true;  // `locked` stays true: ownership moves
      } else {
        locked = false;
      }
    }
    // Called after `lock` is released, so nothing that wake() sets off meets it still held by this
    // thread.
    if (next) wake(std::move(next));
  }
};

}  // namespace detail

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

Mutex::~Mutex() { detail::abort_all(state_->lock, state_->waiters); }

Task<Result<MutexGuard>> Mutex::lock() {
  auto state = state_;
  for (;;) {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto waiter = detail::make_waiter(state, state->lock, state->waiters);
    // The predicate covers a lock freed between the failed try_lock() and the parking. Such a wait
    // ends neither granted nor cancelled, and the loop tries again.
    auto wake = co_await detail::park(waiter, [&] { return !state->locked; });
    if (waiter->granted) {
      if (wake == detail::Wake::kCancelled) {
        // This task already owns the lock here: without the call `locked` would stay true with no
        // guard left to clear it.
        state->unlock();
        co_return cancelled_error();
      }
      co_return MutexGuard(state);
    }
    if (wake == detail::Wake::kCancelled) co_return cancelled_error();
  }
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard guard(state_->lock);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return MutexGuard(state_);
}

bool Mutex::is_locked() const {
  std::lock_guard guard(state_->lock);
  return state_->locked;
}

MutexGuard::MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}

MutexGuard::MutexGuard(MutexGuard&& other) noexcept = default;

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
  // Emptying `state_` first makes a second unlock(), or the destructor after an early one, do
  // nothing.
  if (state_) std::exchange(state_, nullptr)->unlock();
}

}  // namespace quorbelle::runtime
