#pragma once
// A value together with the lock that guards it, in the three forms the shared
// state uses:
//
//   Locked<T>       a blocking mutex, held for one lookup, insertion or copy and
//                   never across a wait: `set.with([&](auto& s) { s.insert(x); })`
//   RwLocked<T>     a reader-writer lock: `filter.read([&](const auto& f) {...})`
//   AsyncLocked<T>  the runtime's mutex, which may be held across a wait:
//                   `auto guard = co_await profile.lock(); (*guard)->display_name`
//
// The value can only be reached under its lock.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "core/base/error.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"

namespace quorbelle::desktop::state {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `fn` on the value under the lock and returns what it returns.
  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F&, T&> {
    std::lock_guard guard(mutex_);
    return fn(value_);
  }

  // Runs `fn` only when the lock is free right now: false when it was taken. For
  // the network loop, which must never wait on a lock a command holds.
  template <class F>
  bool try_with(F&& fn) {
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    fn(value_);
    return true;
  }

  // A copy of the value.
  T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // Shared hold for the whole of `fn`.
  template <class F>
  auto read(F&& fn) const -> std::invoke_result_t<F&, const T&> {
    std::shared_lock guard(mutex_);
    return fn(value_);
  }
  // Exclusive hold for the whole of `fn`.
  template <class F>
  auto write(F&& fn) -> std::invoke_result_t<F&, T&> {
    std::unique_lock guard(mutex_);
    return fn(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

template <class T>
class AsyncLocked {
 public:
  // Access to the value while the lock is held; releases it when it goes away.
  class Guard {
   public:
    Guard() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Guard(runtime::MutexGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    runtime::MutexGuard guard_;
    T* value_ = nullptr;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}
  AsyncLocked(const AsyncLocked&) = delete;
  AsyncLocked& operator=(const AsyncLocked&) = delete;

  // Waits for the lock; fails only with kCancelled.
  runtime::Task<Result<Guard>> lock() {
    auto guard = co_await mutex_.lock();
    if (!guard) co_return guard.error();
    co_return Guard(std::move(*guard), &value_);
  }
  std::optional<Guard> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

 private:
  runtime::Mutex mutex_;
  T value_{};
};

}  // namespace quorbelle::desktop::state
