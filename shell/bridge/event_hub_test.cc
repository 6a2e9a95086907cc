#include "shell/bridge/event_hub.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorbelle::shell {
namespace {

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
  EXPECT_EQ(event_message("a\"b", 7, "null"), R"({"event":"a\"b","id":7,"payload":null})");
}

TEST(EventHubTest, UnsubscribeNeedsNameIdAndOwner) {
  EventHub hub;
  auto a = std::make_shared<RecordingSink>();
  auto other = std::make_shared<RecordingSink>();
  std::uint64_t id = hub.subscribe("x", a);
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
  EXPECT_EQ(hub.subscription_count(), 1u);
  EXPECT_EQ(slow->got.size(), 1u);
  EXPECT_EQ(fine->got.size(), 2u);
}

TEST(EventHubTest, RegisteredRunsBeforeAnyEvent) {
  EventHub hub;
  auto a = std::make_shared<RecordingSink>();
  std::uint64_t seen = 0;
  std::uint64_t id = hub.subscribe("x", a, [&](std::uint64_t i) { seen = i; });
  EXPECT_EQ(seen, id);
  EXPECT_NE(id, 0u);
}

TEST(EventHubTest, EmitsFromManyThreadsKeepOneOrderForAll) {
  EventHub hub;
  auto a = std::make_shared<RecordingSink>(100000);
  auto b = std::make_shared<RecordingSink>(100000);
  hub.subscribe("x", a);
  hub.subscribe("x", b);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) hub.emit("x", std::to_string(t * 1000 + i));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(a->got.size(), 2000u);
  ASSERT_EQ(b->got.size(), 2000u);
  // Same sequence of payloads at both listeners (ids differ).
  for (std::size_t i = 0; i < 2000; ++i) {
    EXPECT_EQ(a->got[i].substr(a->got[i].find("payload")), b->got[i].substr(b->got[i].find("payload")));
  }
}

}  // namespace
}  // namespace quorbelle::shell
