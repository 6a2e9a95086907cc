/*
 * Checks the hub's routing, ordering and dropping of listeners, and the queue's replacement of
 * keyed messages. Two sinks stand in for a page: one records what it is given up to a limit, the
 * other puts an EventQueue behind the hub so that folding can be seen from emit to drain. Expected
 * messages are built with event_message, whose exact text is pinned once in the first test.
 */
#include "shell/bridge/event_hub.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorbelle::shell {
namespace {

// Leaves deliver_latest at its default, which discards the key, so even events that fold are
// recorded one by one here.
struct RecordingSink : EventSink {
  explicit RecordingSink(std::size_t room = 1000) : room(room) {}
  bool deliver(std::string message) override {
    if (got.size() >= room) return false;
    got.push_back(std::move(message));
    return true;
  }
  std::size_t room;
  std::vector<std::string> got;
};

TEST(EventHubTest, EveryListenerOfTheNameInOrder) {
  EventHub hub;
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  std::uint64_t ia = hub.subscribe("peers-changed", a);
  std::uint64_t ib = hub.subscribe("peers-changed", b);
  hub.subscribe("media-ready", b);
  hub.emit("peers-changed", "1");
  hub.emit("media-ready", "\"cid\"");
  hub.emit("peers-changed", "2");
  ASSERT_EQ(a->got.size(), 2u);
  EXPECT_EQ(a->got[0], event_message("peers-changed", ia, "1"));
  EXPECT_EQ(a->got[1], event_message("peers-changed", ia, "2"));
  ASSERT_EQ(b->got.size(), 3u);
  EXPECT_EQ(b->got[0], event_message("peers-changed", ib, "1"));
  EXPECT_EQ(b->got[2], event_message("peers-changed", ib, "2"));
  // The quote inside the name must come out escaped, while the payload null stays bare rather than
  // becoming a string.
  EXPECT_EQ(event_message("a\"b", 7, "null"), R"({"event":"a\"b","id":7,"payload":null})");
}

TEST(EventHubTest, UnsubscribeNeedsNameIdAndOwner) {
  EventHub hub;
  auto a = std::make_shared<RecordingSink>();
  auto other = std::make_shared<RecordingSink>();
  std::uint64_t id = hub.subscribe("x", a);
  // Each refusal gets exactly one of the three parts wrong: the name, then the owner, then the id.
  EXPECT_FALSE(hub.unsubscribe("y", id, a.get()));
  EXPECT_FALSE(hub.unsubscribe("x", id, other.get()));
  EXPECT_FALSE(hub.unsubscribe("x", id + 1, a.get()));
  EXPECT_TRUE(hub.unsubscribe("x", id, a.get()));
  hub.emit("x", "1");
  EXPECT_TRUE(a->got.empty());
}

TEST(EventHubTest, ListenerThatFallsBehindIsDropped) {
  EventHub hub;
  auto slow = std::make_shared<RecordingSink>(1);
  auto fine = std::make_shared<RecordingSink>();
  hub.subscribe("x", slow);
  hub.subscribe("y", slow);
  hub.subscribe("x", fine);
  hub.emit("x", "1");
  hub.emit("x", "2");  // slow has no room: all of its subscriptions go
  // The subscription to "y" goes too, although "y" was never emitted, because dropping works by
  // sink. Only the one held by fine is left.
  EXPECT_EQ(hub.subscription_count(), 1u);
  EXPECT_EQ(slow->got.size(), 1u);
  EXPECT_EQ(fine->got.size(), 2u);
}

// A sink that queues as the bridge's do and is never read.
struct QueueSink : EventSink {
  explicit QueueSink(std::size_t room) : queue(room) {}
  // An empty key means the message replaces nothing and can't be replaced.
  bool deliver(std::string message) override { return queue.push({}, std::move(message)); }
  bool deliver_latest(std::string key, std::string message) override {
    return queue.push(std::move(key), std::move(message));
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto m = queue.pop()) out.push_back(std::move(*m));
    return out;
  }
  EventQueue queue;
};

