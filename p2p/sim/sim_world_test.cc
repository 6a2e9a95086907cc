#include "p2p/sim/sim_world.h"

#include <gtest/gtest.h>

namespace p2p::sim {
namespace {

using namespace std::chrono_literals;

// A hundred real nodes (Noise, yamux, gossipsub, Kademlia, identify, ping,
// history sync) in five groups, with nodes leaving and coming back throughout.
// The bounds are loose: they fail when the network's dynamics break (gossip that
// does not reach members, catch-up that never comes, lookups that fail), not
// when a figure moves a little.
TEST(SimWorld, HundredNodesDeliverThroughChurn) {
  WorldConfig c;
  c.nodes = 100;
  c.groups = 5;
  c.min_members = 20;
  c.max_members = 40;
  c.message_rate = 2;
  c.churn_per_hour = 1.0;
  c.min_offline = 20s;
  c.max_offline = 60s;
  c.warmup = 40s;
  c.duration = 150s;
  c.settle = 20s;
  c.seed = 3;
  const WorldReport r = run_world(c);
  SCOPED_TRACE(format_report(c, r));
  ASSERT_GT(r.messages, 200u);
  ASSERT_GT(r.online_expected, 5'000u);
  EXPECT_GE(static_cast<double>(r.online_delivered), 0.99 * static_cast<double>(r.online_expected));
  EXPECT_LT(r.online_latency.p99_ms, 2000.0);
  ASSERT_GT(r.returns, 0u);
  ASSERT_GT(r.returned_expected, 0u);
  EXPECT_GE(static_cast<double>(r.returned_delivered), 0.95 * static_cast<double>(r.returned_expected));
  ASSERT_GT(r.kad_gets, 5u);
  EXPECT_GE(static_cast<double>(r.kad_gets_ok), 0.9 * static_cast<double>(r.kad_gets));
  EXPECT_GT(r.bytes_per_node_per_message, 0.0);
  std::printf("%s", format_report(c, r).c_str());
}

// The seed decides the run: who got which message when, and the lookups.
TEST(SimWorld, SameSeedSameRun) {
  WorldConfig c;
  c.nodes = 24;
  c.groups = 2;
  c.min_members = 8;
  c.max_members = 12;
  c.message_rate = 2;
  c.churn_per_hour = 6;
  c.min_offline = 5s;
  c.max_offline = 15s;
  c.warmup = 30s;
  c.duration = 40s;
  c.settle = 10s;
  c.kad_gets_per_minute = 30;
  c.seed = 11;
  const WorldReport first = run_world(c);
  const WorldReport second = run_world(c);
  ASSERT_GT(first.online_delivered, 0u);
  EXPECT_EQ(first.digest, second.digest);
  EXPECT_EQ(first.online_delivered, second.online_delivered);
  EXPECT_EQ(first.kad_gets_ok, second.kad_gets_ok);
  c.seed = 12;
  EXPECT_NE(run_world(c).digest, first.digest);
}

}  // namespace
}  // namespace p2p::sim
