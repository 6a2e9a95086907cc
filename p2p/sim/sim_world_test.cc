#include "p2p/sim/sim_world.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

namespace p2p::sim {
namespace {

using namespace std::chrono_literals;

// A hundred real nodes (Noise, yamux, gossipsub, Kademlia, identify, ping,
// history sync) in five groups, with nodes leaving and coming back throughout.
// The bounds are loose: they fail when the network's dynamics break (gossip that
// does not reach members, catch-up that never comes, lookups that fail), not
// when a figure moves a little. Kademlia's own bootstraps are off here: in a
// network this small they connect every node to every other, which costs ten
// times the time (the benchmark runs them).
TEST(SimWorld, HundredNodesDeliverThroughChurn) {
  WorldConfig c;
  c.nodes = 100;
  c.groups = 5;
  c.min_members = 20;
  c.max_members = 40;
  c.message_rate = 4;
  c.churn_per_hour = 4.0;
  c.min_offline = 8s;
  c.max_offline = 20s;
  c.warmup = 24s;
  c.duration = 50s;
  c.settle = 10s;
  c.join_grace = 15s;
  c.kad_bootstraps = false;
  c.kad_gets_per_minute = 20;
  c.member_counts_per_minute = 12;
  c.seed = 3;
  const WorldReport r = run_world(c);
  SCOPED_TRACE(format_report(c, r));
  ASSERT_GT(r.messages, 120u);
  ASSERT_GT(r.online_expected, 2'000u);
  EXPECT_GE(static_cast<double>(r.online_delivered), 0.99 * static_cast<double>(r.online_expected));
  EXPECT_LT(r.online_latency.p99_ms, 2000.0);
  ASSERT_GT(r.returns, 0u);
  ASSERT_GT(r.returned_expected, 0u);
  EXPECT_GE(static_cast<double>(r.returned_delivered), 0.95 * static_cast<double>(r.returned_expected));
  EXPECT_GE(static_cast<double>(r.returned_within_10s), 0.9 * static_cast<double>(r.returned_expected));
  ASSERT_GT(r.kad_gets, 5u);
  EXPECT_GE(static_cast<double>(r.kad_gets_ok), 0.9 * static_cast<double>(r.kad_gets));
  ASSERT_GT(r.member_counts, 3u);
  EXPECT_LE(r.member_count_error_mean, 2.0);
  EXPECT_GT(r.bytes_per_node_per_message, 0.0);
  std::printf("%s", format_report(c, r).c_str());
}

// What decides a run, worked out in a process of its own: a benchmark run is a
// fresh process, and counters the stack keeps for the process's life (ids of
// connections, streams and requests) carry from one world into the next.
std::array<std::uint64_t, 3> run_in_child(const WorldConfig& c) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const WorldReport r = run_world(c);
    const std::array<std::uint64_t, 3> out{r.digest, r.online_delivered, r.kad_gets_ok};
    const bool written = write(fds[1], out.data(), sizeof out) == static_cast<ssize_t>(sizeof out);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::array<std::uint64_t, 3> out{};
  const bool read_all = pid > 0 && read(fds[0], out.data(), sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the simulated run did not finish";
  return out;
}

// The seed decides the run: who got which message when, and the lookups.
TEST(SimWorld, SameSeedSameRun) {
  WorldConfig c;
  c.nodes = 16;
  c.groups = 2;
  c.min_members = 6;
  c.max_members = 10;
  c.message_rate = 2;
  c.churn_per_hour = 6;
  c.min_offline = 5s;
  c.max_offline = 15s;
  c.warmup = 20s;
  c.duration = 30s;
  c.settle = 8s;
  c.join_grace = 10s;
  c.kad_gets_per_minute = 30;
  c.seed = 11;
  const auto first = run_in_child(c);
  const auto second = run_in_child(c);
  ASSERT_GT(first[1], 0u);
  EXPECT_EQ(first, second);
  c.seed = 12;
  EXPECT_NE(run_in_child(c)[0], first[0]);
}

}  // namespace
}  // namespace p2p::sim
