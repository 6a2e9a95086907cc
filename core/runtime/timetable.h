#pragma once
// Due times of many keys, waited for by one task: work that comes back at an
// interval for each of many things (a ping or an identify round per connection)
// costs a table entry while it waits, instead of a parked task with its timer.
//
//   runtime::Timetable due(clock);
//   due.schedule(id, clock.now() + interval);
//   // one task:  for (;;) { auto id = co_await due.next_due(); if (!id) break; start_round(*id); }
//
// Keys due at the same time come out in the order they were scheduled. One task
// waits in next_due() at a time. Not thread-safe: use it from one strand.
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "core/base/error.h"
#include "core/runtime/clock.h"
#include "core/runtime/notify.h"
#include "core/runtime/task.h"

namespace quorbelle::runtime {

class Timetable {
 public:
  explicit Timetable(Clock& clock) : clock_(clock) {}
  Timetable(const Timetable&) = delete;
  Timetable& operator=(const Timetable&) = delete;

  // Sets `key` due at `due`, replacing a due time it had.
  void schedule(std::uint64_t key, TimePoint due);
  // Takes `key` off the table; false when it was not on it. A waiter holds no
  // timer for a key that is gone.
  bool cancel(std::uint64_t key);
  bool scheduled(std::uint64_t key) const { return by_key_.count(key) != 0; }
  std::size_t size() const { return by_key_.size(); }

  // Waits until the earliest key is due, takes it off the table and returns it;
  // with nothing on the table, waits for something to be scheduled. Fails only
  // with kCancelled.
  Task<Result<std::uint64_t>> next_due();

 private:
  using ByTime = std::multimap<TimePoint, std::uint64_t>;
  Clock& clock_;
  ByTime by_time_;
  std::unordered_map<std::uint64_t, ByTime::iterator> by_key_;
  // Told when the earliest due time changes, so that the waiter looks again.
  Notify changed_;
};

}  // namespace quorbelle::runtime
