#include "core/runtime/timetable.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime/errors.h"

namespace quorbelle::runtime {

void Timetable::schedule(std::uint64_t key, TimePoint due) {
  (void)cancel(key);
  const bool earliest = by_time_.empty() || due < by_time_.begin()->first;
  // upper_bound: after the keys already due then, so ties keep their order.
  by_key_.emplace(key, by_time_.emplace_hint(by_time_.upper_bound(due), due, key));
  if (earliest) changed_.notify_one();
}

bool Timetable::cancel(std::uint64_t key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  // The waiter's timer was set for this key: it sets one for the next, or none.
  const bool earliest = it->second == by_time_.begin();
  by_time_.erase(it->second);
  by_key_.erase(it);
  if (earliest) changed_.notify_one();
  return true;
}

Task<Result<std::uint64_t>> Timetable::next_due() {
  for (;;) {
    {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return cancelled_error();
    }
    if (by_time_.empty()) {
      Status woken = co_await changed_.notified();
      if (!woken) co_return woken.error();
      continue;
    }
    const auto first = by_time_.begin();
    const TimePoint now = clock_.now();
    if (first->first <= now) {
      const std::uint64_t key = first->second;
      by_key_.erase(key);
      by_time_.erase(first);
      co_return key;
    }
    // Woken early (an earlier key, or cancellation) or not: look again.
    const std::chrono::nanoseconds wait = first->first - now;
    (void)co_await sleep_unless_notified(clock_, wait, changed_);
  }
}

}  // namespace quorbelle::runtime
