/*
 * Tests mutex, semaphore and notify for exclusion, arrival order and grants that collide with a
 * cancellation. The single-threaded tests spawn coroutines on a local loop where they advance only
 * while the loop is driven, so the position of each poll fixes the interleaving. The cancellation
 * tests grant and cancel inside one posted handler, before the waiter can resume. The tests across
 * threads use a four-thread runtime, count the completed work and bound the wait with a time
 * limit.
 */
#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/mutex.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "core/runtime/semaphore.h"
#include "core/runtime/timeout.h"

namespace quorbelle::runtime {
namespace {

using namespace std::chrono_literals;

// Starts `task` on the loop with a cancellation signal the test can fire.
template <class T>
void spawn_cancellable(LocalLoop& loop, boost::asio::cancellation_signal& signal, Task<T> task,
                       std::optional<T>& out) {
  // `out` is filled only when the task returns a value, so has_value() tells a test that the task
  // ran to its end. The lambda captures nothing; what it needs are parameters, which live in the
  // coroutine frame.
  auto store = [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); };
  // The running task refers to both `signal` and `out`, so the caller must keep them alive until
  // it ends. An exception that escapes is dropped and leaves `out` empty.
  boost::asio::co_spawn(loop.executor(), store(std::move(task), out),
                        boost::asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
}

TEST(MutexTest, TryLockFailsWhileHeldAndSucceedsAfterUnlock) {
  Mutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock().has_value());
  g->unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(MutexTest, WaitersGetTheLockInArrivalOrder) {
  LocalLoop loop;
  Mutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  for (int i = 0; i < 3; ++i) {
    loop.spawn([](Mutex& mu, std::vector<int>& log, int id) -> Task<void> {
      auto guard = co_await mu.lock();
      if (guard) log.push_back(id);
    }(m, order, i));
    // Polling after each spawn parks this task before the next one starts, which fixes the arrival
    // order as 0, 1, 2.
    loop.poll();
  }
  EXPECT_TRUE(order.empty());
  held.reset();
  // Handed over on unlock: try_lock cannot overtake the queued waiters.
  EXPECT_FALSE(m.try_lock().has_value());
  // One poll runs the whole chain: each task logs its id, and its guard is destroyed as it
  // finishes, which hands the lock to the next.
  loop.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(m.is_locked());
}

TEST(MutexTest, LockCancelledAsItIsHandedOverPassesItOn) {
  LocalLoop loop;
  Mutex m;
  auto held = m.try_lock();
  boost::asio::cancellation_signal cancel_first;
  std::optional<Result<MutexGuard>> first;
  std::optional<Result<MutexGuard>> second;
  spawn_cancellable(loop, cancel_first, m.lock(), first);
  boost::asio::cancellation_signal unused;
  spawn_cancellable(loop, unused, m.lock(), second);
  loop.poll();
  // Both steps run in one handler, so the first waiter already owns the lock when the cancellation
  // reaches it and has had no chance to resume in between.
  boost::asio::post(loop.executor(), [&] {
    held.reset();  // hands the lock to the first waiter
    cancel_first.emit(boost::asio::cancellation_type::terminal);
  });
  loop.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error().code(), ErrorCode::kCancelled);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
  // The second task's guard now lives in `second`, so the mutex stays locked until that optional
  // is reset.
  EXPECT_TRUE(m.is_locked());
  second.reset();
  EXPECT_FALSE(m.is_locked());
}

TEST(MutexTest, TimedOutWaiterNeverGetsTheLock) {
  LocalLoop loop;
  ManualClock clock;
  Mutex m;
  auto held = m.try_lock();
  std::optional<bool> locked;
  loop.spawn([](Clock& c, Mutex& mu, std::optional<bool>& out) -> Task<void> {
    auto g = co_await timeout(c, 1s, mu.lock());
    out = g.has_value();
  }(clock, m, locked));
  loop.poll();
  // The manual clock reaches the 1s limit here without any real waiting.
  clock.advance(1s);
  loop.poll();
  EXPECT_EQ(locked, false);
  held.reset();
  // Had the timed-out waiter stayed in the queue, the unlock would have handed it the lock and the
  // mutex would still read as locked.
  EXPECT_FALSE(m.is_locked());
}

// Tasks on several threads hold the lock across a suspension; a lost exclusion
// shows up as a lost increment.
TEST(MutexTest, ExcludesAcrossThreads) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 500;
  Runtime rt(4);
  Mutex m;
  int counter = 0;  // guarded by m
  std::atomic<int> finished{0};
  Notify all_done;
  for (int t = 0; t < kTasks; ++t) {
    spawn(rt.executor(), [](Mutex& mu, int& c, std::atomic<int>& fin, Notify& done) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await mu.lock();
        if (!g) co_return;
        // The read and the write are split by a suspension on purpose. If two tasks were inside
        // together, both could read 41 and both store 42, and the total would fall short of 8 *
        // 500 = 4000.
        int seen = c;
        (void)co_await sleep(0ms);
        c = seen + 1;
      }
      // Only the task that brings the count to 8 notifies. A task that left early on a failed lock
      // would keep the count below 8, and the time limit would then fail the test.
      if (++fin == kTasks) done.notify_one();
    }(m, counter, finished, all_done));
  }
  auto st = rt.block_on(timeout(60s, all_done.notified()));
  ASSERT_TRUE(st);
  EXPECT_EQ(finished.load(), kTasks);
  // The counter is guarded by the mutex, so the final read takes the lock too.
  auto g = rt.block_on(m.lock());
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(SemaphoreTest, CountsPermits) {
  Semaphore s(2);
  auto a = s.try_acquire();
  auto b = s.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.available_permits(), 0u);
  EXPECT_FALSE(s.try_acquire().has_value());
  a.reset();
  EXPECT_EQ(s.available_permits(), 1u);
  // A forgotten permit never comes back: the count goes 2, 0 after both are taken, 1 after `a`
  // returns, still 1 here, then 3 after adding two.
  b->forget();
  EXPECT_EQ(s.available_permits(), 1u);
  s.add_permits(2);
  EXPECT_EQ(s.available_permits(), 3u);
}

