/*
 * Tests of the manual clock, of timeout() on top of it and of the wall-clock helpers. In the
 * manual-clock tests with spawned tasks, poll() first runs them up to their timers, advance() then
 * moves the time and posts the wakes, and a further poll() lets the woken tasks continue. Leaving
 * out the first poll() would let a task compute its deadline from the time already advanced;
 * leaving out the second would check results before the tasks resumed.
 */
#include "core/runtime/clock.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/channel.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::runtime {
namespace {

using namespace std::chrono_literals;

// The clock and the log are held by reference and must outlive the task, while the name is copied
// into the coroutine frame. A cancelled sleep logs nothing, so the log shows real wakes alone.
Task<void> sleep_and_log(Clock& clock, Duration d, std::string name, std::vector<std::string>& log) {
  Status slept = co_await clock.sleep(d);
  if (slept) log.push_back(name);
}

TEST(ManualClockTest, AdvanceWakesDueSleepersInDeadlineOrder) {
  LocalLoop loop;
  ManualClock clock;
  std::vector<std::string> log;
  const TimePoint start = clock.now();
  loop.spawn(sleep_and_log(clock, 30s, "c", log));
  loop.spawn(sleep_and_log(clock, 10s, "a", log));
  loop.spawn(sleep_and_log(clock, 20s, "b1", log));
  loop.spawn(sleep_and_log(clock, 20s, "b2", log));  // same deadline: registration order
  loop.poll();
  EXPECT_EQ(clock.sleepers(), 4u);

  clock.advance(9s);
  loop.poll();
  EXPECT_TRUE(log.empty());
  clock.advance(16s);  // 25 s: a, b1, b2 are due, c is not
  loop.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b1", "b2"}));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.now(), start + 25s);
  // 25 s + 5 s lands exactly on c's deadline of 30 s, which counts as reached.
  clock.advance(5s);
  loop.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b1", "b2", "c"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Timers that were cancelled (the timer side of a timeout whose operation came
// first, by the hundred) neither wake nor disturb the order of the live ones.
TEST(ManualClockTest, CancelledSleepersLeaveTheOrderOfTheRest) {
  LocalLoop loop;
  ManualClock clock;
  std::vector<std::string> log;
  auto [tx, rx] = channel<int>(1);
  loop.spawn(sleep_and_log(clock, 50s, "late", log));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(tx.try_send(i));
    // The value is already queued, so the receive wins and the timer loses. The timer deadlines
    // run from 1 s to 7 s and so fall before, on and after those of a, b and c; the clock stands
    // still throughout the loop.
    ASSERT_EQ(loop.run(timeout(clock, 1s + std::chrono::seconds(i % 7), rx.recv())).value(), i);
    // Joining midway puts the live sleepers between cancelled timers from earlier and later
    // rounds.
    if (i == 150) {
      loop.spawn(sleep_and_log(clock, 3s, "b", log));
      loop.spawn(sleep_and_log(clock, 2s, "a", log));
      loop.spawn(sleep_and_log(clock, 3s, "c", log));  // same deadline as b: after it
    }
  }
  loop.poll();
  EXPECT_EQ(clock.sleepers(), 4u);
  // Passes every cancelled deadline (7 s at most) as well as a, b and c, but not the 50 s of
  // "late".
  clock.advance(10s);
  loop.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1h);
  loop.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "late"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClockTest, PastDeadlineReturnsAtOnce) {
  LocalLoop loop;
  ManualClock clock;
  // A deadline equal to the present time counts as passed, so the task never joins the queue and
  // needs no advance().
  EXPECT_TRUE(loop.run(clock.sleep_until(clock.now())));
  EXPECT_TRUE(loop.run(clock.sleep(-1s)));
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A periodic loop of the kind the network code runs, driven without real waiting.
TEST(ManualClockTest, DrivesAPeriodicTask) {
  LocalLoop loop;
  ManualClock clock;
  int ticks = 0;
  // The clock and the counter are parameters, not captures: the lambda object is gone after this
  // statement, while parameters live in the coroutine frame.
  loop.spawn([](Clock& c, int& n) -> Task<void> {
    for (int i = 0; i < 6; ++i) {
      Status slept = co_await c.sleep(1s);
      if (!slept) co_return;
      ++n;
    }
  }(clock, ticks));
  loop.poll();
  // One second at a time, because each new deadline is computed only after the task resumes. A
  // single advance(5s) would give one tick, with the next due at 6 s.
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    loop.poll();
  }
  EXPECT_EQ(ticks, 5);
  // The sixth deadline is at 6 s: 5.5 s leaves it pending, and the next half second reaches it.
  clock.advance(500ms);
  loop.poll();
  EXPECT_EQ(ticks, 5);
  clock.advance(500ms);
  loop.poll();
  EXPECT_EQ(ticks, 6);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TimeoutTest, InnerResultPassesThroughWhenInTime) {
  LocalLoop loop;
  ManualClock clock;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(3));
  Result<int> got = loop.run(timeout(clock, 1s, rx.recv()));
  EXPECT_EQ(got.value(), 3);
  // The timer branch was cancelled, not left behind.
  EXPECT_EQ(clock.sleepers(), 0u);
  // An inner failure stays the inner failure.
  tx.reset();
  Result<int> closed = loop.run(timeout(clock, 1s, rx.recv()));
  EXPECT_EQ(closed.error().code(), ErrorCode::kClosed);
  // A plain value is wrapped; void becomes Status.
  auto seven = []() -> Task<int> { co_return 7; };
  EXPECT_EQ(loop.run(timeout(clock, 1s, seven())).value(), 7);
  auto nothing = []() -> Task<void> { co_return; };
  EXPECT_TRUE(loop.run(timeout(clock, 1s, nothing())));
}

