#include "core/runtime/clock.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/detail/park.h"
#include "core/runtime/detail/wait_queue.h"
#include "core/runtime/errors.h"

namespace quorbelle::runtime {

Task<Status> Clock::sleep(Duration duration) { return sleep_until(now() + duration); }

TimePoint SystemClock::now() const { return SteadyClock::now(); }

Task<Status> SystemClock::sleep_until(TimePoint deadline) { return runtime::sleep_until(deadline); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Task<Status> sleep(Duration duration) { return sleep_until(SteadyClock::now() + duration); }

Task<Status> sleep_until(TimePoint deadline) {
  {
    // Starting a timer in an already cancelled coroutine would throw.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return cancelled_error();
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return cancelled_error();
  co_return Status{};
}

struct ManualClock::State {
  // A sleeper's place in `due_order`. Cancelled sleepers leave the queue but not
  // the heap: their entries are skipped when reached, and dropped in one sweep
  // once they outnumber the live ones.
  struct Entry {
    TimePoint deadline;
    std::uint64_t sequence = 0;
    std::weak_ptr<detail::Waiter> waiter;
  };
  // Min-heap order: earliest deadline first, ties in the order they went to sleep.
  static bool later(const Entry& a, const Entry& b) {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
  }
  bool live(const Entry& e) const {
    auto w = e.waiter.lock();
    return w && w->queued && w->queue == &sleepers;
  }
  void push(Entry e) {
    if (due_order.size() >= 64 && due_order.size() > 2 * sleepers.size()) {
      std::erase_if(due_order, [&](const Entry& x) { return !live(x); });
      std::make_heap(due_order.begin(), due_order.end(), later);
    }
    due_order.push_back(std::move(e));
    std::push_heap(due_order.begin(), due_order.end(), later);
  }
  Entry pop() {
    std::pop_heap(due_order.begin(), due_order.end(), later);
    Entry e = std::move(due_order.back());
    due_order.pop_back();
    return e;
  }

  mutable std::mutex lock;
  TimePoint now;
  std::uint64_t next_sequence = 0;
  detail::WaitQueue sleepers;
  // The sleepers by deadline, so that a step of the clock costs what it wakes, not
  // what sleeps (a simulation of many nodes holds tens of thousands of timers).
  std::vector<Entry> due_order;
};

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualClock::~ManualClock() { detail::abort_all(state_->lock, state_->sleepers); }

TimePoint ManualClock::now() const {
  std::lock_guard guard(state_->lock);
  return state_->now;
}

Task<Status> ManualClock::sleep_until(TimePoint deadline) {
  auto state = state_;
  auto waiter = detail::make_waiter(state, state->lock, state->sleepers);
  auto wake = co_await detail::park(waiter, [&] {
    if (deadline <= state->now) return true;
    state->push(State::Entry{deadline, state->next_sequence++, waiter});
    return false;
  });
  if (wake == detail::Wake::kCancelled) co_return cancelled_error();
  co_return Status{};
}

void ManualClock::advance(Duration duration) {
  std::vector<std::shared_ptr<detail::Waiter>> due;
  {
    std::lock_guard guard(state_->lock);
    state_->now += duration;
    const TimePoint now = state_->now;
    auto& s = *state_;
    // Popped in deadline order, ties in the order they went to sleep.
    while (!s.due_order.empty() && s.due_order.front().deadline <= now) {
      auto w = s.pop().waiter.lock();
      if (w && s.sleepers.remove(*w)) due.push_back(std::move(w));
    }
  }
  for (auto& w : due) detail::wake(std::move(w));
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard guard(state_->lock);
  return state_->sleepers.size();
}

std::uint64_t monotonic_millis() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace quorbelle::runtime