TEST(SemaphoreTest, ReleasedPermitsGoToWaitersInOrder) {
  LocalLoop loop;
  Semaphore s(1);
  auto held = s.try_acquire();
  std::vector<int> order;
  // Permits are moved out of the coroutines into this vector; otherwise each would return its
  // permit on finishing and let the next waiter straight through.
  std::vector<SemaphorePermit> kept;
  for (int i = 0; i < 3; ++i) {
    loop.spawn([](Semaphore& sem, std::vector<int>& log, std::vector<SemaphorePermit>& keep, int id) -> Task<void> {
      auto p = co_await sem.acquire();
      if (!p) co_return;
      log.push_back(id);
      keep.push_back(std::move(*p));
    }(s, order, kept, i));
    loop.poll();
  }
  s.add_permits(1);
  EXPECT_FALSE(s.try_acquire().has_value());  // promised to waiter 0
  loop.poll();
  EXPECT_EQ(order, (std::vector<int>{0}));
  held.reset();
  loop.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  // Waiters 0 and 1 put their permits here. The first one returned is granted to waiter 2, and the
  // second finds the queue empty and stays in the count.
  kept.clear();
  loop.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(s.available_permits(), 1u);  // two returned by `kept.clear()`, one taken by waiter 2
}

TEST(SemaphoreTest, AcquireCancelledAsPermitArrivesReturnsIt) {
  LocalLoop loop;
  Semaphore s(0);
  boost::asio::cancellation_signal cancel;
  std::optional<Result<SemaphorePermit>> got;
  spawn_cancellable(loop, cancel, s.acquire(), got);
  loop.poll();
  boost::asio::post(loop.executor(), [&] {
    s.add_permits(1);
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  loop.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().code(), ErrorCode::kCancelled);
  // acquire() saw both the grant and the cancellation and released the permit again; with nobody
  // else queued, it went back to the count.
  EXPECT_EQ(s.available_permits(), 1u);
}

TEST(NotifyTest, NotifyWithoutWaiterStoresOnePermit) {
  LocalLoop loop;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  int wakes = 0;
  auto waiter = [](Notify& nt, int& count) -> Task<void> {
    Status woken = co_await nt.notified();
    if (woken) ++count;
  };
  loop.spawn(waiter(n, wakes));
  loop.spawn(waiter(n, wakes));
  loop.poll();
  // The two earlier notifications merged into one stored permit, so one task passes and the other
  // stays parked until the next notify_one().
  EXPECT_EQ(wakes, 1);
  n.notify_one();
  loop.poll();
  EXPECT_EQ(wakes, 2);
}

TEST(NotifyTest, NotifyWaitersWakesAllCurrentWaitersAndStoresNothing) {
  LocalLoop loop;
  Notify n;
  int wakes = 0;
  auto waiter = [](Notify& nt, int& count) -> Task<void> {
    Status woken = co_await nt.notified();
    if (woken) ++count;
  };
  loop.spawn(waiter(n, wakes));
  loop.spawn(waiter(n, wakes));
  loop.poll();
  n.notify_waiters();
  loop.poll();
  EXPECT_EQ(wakes, 2);
  loop.spawn(waiter(n, wakes));
  loop.poll();
  // This task began to wait after notify_waiters(), which left nothing behind for it, so it needs
  // the notify_one() below.
  EXPECT_EQ(wakes, 2);
  n.notify_one();
  loop.poll();
  EXPECT_EQ(wakes, 3);
}

TEST(NotifyTest, WakeUpRacingACancellationIsPassedOn) {
  LocalLoop loop;
  Notify n;
  boost::asio::cancellation_signal cancel;
  std::optional<Status> first;
  spawn_cancellable(loop, cancel, n.notified(), first);
  loop.poll();
  boost::asio::post(loop.executor(), [&] {
    n.notify_one();  // handed to the first waiter ...
    cancel.emit(boost::asio::cancellation_type::terminal);  // ... which gives up
  });
  loop.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error().code(), ErrorCode::kCancelled);
  // The wake-up was stored again for the next waiter.
  EXPECT_TRUE(loop.run(n.notified()));
}

