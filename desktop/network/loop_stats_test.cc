#include "desktop/network/loop_stats.h"

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"

namespace quorbelle::network {
namespace {

using namespace std::chrono_literals;
using testing::count_containing;
using testing::LogCapture;

TEST(LoopStatsTest, SlowMeansLongerThan250Milliseconds) {
  auto& lines = LogCapture::instance();
  lines.take();
  LoopStats stats;
  stats.tick();  // a first window with nothing in it
  EXPECT_EQ(count_containing(lines.take(), "[LOOP] alive: 0 eventos, 0 lentos, max 0ms (), backlog_cmd~?"), 1);

  EXPECT_FALSE(stats.command_done(250ms));
  EXPECT_FALSE(stats.event_done("identify", 250ms));
  EXPECT_EQ(stats.slow(), 0u);
  EXPECT_TRUE(stats.command_done(251ms));
  EXPECT_EQ(stats.events(), 1u);  // commands are no events
  EXPECT_EQ(stats.max_label(), "cmd");
  EXPECT_TRUE(stats.event_done("gossipsub", 300ms + 900us));
  EXPECT_TRUE(stats.event_done("kademlia", 260ms));  // slow, but not the longest
  auto logged = lines.take();
  EXPECT_EQ(count_containing(logged, "[LOOP] slow CMD took 251ms"), 1);
  EXPECT_EQ(count_containing(logged, "[LOOP] slow event gossipsub took 300ms"), 1);
  EXPECT_EQ(count_containing(logged, "[LOOP] slow event kademlia took 260ms"), 1);
  EXPECT_EQ(stats.slow(), 3u);
  EXPECT_EQ(stats.events(), 3u);
  EXPECT_EQ(stats.max_ms(), 300u);
  EXPECT_EQ(stats.max_label(), "gossipsub");
  stats.tick();
  EXPECT_EQ(count_containing(lines.take(), "[LOOP] alive: 3 eventos, 3 lentos, max 300ms (gossipsub), backlog_cmd~?"),
            1);
  // A window whose handlings all came close stays at max 0 and no label.
  stats.event_done("ping", 249ms);
  stats.tick();
  EXPECT_EQ(count_containing(lines.take(), "[LOOP] alive: 1 eventos, 0 lentos, max 0ms (), backlog_cmd~?"), 1);
}

TEST(ChunkSendBreakerTest, TripsOnTheFifthFailureInARow) {
  auto& lines = LogCapture::instance();
  lines.take();
  ChunkSendBreaker breaker;
  const auto peer = crypto::PeerId::random();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(breaker.failed(peer));
  breaker.succeeded(peer);
  EXPECT_EQ(breaker.size(), 0u);  // four and a success: no entry left
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(breaker.failed(peer));
  EXPECT_TRUE(breaker.failed(peer));
  EXPECT_EQ(count_containing(lines.take(), "[MEDIA-V2] Circuit breaker: dropping connection to " + peer.to_base58() +
                                               " after 5 consecutive chunk-send failures (dead link / flood)"),
            1);
  EXPECT_FALSE(breaker.failed(peer));  // the sixth starts again at 1
  EXPECT_EQ(breaker.failures(peer), 1u);
}

}  // namespace
}  // namespace quorbelle::network
