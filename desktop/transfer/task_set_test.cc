#include "desktop/transfer/task_set.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/transfer/testing/world.h"

namespace quorbelle::desktop::transfer {
namespace {

using namespace std::chrono_literals;

// A piece that sleeps `wait` on the clock, then gives `value`.
runtime::Task<int> after(runtime::Clock& clock, runtime::Duration wait, int value) {
  (void)co_await clock.sleep(wait);
  co_return value;
}

struct Case {
  const char* name;
  // The pieces: (kept?, wait, value); the set is cancelled once `cancel_after`
  // results were taken.
  std::vector<std::tuple<bool, runtime::Duration, int>> pieces;
  std::size_t cancel_after;
  std::vector<int> expected;
};

// What next() hands over, in order, until it has nothing more.
runtime::Task<std::vector<int>> take_all(runtime::Clock& clock, const Case& c) {
  auto executor = co_await boost::asio::this_coro::executor;
  TaskSet<int> set(executor);
  for (const auto& [kept, wait, value] : c.pieces) {
    if (kept) {
      set.spawn_kept(after(clock, wait, value));
    } else {
      set.spawn(after(clock, wait, value));
    }
  }
  std::vector<int> out;
  for (;;) {
    if (out.size() == c.cancel_after) set.cancel();
    std::optional<int> next = co_await set.next();
    if (!next) break;
    out.push_back(*next);
  }
  co_return out;
}

TEST(TaskSet, ACancelAbandonsTheOrdinaryPiecesAndWaitsForTheKeptOnes) {
  const std::vector<Case> cases = {
      {"nothing kept: the cancel ends it", {{false, 10ms, 1}, {false, 20ms, 2}, {false, 1h, 3}}, 1, {1}},
      {"no cancel: everything in order of finishing", {{false, 30ms, 1}, {true, 10ms, 2}, {false, 20ms, 3}}, 99,
       {2, 3, 1}},
      // The kept piece ends after the abandoned ones would have: it is still
      // handed over, and they are not.
      {"kept past the cancel", {{false, 10ms, 1}, {false, 20ms, 2}, {true, 40ms, 3}, {false, 30ms, 4}}, 1, {1, 3}},
      {"cancel before any result", {{true, 50ms, 7}, {false, 10ms, 8}, {true, 5ms, 9}}, 0, {9, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World w;
    EXPECT_EQ(w.run(take_all(w.clock, c), 2h), c.expected);
  }
}

// A result that an ordinary piece queued before the cancel is not taken after
// it: the count left belongs to the kept pieces only.
TEST(TaskSet, AResultQueuedBeforeTheCancelIsNotTakenAfterIt) {
  testing::World w;
  auto task = [](runtime::Clock& clock) -> runtime::Task<std::vector<int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    TaskSet<int> set(executor);
    set.spawn(after(clock, 10ms, 1));
    set.spawn_kept(after(clock, 30ms, 2));
    // Both ordinary results are in the queue before anything is taken.
    (void)co_await clock.sleep(20ms);
    set.spawn(after(clock, 0ms, 3));
    (void)co_await clock.sleep(5ms);
    set.cancel();
    EXPECT_EQ(set.pending(), 1u);
    std::vector<int> out;
    for (;;) {
      std::optional<int> next = co_await set.next();
      if (!next) break;
      out.push_back(*next);
    }
    co_return out;
  };
  EXPECT_EQ(w.run(task(w.clock), 1h), std::vector<int>{2});
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
