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
  stats.tick();  // a first window with nothing in it: told, as the loop's start
  EXPECT_EQ(count_containing(lines.take(), "INFO quorbelle_desktop: [LOOP] alive: 0 eventos, 0 lentos, max 0ms (), "
                                           "backlog_cmd~?"),
            1);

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
  EXPECT_EQ(count_containing(lines.take(), "INFO quorbelle_desktop: [LOOP] alive: 3 eventos, 3 lentos, max 300ms "
                                           "(gossipsub), backlog_cmd~?"),
            1);
  // A window whose handlings all came close stays at max 0 and no label, and
  // is no news: it goes to debug.
  stats.event_done("ping", 249ms);
  stats.tick();
  EXPECT_EQ(count_containing(lines.take(), "DEBUG quorbelle_desktop: [LOOP] alive: 1 eventos, 0 lentos, max 0ms (), "
                                           "backlog_cmd~?"),
            1);
}

TEST(PassTimesTest, PercentilesComeWithinTheirBucket) {
  PassTimes times;
  EXPECT_EQ(times.percentile(0.99), runtime::Duration::zero());
  // 990 handlings of 10 us to 999 us and ten of 40 ms: the 99th percentile is the
  // last of the short ones, the 99.5th one of the long ones.
  for (int i = 0; i < 990; ++i) times.add(std::chrono::microseconds(10 + i));
  for (int i = 0; i < 10; ++i) times.add(40ms);
  EXPECT_EQ(times.count(), 1000u);
  const auto near = [](runtime::Duration got, runtime::Duration want) {
    const double ratio = std::chrono::duration<double>(got) / std::chrono::duration<double>(want);
    return ratio > 0.97 && ratio < 1.03;
  };
  EXPECT_TRUE(near(times.percentile(0.99), 999us)) << times.percentile(0.99).count();
  EXPECT_TRUE(near(times.percentile(0.995), 40ms)) << times.percentile(0.995).count();
  EXPECT_TRUE(near(times.percentile(0.5), 509us)) << times.percentile(0.5).count();
  EXPECT_TRUE(near(times.percentile(1.0), 40ms));
  // Short and very long handlings land in the first and the last bucket.
  PassTimes edges;
  edges.add(runtime::Duration::zero());
  edges.add(-5ns);
  edges.add(std::chrono::hours(2));
  EXPECT_EQ(edges.percentile(0.5), runtime::Duration::zero());
  EXPECT_GT(edges.percentile(1.0), 1000s);

  // What came after a copy is the difference.
  const PassTimes before = times;
  for (int i = 0; i < 100; ++i) times.add(2ms);
  const PassTimes after = times.since(before);
  EXPECT_EQ(after.count(), 100u);
  EXPECT_TRUE(near(after.percentile(0.99), 2ms));
}

TEST(LoopStatsTest, EveryHandlingCountsInThePassTimes) {
  LoopStats stats;
  stats.command_done(3us);
  stats.event_done("identify", 300ms);
  stats.event_done("ping", 5us);
  EXPECT_EQ(stats.pass_times().count(), 3u);
  EXPECT_GT(stats.pass_times().percentile(1.0), 250ms);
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
