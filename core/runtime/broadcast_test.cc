/*
 * Checks the broadcast channel's delivery order, lag reports, closing and cancellation. The first
 * tests call try_recv directly and need no event loop. Two more drive coroutines on a LocalLoop
 * polled by hand, so each step happens at a known point, and the last runs four producers on a
 * multi-threaded Runtime.
 */
#include "core/runtime/broadcast.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"

namespace quorbelle::runtime {
namespace {

using namespace std::chrono_literals;

// Stops at the first error of any kind. A lag error is consumed too, so tests that expect one read
// it before draining; an unexpected lag shows up as a list that is too short.
std::vector<int> drain(BroadcastReceiver<int>& rx) {
  std::vector<int> got;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) break;
    got.push_back(*item);
  }
  return got;
}

TEST(BroadcastTest, EveryReceiverGetsEveryLaterItemInOrder) {
  auto tx = broadcast_channel<int>(8);
  auto early = tx.subscribe();
  ASSERT_TRUE(tx.send(1));
  // Subscribes at sequence number 1, after the first send, while `early` started at 0.
  auto late = tx.subscribe();
  BroadcastSender<int> other = tx;
  ASSERT_TRUE(other.send(2));
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(drain(early), (std::vector<int>{1, 2, 3}));
  // A receiver sees only what was sent after it subscribed.
  EXPECT_EQ(drain(late), (std::vector<int>{2, 3}));
  EXPECT_EQ(early.try_recv().error().message(), "channel empty");
}

// After n sends the oldest kept item has sequence number n - 4 and the receiver still stands at 0,
// so it missed n - 4 items: none for 4, 1 for 5 and 1096 for 1100.
TEST(BroadcastTest, LaggingReceiverIsToldHowFarItFellBehindThenGoesOn) {
  struct Case {
    const char* name;
    int sent;
    std::optional<std::uint64_t> missed;
    std::vector<int> then;
  };
  const Case cases[] = {
      {"exactly the capacity", 4, std::nullopt, {1, 2, 3, 4}},
      {"one over", 5, 1, {2, 3, 4, 5}},
      {"far over", 1100, 1096, {1097, 1098, 1099, 1100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = broadcast_channel<int>(4);
    auto rx = tx.subscribe();
    for (int i = 1; i <= c.sent; ++i) ASSERT_TRUE(tx.send(i));
    // Counts from the oldest item still kept, so it is 4 even with 1100 unread.
    EXPECT_EQ(rx.pending(), 4u);
    if (c.missed) {
      // Reporting the lag moves the receiver to the oldest kept item, so the drain below starts
      // with a value.
      auto lag = rx.try_recv();
      ASSERT_FALSE(lag);
      EXPECT_TRUE(is_lagged(lag.error()));
      EXPECT_EQ(lag.error().message(), "receiver lagged behind by " + std::to_string(*c.missed) + " items");
    }
    EXPECT_EQ(drain(rx), c.then);
  }
}

// `fast` reads after every send and is never more than one item behind. `slow` stands at 0 when
// the oldest kept number is 3, so it misses three items and goes on with 4 and 5.
TEST(BroadcastTest, LagOfOneReceiverLeavesTheOtherAlone) {
  auto tx = broadcast_channel<int>(2);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  std::vector<int> fast_got;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(tx.send(i));
    fast_got.push_back(fast.try_recv().value());
  }
  EXPECT_EQ(fast_got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(is_lagged(slow.try_recv().error()));
  EXPECT_EQ(drain(slow), (std::vector<int>{4, 5}));
}

TEST(BroadcastTest, SendWithoutReceiversFailsAndIsNotKept) {
  auto tx = broadcast_channel<std::string>(4);
  Status st = tx.send("lost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::kClosed);
  {
    // The failed send did not advance the sequence, so a receiver created now starts with nothing
    // to read.
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(rx.try_recv().error().message(), "channel empty");
  }
  // The receiver's destructor has lowered the count, and sending fails again.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("again"));
  EXPECT_FALSE(BroadcastSender<int>().send(1));
}

TEST(BroadcastTest, ReceiverReadsWhatIsLeftThenSeesClosed) {
  auto tx = broadcast_channel<int>(4);
  auto rx = tx.subscribe();
  BroadcastSender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send(2));
  // Two senders exist, so this leaves one and the channel stays open.
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), 1);  // one sender still lives
  copy.reset();
  EXPECT_EQ(rx.try_recv().value(), 2);
  // Closed is reported only once the remaining items have been read.
  EXPECT_EQ(rx.try_recv().error().code(), ErrorCode::kClosed);
}