TEST(TimeoutTest, ExpiryCancelsTheInnerOperation) {
  LocalLoop loop;
  ManualClock clock;
  // Empty means not finished yet, which a failed Result or Status could not tell apart.
  std::optional<Result<int>> outer;
  std::optional<Status> inner_result;
  // The inner operation reports how it ended.
  auto inner = [](Clock& c, std::optional<Status>& seen) -> Task<int> {
    // Stored after the await, so a value here also proves that the cancelled coroutine was resumed
    // and not just dropped.
    seen = co_await c.sleep(1h);
    co_return 1;
  };
  loop.spawn([](Task<int> t, Clock& c, std::optional<Result<int>>& out) -> Task<void> {
    out = co_await timeout(c, 10s, std::move(t));
  }(inner(clock, inner_result), clock, outer));
  loop.poll();
  // The inner 1 h sleep and the 10 s timer of the timeout.
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(10s);
  loop.poll();
  ASSERT_TRUE(outer.has_value());
  ASSERT_FALSE(*outer);
  EXPECT_EQ(outer->error().code(), ErrorCode::kTimeout);
  ASSERT_TRUE(inner_result.has_value());
  EXPECT_EQ(inner_result->error().code(), ErrorCode::kCancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TimeoutTest, RealTimerExpires) {
  LocalLoop loop;
  auto [tx, rx] = channel<int>(1);
  // The sender stays in scope and sends nothing, so the receive can neither succeed nor see a
  // closed channel before the timer fires.
  Result<int> got = loop.run(timeout(1ms, rx.recv()));
  EXPECT_EQ(got.error().code(), ErrorCode::kTimeout);
  EXPECT_EQ(got.error().message(), "deadline has elapsed");
}

TEST(WallClockTest, UnitsAgree) {
  // The order of the four reads matters: the later checks expect each reading, cut to whole
  // seconds, to be no smaller than the one before, even if a second boundary falls in between.
  const std::int64_t s0 = unix_seconds();
  const std::int64_t ms = unix_millis();
  const std::int64_t ns = unix_nanos();
  const std::int64_t s1 = unix_seconds();
  EXPECT_GT(s0, 1'600'000'000);  // after 2020
  EXPECT_LE(s0, ms / 1000);
  EXPECT_LE(ms / 1000, ns / 1'000'000'000);
  EXPECT_LE(ns / 1'000'000'000, s1);
}

// A peer's time stamp may be anything: the age never overflows (and a constant
// evaluation would not compile if it did).
static_assert(seconds_since(INT64_MIN, 1'700'000'000) == INT64_MAX);
// The exact age is one below INT64_MIN, so it is held at that limit.
static_assert(seconds_since(INT64_MAX, -2) == INT64_MIN);

TEST(WallClockTest, AgesOfAnyTimeStampStayInRange) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = unix_seconds();
  struct Case {
    std::int64_t stamp, now, age;
  };
  // Rows on both sides of the limits: from kMin to 0 is one more than kMax and is clamped, while
  // from kMin + 1 to -1 is kMax - 1 and stays exact.
  const Case cases[] = {
      {now - 30, now, 30},
      {now + 30, now, -30},
      {0, now, now},
      {kMin, now, kMax},
      {kMin, 0, kMax},
      {kMin + 1, -1, kMax - 1},
      {kMax, now, -(kMax - now)},
      {kMax, -2, kMin},
      {-5, kMax, kMax},
      {kMin, kMin, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(seconds_since(c.stamp, c.now), c.age) << c.stamp << " at " << c.now;
}

}  // namespace
}  // namespace quorbelle::runtime
