/*
 * Runs two real nodes against each other and checks what the application's event handling does
 * with requests it has nothing to serve for and with gossip it cannot use. Results are read from
 * the request answers, the captured log and the events recorded for the page.
 */
#include "desktop/events/swarm_events.h"

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/loop_events.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::LogCapture;
using testing::EventNode;

class SwarmEvents : public ::testing::Test {
 protected:
  // Runs before the test body creates its nodes, so the loopback setting is in place when they
  // connect, and log lines left by an earlier test cannot satisfy a wait.
  void SetUp() override {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    (void)LogCapture::instance().take();
  }
  void TearDown() override { ::unsetenv(p2p::tcp::kAllowLoopbackEnv); }

  // A fixture member, so it outlives the nodes, which are locals of each test body.
  runtime::Runtime runtime{4};
  std::vector<std::string> seen;
};

TEST_F(SwarmEvents, RequestsOfProtocolsNotServedYetGetTheAnswerOfANodeWithNothingToServe) {
  EventNode a(runtime);
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  auto meta = runtime.block_on(a.network().request_media_v2_meta(b.peer(), std::string(64, 'c')));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), network::kMediaNotFound);
  // Two ids asked, two zero bytes back: one per id. An empty optional would fail here, so b must
  // really have answered.
  EXPECT_EQ(runtime.block_on(a.network().lethe_has_cids(b.peer(), {"a", "b"})), std::optional<Bytes>(Bytes{0, 0}));
}

TEST_F(SwarmEvents, GossipIntakeLogsSubscriptionsAndDropsWhatIsNoEnvelopeOrOfNoKnownType) {
  EventNode a(runtime);
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  const std::string topic = wire::group_topic("frame-group");
  ASSERT_TRUE(testing::join_topic(runtime, {&a, &b}, topic));

  a.network().publish_to_topic(topic, Bytes{0xff, 0xff, 0xff});
  EXPECT_TRUE(testing::wait_for_log(seen, "Failed to decode GossipEnvelope: "));
  for (std::int32_t type : {4, 14, -3}) {
    wire::GossipEnvelope envelope{type, Bytes{1, 2, 3}, a.peer().to_bytes(), 1};
    a.network().publish_to_topic(topic, envelope.encode());
    // Waiting inside the loop ties each line to its own type before the next envelope goes out.
    // The check after it does not wait, so it relies on the decoded line being logged first.
    EXPECT_TRUE(testing::wait_for_log(seen, "Unhandled envelope type: " + std::to_string(type))) << type;
    EXPECT_TRUE(testing::logged(seen, "Envelope decoded, type: " + std::to_string(type)));
  }
  EXPECT_TRUE(testing::logged(seen, "Gossipsub message received in topic: " + topic));
  // Nothing of it reaches the page (which hears only of the node's listeners).
  for (const auto& e : b.app().events()) EXPECT_EQ(e.name, "new-listener");
}

}  // namespace
}  // namespace quorbelle::events