TEST(BroadcastTest, WaitingReceiversWakeOnSendAndOnClose) {
  LocalLoop loop;
  auto tx = broadcast_channel<int>(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::vector<Result<int>> got_a;
  std::vector<Result<int>> got_b;
  auto reader = [](BroadcastReceiver<int>& rx, std::vector<Result<int>>& out) -> Task<void> {
    for (;;) {
      auto item = co_await rx.recv();
      const bool end = !item && item.error().code() == ErrorCode::kClosed;
      out.push_back(std::move(item));
      if (end) co_return;
    }
  };
  loop.spawn(reader(a, got_a));
  loop.spawn(reader(b, got_b));
  // Runs both readers until they wait; the empty result below shows that they are parked.
  loop.poll();
  EXPECT_TRUE(got_a.empty());
  ASSERT_TRUE(tx.send(7));
  loop.poll();
  ASSERT_EQ(got_a.size(), 1u);
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_EQ(got_a[0].value(), 7);
  EXPECT_EQ(got_b[0].value(), 7);
  // Dropping the last sender wakes both readers, which record the closed error and finish.
  tx.reset();
  loop.poll();
  ASSERT_EQ(got_a.size(), 2u);
  EXPECT_EQ(got_a[1].error().code(), ErrorCode::kClosed);
  ASSERT_EQ(got_b.size(), 2u);
}

TEST(BroadcastTest, TimedOutRecvTakesNothing) {
  LocalLoop loop;
  ManualClock clock;
  auto tx = broadcast_channel<int>(4);
  auto rx = tx.subscribe();
  std::optional<Result<int>> got;
  loop.spawn([](Clock& c, BroadcastReceiver<int>& r, std::optional<Result<int>>& out) -> Task<void> {
    out = co_await timeout(c, 5s, r.recv());
  }(clock, rx, got));
  // Lets the recv park and the timer start before the clock moves.
  loop.poll();
  // The manual clock reaches the deadline without any real waiting.
  clock.advance(5s);
  loop.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().code(), ErrorCode::kTimeout);
  // Sent after the timeout: had the cancelled recv stayed registered as a reader, it could have
  // taken the 9 that try_recv must still find.
  ASSERT_TRUE(tx.send(9));
  loop.poll();
  EXPECT_EQ(rx.try_recv().value(), 9);
}

// Senders on several threads: the receiver sees each item once, in one order, and
// a lag (the receiver is slower than four producers) is reported, never hidden.
TEST(BroadcastTest, ThreadsNeitherLoseNorDuplicateUnreported) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  Runtime rt(4);
  auto tx = broadcast_channel<int>(64);
  auto rx = tx.subscribe();
  for (int p = 0; p < kProducers; ++p) {
    spawn(rt.executor(), [](BroadcastSender<int> s) -> Task<void> {
      for (int i = 0; i < kItems; ++i) {
        (void)s.send(1);
        // Gives up the thread every 64 items, so that the producers interleave with each other and
        // the receiver.
        if (i % 64 == 0) (void)co_await sleep(0ms);
      }
    }(tx));
  }
  // The producers hold their own copies. Without dropping this one the channel would never close
  // and block_on would not return.
  tx.reset();
  const std::uint64_t total = rt.block_on([](BroadcastReceiver<int>& r) -> Task<std::uint64_t> {
    std::uint64_t seen = 0;
    for (;;) {
      auto item = co_await r.recv();
      if (item) {
        seen += static_cast<std::uint64_t>(*item);
        continue;
      }
      if (item.error().code() == ErrorCode::kClosed) break;
      // A lag counts the items it skipped.
      const std::string& text = item.error().message();
      // For "receiver lagged behind by 12 items" the parse starts after "by " and stops at the
      // space, giving 12.
      seen += std::stoull(text.substr(text.find("by ") + 3));
    }
    co_return seen;
  }(rx));
  // Every item is the number 1, so items read plus items reported missed must equal the 4 * 2000 =
  // 8000 sent, however the threads interleave.
  EXPECT_EQ(total, static_cast<std::uint64_t>(kProducers) * kItems);
}

}  // namespace
}  // namespace quorbelle::runtime