// Two tasks on different threads hand a turn back and forth through two Notify
// objects. A single lost wake-up deadlocks the exchange; the time limit only turns
// that hang into a failure.
TEST(NotifyTest, PingPongAcrossThreadsLosesNoWakeUp) {
  constexpr int kRounds = 20000;
  Runtime rt(4);
  Notify ping;
  Notify pong;
  std::atomic<int> returned{0};
  spawn(rt.executor(), [](Notify& in, Notify& out, std::atomic<int>& count) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      Status woken = co_await in.notified();
      if (!woken) co_return;
      // Counting before the reply means that once the other side has received its last reply, this
      // count is already complete.
      ++count;
      out.notify_one();
    }
  }(ping, pong, returned));
  auto rounds = rt.block_on(timeout(120s, [](Notify& out, Notify& in) -> Task<int> {
    int done = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Each side waits for the answer before it notifies again, so a Notify never has two
      // wake-ups outstanding that could merge into one. A notification that comes before the other
      // side waits is kept as the stored permit.
      out.notify_one();
      Status woken = co_await in.notified();
      if (!woken) break;
      ++done;
    }
    co_return done;
  }(ping, pong)));
  ASSERT_TRUE(rounds);
  EXPECT_EQ(*rounds, kRounds);
  EXPECT_EQ(returned.load(), kRounds);
}

}  // namespace
}  // namespace quorbelle::runtime
