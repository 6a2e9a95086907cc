#include "core/runtime/channel.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"

namespace quorbelle::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ItemsArriveInSendOrderAcrossSenders) {
  LocalLoop loop;
  auto [tx, rx] = channel<int>(8);
  Sender<int> other = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(other.try_send(2));
  ASSERT_TRUE(tx.try_send(3));
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(loop.run(rx.recv()).value());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(ChannelTest, TrySendFailureTexts) {
  struct Case {
    const char* name;
    bool drop_receiver;
    ErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {"full", false, ErrorCode::kUnavailable, "no available capacity"},
      // A gone receiver is reported even when the channel is also full.
      {"closed", true, ErrorCode::kClosed, "channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    if (c.drop_receiver) rx.reset();
    Status st = tx.try_send(3);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), c.code);
    EXPECT_EQ(st.error().message(), c.text);
  }
}

TEST(ChannelTest, WaitingSendResumesOnlyWhenRoomIsFreed) {
  LocalLoop loop;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::optional<Status> sent;
  loop.spawn([](Sender<int> s, std::optional<Status>& out) -> Task<void> {
    out = co_await s.send(2);
  }(tx, sent));
  loop.poll();
  EXPECT_FALSE(sent.has_value());
  EXPECT_EQ(rx.size(), 1u);
  // A non-waiting send may not overtake the waiting one.
  EXPECT_EQ(tx.try_send(99).error().message(), "no available capacity");

  EXPECT_EQ(rx.try_recv().value(), 1);
  loop.poll();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST(ChannelTest, FreeRoomCountsQueuedAndPromisedRoom) {
  LocalLoop loop;
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.free_room(), 2u);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.free_room(), 0u);
  std::optional<Status> sent;
  loop.spawn([](Sender<int> s, std::optional<Status>& out) -> Task<void> {
    out = co_await s.send(3);
  }(tx, sent));
  loop.poll();
  // The room freed by this receive is promised to the waiting sender, not free.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(tx.free_room(), 0u);
  loop.poll();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(tx.free_room(), 1u);
  rx.reset();
  EXPECT_EQ(tx.free_room(), 0u);
  EXPECT_EQ(Sender<int>().free_room(), 0u);
}

TEST(ChannelTest, WaitingSendersAreServedInOrder) {
  LocalLoop loop;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  for (int i = 1; i <= 3; ++i) {
    loop.spawn([](Sender<int> s, int v) -> Task<void> { (void)co_await s.send(v); }(tx, i));
    loop.poll();
  }
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(loop.run(rx.recv()).value());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ChannelTest, ReceiverDrainsQueuedItemsThenSeesClosed) {
  LocalLoop loop;
  auto [tx, rx] = channel<std::string>(4);
  Sender<std::string> clone = tx;
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(clone.try_send("b"));
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  // One clone still lives: the channel is empty, not closed.
  EXPECT_EQ(rx.try_recv().error().message(), "channel empty");
  ASSERT_TRUE(clone.try_send("c"));
  clone.reset();
  EXPECT_EQ(loop.run(rx.recv()).value(), "c");
  Result<std::string> end = loop.run(rx.recv());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), ErrorCode::kClosed);
  EXPECT_EQ(end.error().message(), "channel closed");
}

TEST(ChannelTest, WaitingReceiverWakesWhenLastSenderGoes) {
  LocalLoop loop;
  auto [tx, rx] = channel<int>(4);
  std::optional<Result<int>> got;
  loop.spawn([](Receiver<int>& r, std::optional<Result<int>>& out) -> Task<void> {
    out = co_await r.recv();
  }(rx, got));
  loop.poll();
  EXPECT_FALSE(got.has_value());
  tx.reset();
  loop.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().code(), ErrorCode::kClosed);
}

// Waits once on `bell` and counts the wake-up.
Task<void> count_wake(Notify& bell, int& wakes) {
  Status woken = co_await bell.notified();
  if (woken) ++wakes;
}

// One Notify for two channels: whatever makes either ready wakes the one waiter,
// which then finds it with try_recv.
TEST(ChannelTest, OneBellWakesTheReceiverOfEitherChannel) {
  LocalLoop loop;
  auto bounded = channel<int>(1);
  auto unbounded = unbounded_channel<std::string>();
  Sender<int>& tx = bounded.first;
  Receiver<int>& rx = bounded.second;
  UnboundedSender<std::string>& utx = unbounded.first;
  Receiver<std::string>& urx = unbounded.second;
  Notify bell;
  rx.ring_when_ready(bell.ringer());
  urx.ring_when_ready(bell.ringer());
  struct Case {
    const char* name;
    std::function<void()> make_ready;
  };
  const Case cases[] = {
      {"bounded try_send", [&] { ASSERT_TRUE(tx.try_send(1)); }},
      {"unbounded send", [&] { ASSERT_TRUE(utx.send("a")); }},
      // A send that waits for room rings nothing until its item is in.
      {"waiting send",
       [&] {
         loop.spawn([](Sender<int> s) -> Task<void> { (void)co_await s.send(3); }(tx));
         loop.poll();
         ASSERT_EQ(rx.try_recv().value(), 1);  // the room it waits for
       }},
      {"last sender gone", [&] { utx.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int wakes = 0;
    loop.spawn(count_wake(bell, wakes));
    loop.poll();
    EXPECT_EQ(wakes, 0);
    c.make_ready();
    EXPECT_EQ(wakes, 0);
    loop.poll();
    EXPECT_EQ(wakes, 1);
  }
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(urx.try_recv().value(), "a");
  EXPECT_EQ(urx.try_recv().error().code(), ErrorCode::kClosed);
}

TEST(ChannelTest, ABellRingsAtOnceForWhatWasQueuedAndNotAfterItsNotifyIsGone) {
  LocalLoop loop;
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(7));
  {
    Notify bell;
    rx.ring_when_ready(bell.ringer());
    int wakes = 0;
    loop.spawn(count_wake(bell, wakes));
    loop.poll();
    EXPECT_EQ(wakes, 1);  // the item sent before the bell was set
  }
  // The Notify is gone: sends still work and ring nothing.
  ASSERT_TRUE(tx.try_send(8));
  EXPECT_FALSE(static_cast<bool>(NotifyRinger{}));
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().value(), 8);
}