TEST(EventQueueTest, KeyedMessagesReplaceTheirQueuedPredecessor) {
  EventQueue q(3);
  EXPECT_TRUE(q.push("p", "p1"));
  EXPECT_TRUE(q.push({}, "a"));
  EXPECT_TRUE(q.push("p", "p2"));  // p1 leaves its place, p2 goes last
  EXPECT_TRUE(q.push({}, "b"));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_FALSE(q.push({}, "c"));   // full
  EXPECT_FALSE(q.push("r", "r1"));  // full, and r replaces nothing
  EXPECT_TRUE(q.push("p", "p3"));  // full, but replaces p2
  std::vector<std::string> got;
  while (auto m = q.pop()) got.push_back(*m);
  // p3 was pushed last, so it comes out after b even though p held the first place at the start.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "p3"}));
  // Once p3 is taken, p is a new message again.
  EXPECT_TRUE(q.push("p", "p4"));
  EXPECT_TRUE(q.push("p", "p5"));
  // p5 replaced p4. Had pop left p's old entry in the key map, the push of p4 would have followed
  // a dangling iterator.
  EXPECT_EQ(q.pop(), "p5");
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(EventHubTest, ProgressReportsOfAListenerThatFallsBehindFold) {
  EventHub hub;
  auto slow = std::make_shared<QueueSink>(64);
  std::uint64_t progress = hub.subscribe("media-progress", slow);
  std::uint64_t progress2 = hub.subscribe("media-progress", slow);
  std::uint64_t moves = hub.subscribe("migrate-progress", slow);
  std::uint64_t messages = hub.subscribe("new-message", slow);
  auto media = [](const char* cid, int n) {
    return "{\"bytes_received\":" + std::to_string(n) + ",\"cid\":\"" + cid + "\",\"total_size\":100000}";
  };
  for (int i = 0; i < 20000; ++i) {
    // Odd i reports "a" and even i reports "b", so the final reports are 19999 for "a" and 19998
    // for "b".
    hub.emit("media-progress", media(i % 2 ? "a" : "b", i));
    hub.emit("migrate-progress", "[" + std::to_string(i) + "]");
    // Fires at i = 0, 400, ... 19600, which gives 50 messages with payloads 0 to 49.
    if (i % 400 == 0) hub.emit("new-message", std::to_string(i / 400));
  }
  // Before these two emits the queue holds 50 messages, four media reports (two downloads for two
  // subscriptions) and one move, 55 in all. Both emits go unkeyed to two subscriptions, taking it
  // to 59 of 64 places.
  hub.emit("media-progress", "{\"cid\":7}");    // no text cid: kept, not folded
  hub.emit("media-progress", "not json");
  EXPECT_EQ(hub.subscription_count(), 4u);  // 90,000 deliveries, 64 places, nobody dropped
  std::vector<std::string> got = slow->drain();
  std::vector<std::string> want;
  // The messages come first because the last of them was emitted at i = 19600, and every keyed
  // entry was replaced after that.
  for (int i = 0; i < 50; ++i) want.push_back(event_message("new-message", messages, std::to_string(i)));
  // The last report of each download and of the move, after the messages, in
  // the order of their last emits; each subscription has its own.
  for (std::uint64_t id : {progress, progress2}) want.push_back(event_message("media-progress", id, media("b", 19998)));
  for (std::uint64_t id : {progress, progress2}) want.push_back(event_message("media-progress", id, media("a", 19999)));
  // Follows the reports for "a" because each round emits the move after the media report.
  want.push_back(event_message("migrate-progress", moves, "[19999]"));
  for (std::uint64_t id : {progress, progress2}) want.push_back(event_message("media-progress", id, "{\"cid\":7}"));
  for (std::uint64_t id : {progress, progress2}) want.push_back(event_message("media-progress", id, "not json"));
  EXPECT_EQ(got, want);

  // Events that do not fold still fill the queue, and then the listener goes.
  for (int i = 0; i < 65; ++i) hub.emit("new-message", std::to_string(i));
  // The drain left the queue empty, so 64 messages fit and the 65th is refused. All four
  // subscriptions belong to this one sink, so none remain.
  EXPECT_EQ(hub.subscription_count(), 0u);
}

TEST(EventHubTest, WhichEventsFold) {
  const std::pair<const char*, const char*> folded[] = {
      {"migrate-progress", "{}"}, {"peers-changed", "3"},
      {"nostr-status", "\"Conectado\""}, {"nostr-peers-discovered", "2"}, {"media-progress", R"({"cid":"x"})"}};
  for (auto [event, payload] : folded) EXPECT_TRUE(superseding_key(event, payload)) << event;
  // Two downloads need different keys, or a report on one would push out the latest report on the
  // other.
  EXPECT_NE(superseding_key("media-progress", R"({"cid":"x"})"), superseding_key("media-progress", R"({"cid":"y"})"));
  // The media-progress rows are the fallback cases: a payload that isn't an object, and a cid that
  // isn't a string.
  const std::pair<const char*, const char*> kept[] = {
      {"new-message", "1"}, {"media-ready", "\"x\""}, {"groups-changed", "null"}, {"upload-progress", "[]"},
      {"media-progress", "[]"},
      {"media-progress", R"({"cid":1})"}, {"storage-volume-status", "{}"}};
  for (auto [event, payload] : kept) EXPECT_FALSE(superseding_key(event, payload)) << event << " " << payload;
}

TEST(EventHubTest, RegisteredRunsBeforeAnyEvent) {
  EventHub hub;
  auto a = std::make_shared<RecordingSink>();
  std::uint64_t seen = 0;
  std::uint64_t id = hub.subscribe("x", a, [&](std::uint64_t i) { seen = i; });
  // seen starts at 0 and ids start at 1, so equality proves the callback ran and got the id that
  // was returned.
  EXPECT_EQ(seen, id);
  EXPECT_NE(id, 0u);
}

TEST(EventHubTest, EmitsFromManyThreadsKeepOneOrderForAll) {
  EventHub hub;
  // Room far above the 2000 messages to come, so neither listener can be dropped for falling
  // behind.
  auto a = std::make_shared<RecordingSink>(100000);
  auto b = std::make_shared<RecordingSink>(100000);
  hub.subscribe("x", a);
  hub.subscribe("x", b);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t emits t * 1000 to t * 1000 + 499, for example 3000 to 3499 for the last one. No
      // payload occurs twice, so any difference in order shows.
      for (int i = 0; i < 500; ++i) hub.emit("x", std::to_string(t * 1000 + i));
    });
  }
  // The sinks' vectors have no lock of their own, so they are read only after every emitting
  // thread has ended.
  for (auto& t : threads) t.join();
  ASSERT_EQ(a->got.size(), 2000u);
  ASSERT_EQ(b->got.size(), 2000u);
  // Same sequence of payloads at both listeners (ids differ).
  for (std::size_t i = 0; i < 2000; ++i) {
    // Cutting at "payload" removes the id. How the threads interleave varies from run to run, so
    // the two lists are compared with each other, not with a fixed sequence.
    EXPECT_EQ(a->got[i].substr(a->got[i].find("payload")), b->got[i].substr(b->got[i].find("payload")));
  }
}

}  // namespace
}  // namespace quorbelle::shell
