/*
 * Tests single pushes, push batches and holdings batches against a fake network loop. The
 * fixture's handle turns each operation into a command, and a test either answers it through the
 * reply channel, keeps it unanswered, or drains the queue to see that nothing was sent. Time
 * limits are driven by a manual clock: a test advances it and then polls the loop so that waiting
 * tasks can react. The push deadline is the exception, as it is compared with the real wall clock.
 */
#include "desktop/state/backup_push.h"

#include <deque>

#include <gtest/gtest.h>

#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::state {
namespace {

using namespace std::chrono_literals;
using testing::HandleFixture;
using testing::RecordingAppHandle;
using testing::start;
using C = NetworkCommand;

// Gives each test its own shared deadline in Unix milliseconds; 0 means none.
std::shared_ptr<std::atomic<std::uint64_t>> deadline(std::uint64_t ms) {
  return std::make_shared<std::atomic<std::uint64_t>>(ms);
}

BackupPushItem item(std::string cid, PeerId peer, bool announce = false) {
  return BackupPushItem{std::move(cid), "image/jpeg", std::move(peer), 1234, announce};
}

TEST(BackupPushTest, BeforeTheDeadlineNothingIsSentRecordedOrEmitted) {
  HandleFixture f;
  auto app = std::make_shared<RecordingAppHandle>();
  // The deadline check reads the system clock and not the fixture's manual one, so the test takes
  // real time and adds a minute, far more than the test needs to run.
  const auto now_ms = static_cast<std::uint64_t>(runtime::unix_millis());
  std::vector<BackupPushItem> items;
  // Announcing is switched on, so the missing events below are due to the deadline and not to the
  // flag.
  for (int i = 0; i < 3; ++i) items.push_back(item("c" + std::to_string(i), PeerId::random(), true));
  auto results = f.loop.run(run_push_batch(items, *f.handle, app, deadline(now_ms + 60'000)));
  ASSERT_EQ(results.size(), 3u);
  for (const PushResult& r : results) EXPECT_EQ(r.outcome, PushOutcome::kDeferred);
  EXPECT_TRUE(f.drain().empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(f.handle->backup_pushes_in_flight->with([](auto& m) { return m.size(); }), 0u);
}

TEST(BackupPushTest, APeerThatNeverAnswersIsRefusedAfterSixSecondsAndNotAnnounced) {
  HandleFixture f;
  auto app = std::make_shared<RecordingAppHandle>();
  // Holding the commands keeps their reply channels open. If they were dropped, the push could end
  // at once as lost instead of reaching its time limit.
  std::vector<NetworkCommand> kept;
  f.serve([&](NetworkCommand& cmd) { kept.push_back(std::move(cmd)); });
  const TimePoint began = f.clock.now();
  const PeerId peer = PeerId::random();
  auto result = start(f.loop, push_to_lethe_peer(item("abc", peer, true), *f.handle, app, deadline(0)));
  f.loop.poll();
  ASSERT_EQ(kept.size(), 1u);
  const auto& notify = std::get<C::Notify>(kept[0].kind);
  EXPECT_EQ(notify.cid, "abc");
  EXPECT_EQ(notify.size, 1234u);
  // One millisecond short of the six-second limit, the push must still be waiting; the next step
  // of 1 ms brings it exactly to the limit.
  f.clock.advance(5999ms);
  f.loop.poll();
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(app->events().empty());  // emitted after the answer or the limit, not before
  f.clock.advance(1ms);
  f.loop.poll();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->outcome, PushOutcome::kRefused);
  EXPECT_EQ((*result)->peer, peer);
  EXPECT_TRUE(app->events().empty());  // no copy started: nothing for the page
  // The time recorded is that of the attempt, not that of the timeout six seconds later, and the
  // refusal leaves it in place.
  EXPECT_EQ(f.handle->backup_pushes_in_flight->with([](auto& m) { return m.at("abc"); }), began);
}

TEST(BackupPushTest, OnlyAnAcceptedPushIsAnnounced) {
  HandleFixture f;
  auto app = std::make_shared<RecordingAppHandle>();
  f.serve([](NetworkCommand& cmd) {
    auto& notify = std::get<C::Notify>(cmd.kind);
    (void)notify.reply.send(notify.cid == "yes");
  });
  auto refused = f.loop.run(push_to_lethe_peer(item("no", PeerId::random(), true), *f.handle, app, deadline(0)));
  EXPECT_EQ(refused.outcome, PushOutcome::kRefused);
  auto accepted = f.loop.run(push_to_lethe_peer(item("yes", PeerId::random(), true), *f.handle, app, deadline(0)));
  EXPECT_EQ(accepted.outcome, PushOutcome::kAccepted);
  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "backup-push-started");
  // The payload is a JSON string, so the quotes are part of it.
  EXPECT_EQ(events[0].payload, "\"yes\"");
}

TEST(BackupPushTest, AnAcceptedPushWithoutAnnounceEmitsNothing) {
  HandleFixture f;
  auto app = std::make_shared<RecordingAppHandle>();
  f.serve([](NetworkCommand& cmd) { (void)std::get<C::Notify>(cmd.kind).reply.send(true); });
  auto result = f.loop.run(push_to_lethe_peer(item("abc", PeerId::random()), *f.handle, app, deadline(0)));
  EXPECT_EQ(result.outcome, PushOutcome::kAccepted);
  EXPECT_TRUE(app->events().empty());
  // Moves the clock so that the second attempt gets a different time; the last check then proves
  // that the entry was overwritten and not kept.
  f.clock.advance(1s);
  auto again = f.loop.run(push_to_lethe_peer(item("abc", PeerId::random()), *f.handle, app, deadline(1)));
  EXPECT_EQ(again.outcome, PushOutcome::kAccepted);  // a deadline in the past holds nothing back
  EXPECT_EQ(f.handle->backup_pushes_in_flight->with([](auto& m) { return m.at("abc"); }), f.clock.now());
}

TEST(BackupPushTest, ABatchKeepsAtMostTenNotifiesOutstanding) {
  HandleFixture f;
  std::deque<C::Notify> outstanding;
  // The highest number of unanswered notices seen at any moment, taken on each arrival, so a short
  // excess between two polls would show as well.
  std::size_t most = 0;
  f.serve([&](NetworkCommand& cmd) {
    outstanding.push_back(std::move(std::get<C::Notify>(cmd.kind)));
    most = std::max(most, outstanding.size());
  });
  std::vector<BackupPushItem> items;
  // Two more than the limit, so that the batch has to refill slots.
  for (int i = 0; i < 12; ++i) items.push_back(item("c" + std::to_string(i), PeerId::random()));
  auto results = start(f.loop, run_push_batch(items, *f.handle, nullptr, deadline(0)));
  f.loop.poll();
  EXPECT_EQ(outstanding.size(), 10u);
  std::vector<std::string> answered;
  // Each answer frees one slot, and the poll lets the batch send a waiting item into it, so the
  // queue goes from 10 to 9 and back to 10 twice before it shrinks to nothing after twelve
  // answers.
  while (!outstanding.empty()) {
    // Answer the newest first, so completion order differs from item order.
    C::Notify n = std::move(outstanding.back());
    outstanding.pop_back();
    answered.push_back(n.cid);
    (void)n.reply.send(n.cid != "c3");
    f.loop.poll();
  }
  ASSERT_TRUE(results->has_value());
  EXPECT_EQ(most, 10u);
  ASSERT_EQ((*results)->size(), 12u);
  // Polling after every answer lets one push finish before the next is answered, which makes the
  // completion order equal to the order of the answers.
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const PushResult& r = (**results)[i];
    EXPECT_EQ(r.cid, answered[i]);  // in order of completion
    EXPECT_EQ(r.outcome, r.cid == "c3" ? PushOutcome::kRefused : PushOutcome::kAccepted);
  }
}

TEST(HoldingsTest, AnAnswerWithAnotherFlagCountIsNoAnswer) {
  HandleFixture f;
  f.serve([](NetworkCommand& cmd) {
    // Three CIDs get only two flags, a count that does not match; any other query gets one flag of
    // 1 per CID.
    auto& has = std::get<C::HasCids>(cmd.kind);
    (void)has.reply.send(has.cids.size() == 3 ? Bytes{1, 0} : Bytes(has.cids.size(), 1));
  });
  const PeerId a = PeerId::random();
  const PeerId b = PeerId::random();
  std::vector<HoldingsQuery> queries;
  queries.push_back({a, {"x", "y", "z"}});
  queries.push_back({b, {"x"}});
  auto results = f.loop.run(run_holdings_batch(queries, *f.handle));
  ASSERT_EQ(results.size(), 2u);
  for (const HoldingsResult& r : results) {
    // Results come in completion order, so they are told apart by peer and not by position.
    if (r.peer == a) {
      EXPECT_FALSE(r.flags.has_value());
      EXPECT_EQ(r.cids.size(), 3u);
    } else {
      ASSERT_TRUE(r.flags.has_value());
      EXPECT_EQ(*r.flags, Bytes{1});
    }
  }
}

}  // namespace
}  // namespace quorbelle::desktop::state