TEST(ChannelTest, SendersSeeClosedOnceReceiverIsGone) {
  LocalLoop loop;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::optional<Status> waiting;
  loop.spawn([](Sender<int> s, std::optional<Status>& out) -> Task<void> {
    out = co_await s.send(2);
  }(tx, waiting));
  loop.poll();
  EXPECT_FALSE(tx.is_closed());
  rx.reset();
  loop.poll();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->error().message(), "channel closed");
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(loop.run(tx.send(3)).error().message(), "channel closed");
}

TEST(ChannelTest, ClosedReceiverStillDrains) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_EQ(tx.try_send(2).error().message(), "channel closed");
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(ChannelTest, UnboundedSendNeverWaitsAndFailsOnlyWhenClosed) {
  LocalLoop loop;
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 10000u);
  EXPECT_EQ(loop.run(rx.recv()).value(), 0);
  rx.reset();
  Status st = tx.send(1);
  EXPECT_EQ(st.error().code(), ErrorCode::kClosed);
  EXPECT_EQ(st.error().message(), "channel closed");
}

TEST(ChannelTest, TimedOutRecvLeavesLaterItemInChannel) {
  LocalLoop loop;
  ManualClock clock;
  auto [tx, rx] = channel<int>(4);
  std::optional<Result<int>> got;
  loop.spawn([](Clock& c, Receiver<int>& r, std::optional<Result<int>>& out) -> Task<void> {
    out = co_await timeout(c, 5s, r.recv());
  }(clock, rx, got));
  loop.poll();
  clock.advance(5s);
  loop.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().code(), ErrorCode::kTimeout);
  // The cancelled recv is no longer registered: this item stays for the next recv.
  ASSERT_TRUE(tx.try_send(7));
  loop.poll();
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 7);
}

// A sender cancelled after it was handed room must pass the room on, or the next
// waiting sender would wait forever on a channel with free space.
TEST(ChannelTest, SendCancelledAsRoomArrivesPassesRoomOn) {
  LocalLoop loop;
  // Named halves (not structured bindings): clang 14 cannot capture those.
  auto halves = channel<int>(1);
  auto& tx = halves.first;
  auto& rx = halves.second;
  ASSERT_TRUE(tx.try_send(0));
  boost::asio::cancellation_signal cancel_first;
  std::optional<Status> first;
  std::optional<Status> second;
  boost::asio::co_spawn(loop.executor(), tx.send(1),
                        boost::asio::bind_cancellation_slot(cancel_first.slot(), [&](std::exception_ptr, Status s) {
                          first = s;
                        }));
  boost::asio::co_spawn(loop.executor(), tx.send(2), [&](std::exception_ptr, Status s) { second = s; });
  loop.poll();
  // In one handler: free room (granted to the first sender) and cancel the first.
  boost::asio::post(loop.executor(), [&] {
    EXPECT_EQ(rx.try_recv().value(), 0);
    cancel_first.emit(boost::asio::cancellation_type::terminal);
  });
  loop.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error().code(), ErrorCode::kCancelled);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error().message(), "channel empty");
}

// Producers on several threads, a bounded channel far smaller than the traffic: every
// item arrives exactly once and each producer's items keep their order.
TEST(ChannelTest, ManyThreadsNoLossNoReorder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  Runtime rt(4);
  auto [tx, rx] = channel<std::pair<int, int>>(8);
  for (int p = 0; p < kProducers; ++p) {
    spawn(rt.executor(), [](Sender<std::pair<int, int>> s, int id) -> Task<void> {
      for (int i = 0; i < kItems; ++i) {
        if (i % 3 == 0) {
          while (!s.try_send({id, i})) (void)co_await sleep(0ms);
        } else {
          Status sent = co_await s.send({id, i});
          if (!sent) co_return;
        }
      }
    }(tx, p));
  }
  tx.reset();
  auto counts = rt.block_on([](Receiver<std::pair<int, int>>& r) -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    for (;;) {
      auto item = co_await r.recv();
      if (!item) break;
      auto [id, i] = *item;
      if (next[id] != i) break;  // out of order or duplicated: stop short
      ++next[id];
    }
    co_return next;
  }(rx));
  EXPECT_EQ(counts, std::vector<int>(kProducers, kItems));
}

}  // namespace
}  // namespace quorbelle::runtime
