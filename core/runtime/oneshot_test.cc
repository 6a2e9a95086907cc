/*
 * Drives both halves of a one-shot reply by hand, so that each send, drop or timeout falls at a
 * chosen point of the receiver's wait. Spawned tasks advance only inside poll() and write to an
 * optional of the test: empty means still waiting, while a filled one may hold a value or a
 * failure.
 */
#include "core/runtime/oneshot.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/timeout.h"

namespace quorbelle::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneshotTest, ValueReachesWaitingReceiver) {
  LocalLoop loop;
  auto [tx, rx] = oneshot<std::string>();
  std::optional<Result<std::string>> got;
  // The lambda captures nothing and takes references as parameters: the closure is gone after this
  // statement, while the coroutine still runs and would read captures through it.
  loop.spawn([](OneshotReceiver<std::string>& r, std::optional<Result<std::string>>& out) -> Task<void> {
    out = co_await r.recv();
  }(rx, got));
  loop.poll();
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(tx.send("pong"));
  // send() stores the value and wakes the receiver, but its task continues only when the loop is
  // polled again.
  loop.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "pong");
  // The value is taken once; the spent sender cannot answer again.
  EXPECT_EQ(loop.run(rx.recv()).error().code(), ErrorCode::kClosed);
  // The first send() emptied the handle, so this one fails without reaching the shared state.
  EXPECT_EQ(tx.send("again").error().message(), "channel closed");
}

// A reply that carries the other side's own failure keeps it apart from the
// closure of the reply itself.
TEST(OneshotTest, AResultValueKeepsItsFailureInside) {
  LocalLoop loop;
  auto [tx, rx] = oneshot<Status>();
  // The Error becomes the Status being sent, so the send itself succeeds.
  ASSERT_TRUE(tx.send(Error(ErrorCode::kInvalidArgument, "refused by the peer")));
  Result<Status> got = loop.run(rx.recv());
  ASSERT_TRUE(got) << "the inner failure was folded into the outer one";
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "refused by the peer");
  // The value was taken above and the sender is spent, so this time the outer result fails.
  Result<Status> closed = loop.run(rx.recv());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), ErrorCode::kClosed);

  auto [ctx, crx] = channel<Result<int>>(2);
  ASSERT_TRUE(ctx.try_send(Error(ErrorCode::kIo, "inner")));
  ASSERT_TRUE(ctx.try_send(7));
  Result<Result<int>> first = crx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error().message(), "inner");
  // The first dereference opens the result of recv(), the second the Result<int> that was sent.
  EXPECT_EQ(**loop.run(crx.recv()), 7);
}

TEST(OneshotTest, DroppedSenderIsSeenAsClosed) {
  struct Case {
    const char* name;
    bool receiver_waits_first;
  };
  // The two cases take different paths: a waiting receiver is popped from the queue and woken by
  // the drop, while a late one finds `sender_alive` already false.
  for (const Case& c : {Case{"dropped while waiting", true}, Case{"dropped before waiting", false}}) {
    SCOPED_TRACE(c.name);
    LocalLoop loop;
    auto [tx, rx] = oneshot<int>();
    std::optional<Result<int>> got;
    auto wait = [](OneshotReceiver<int>& r, std::optional<Result<int>>& out) -> Task<void> {
      out = co_await r.recv();
    };
    if (c.receiver_waits_first) {
      loop.spawn(wait(rx, got));
      loop.poll();
      EXPECT_FALSE(got.has_value());
    }
    { auto gone = std::move(tx); }
    if (!c.receiver_waits_first) loop.spawn(wait(rx, got));
    loop.poll();
    ASSERT_TRUE(got.has_value());
    // `got` is filled in both cases; this checks the Result inside it.
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().code(), ErrorCode::kClosed);
    EXPECT_EQ(got->error().message(), "channel closed");
  }
}

// Needs no loop, since reset(), is_closed() and send() are plain calls that never suspend.
TEST(OneshotTest, DroppedReceiverFailsTheSend) {
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  rx.reset();
  EXPECT_TRUE(tx.is_closed());
  auto value = std::make_shared<int>(1);
  // Passes a copy, which raises the count to 2 during the call. send() returns before storing it,
  // so the count is back to 1 afterwards.
  Status st = tx.send(value);
  EXPECT_EQ(st.error().message(), "channel closed");
  // Nothing keeps the refused value alive.
  EXPECT_EQ(value.use_count(), 1);
}

// A timeout ends one recv() but leaves the receiver's half usable.
TEST(OneshotTest, ReceiverThatTimedOutCanStillTakeALateValue) {
  LocalLoop loop;
  ManualClock clock;
  auto [tx, rx] = oneshot<int>();
  std::optional<Result<int>> got;
  loop.spawn([](Clock& c, OneshotReceiver<int>& r, std::optional<Result<int>>& out) -> Task<void> {
    out = co_await timeout(c, 1s, r.recv());
  }(clock, rx, got));
  // Lets the task start its timeout before the clock moves; the 1s is counted from here.
  loop.poll();
  clock.advance(1s);
  loop.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().code(), ErrorCode::kTimeout);
  // "channel empty", not "channel closed", shows that the sender may still answer.
  EXPECT_EQ(rx.try_recv().error().message(), "channel empty");
  ASSERT_TRUE(tx.send(5));
  // Reads the stored 5 straight from the shared state, with no task or poll() involved.
  EXPECT_EQ(rx.try_recv().value(), 5);
}

}  // namespace
}  // namespace quorbelle::runtime
