#include "core/runtime/timetable.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/local_loop.h"
#include "core/runtime/task_scope.h"

namespace quorbelle::runtime {
namespace {

using namespace std::chrono_literals;

// Takes keys as they fall due until `count` have come out or the wait fails.
Task<void> collect(Timetable& table, std::size_t count, std::vector<std::uint64_t>& out, Status& end) {
  while (out.size() < count) {
    auto key = co_await table.next_due();
    if (!key) {
      end = key.error();
      co_return;
    }
    out.push_back(*key);
  }
}

TEST(TimetableTest, KeysComeOutWhenDueInTimeOrderTiesAsScheduled) {
  LocalLoop loop;
  ManualClock clock;
  Timetable table(clock);
  const TimePoint t0 = clock.now();
  table.schedule(1, t0 + 30s);
  table.schedule(2, t0 + 10s);
  table.schedule(3, t0 + 20s);
  table.schedule(4, t0 + 20s);
  std::vector<std::uint64_t> out;
  Status end;
  loop.spawn(collect(table, 4, out, end));
  loop.poll();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(clock.sleepers(), 1u);  // one timer, whatever the number of keys
  clock.advance(9s);
  loop.poll();
  EXPECT_TRUE(out.empty());
  clock.advance(16s);  // 25 s: 2, 3 and 4 are due
  loop.poll();
  EXPECT_EQ(out, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(table.size(), 1u);
  clock.advance(5s);
  loop.poll();
  EXPECT_EQ(out, (std::vector<std::uint64_t>{2, 3, 4, 1}));
  EXPECT_TRUE(end);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TimetableTest, AnEarlierKeyScheduledDuringTheWaitComesOutFirst) {
  LocalLoop loop;
  ManualClock clock;
  Timetable table(clock);
  const TimePoint t0 = clock.now();
  std::vector<std::uint64_t> out;
  Status end;
  loop.spawn(collect(table, 3, out, end));
  loop.poll();
  // Nothing on the table: the waiter holds no timer.
  EXPECT_EQ(clock.sleepers(), 0u);
  table.schedule(7, t0 + 60s);
  loop.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  table.schedule(8, t0 + 5s);
  table.schedule(9, t0);  // due already
  loop.poll();
  EXPECT_EQ(out, (std::vector<std::uint64_t>{9}));
  clock.advance(5s);
  loop.poll();
  EXPECT_EQ(out, (std::vector<std::uint64_t>{9, 8}));
  clock.advance(55s);
  loop.poll();
  EXPECT_EQ(out, (std::vector<std::uint64_t>{9, 8, 7}));
}

TEST(TimetableTest, CancelAndRescheduleMoveAKey) {
  LocalLoop loop;
  ManualClock clock;
  Timetable table(clock);
  const TimePoint t0 = clock.now();
  table.schedule(1, t0 + 10s);
  table.schedule(2, t0 + 20s);
  table.schedule(1, t0 + 30s);  // replaces its earlier due time
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.cancel(2));
  EXPECT_FALSE(table.cancel(2));
  EXPECT_FALSE(table.scheduled(2));
  EXPECT_TRUE(table.scheduled(1));
  std::vector<std::uint64_t> out;
  Status end;
  loop.spawn(collect(table, 1, out, end));
  loop.poll();
  clock.advance(20s);
  loop.poll();
  EXPECT_TRUE(out.empty()) << "neither the cancelled key nor the moved one's old time";
  clock.advance(10s);
  loop.poll();
  EXPECT_EQ(out, (std::vector<std::uint64_t>{1}));
}

// The thing a key stood for is gone (a closed connection): the waiter lets go of
// the timer it held for that key at once, not when the time comes.
TEST(TimetableTest, CancellingTheEarliestKeyDropsItsTimer) {
  LocalLoop loop;
  ManualClock clock;
  Timetable table(clock);
  const TimePoint t0 = clock.now();
  table.schedule(1, t0 + 10s);
  table.schedule(2, t0 + 20s);
  std::vector<std::uint64_t> out;
  Status end;
  loop.spawn(collect(table, 1, out, end));
  loop.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_TRUE(table.cancel(1));
  loop.poll();
  EXPECT_EQ(clock.sleepers(), 1u);  // now for key 2
  EXPECT_TRUE(table.cancel(2));
  loop.poll();
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(30s);
  loop.poll();
  EXPECT_TRUE(out.empty());
  table.schedule(3, clock.now() + 1s);
  loop.poll();
  clock.advance(1s);
  loop.poll();
  EXPECT_EQ(out, (std::vector<std::uint64_t>{3}));
}

TEST(TimetableTest, ACancelledWaiterEndsWithCancelled) {
  for (bool with_key : {false, true}) {
    LocalLoop loop;
    ManualClock clock;
    Timetable table(clock);
    if (with_key) table.schedule(1, clock.now() + 1h);
    std::vector<std::uint64_t> out;
    Status end;
    bool finished = false;
    TaskScope scope(loop.executor());
    scope.spawn([](Timetable& t, std::vector<std::uint64_t>& o, Status& e, bool& f) -> Task<void> {
      co_await collect(t, 1, o, e);
      f = true;
    }(table, out, end, finished));
    loop.poll();
    EXPECT_EQ(clock.sleepers(), with_key ? 1u : 0u);
    scope.cancel();
    loop.poll();
    EXPECT_EQ(scope.size(), 0u) << with_key;
    EXPECT_EQ(clock.sleepers(), 0u) << with_key;
    EXPECT_TRUE(out.empty());
    // Either the wait returned kCancelled or the task was unwound at its next wait.
    if (finished) {
      EXPECT_EQ(end.error().code(), ErrorCode::kCancelled);
    }
    EXPECT_EQ(table.size(), with_key ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorbelle::runtime
