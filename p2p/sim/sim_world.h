#pragma once
// A whole network in one process: many nodes, each the real swarm with the real
// Noise and yamux upgrade and the real gossipsub, Kademlia, identify, ping and
// history-sync members, on the simulated network (sim_network.h) and its manual
// clock. Nodes belong to groups (a gossip topic each), post chat messages in the
// real envelope, leave and come back (some closing cleanly, some vanishing), and
// on coming back ask a member of each group for what they missed with a
// history-sync request. Kademlia records are put and got along the way.
//
// What stands in for the application: each node keeps the ids of the messages it
// holds in memory (no database) and answers history-sync requests from them; it
// finds group members to dial from the world's list, as the application does
// from its directory, and bootstrap nodes (which never leave) from its settings.
//
// Same settings, same seed: the same run (the random source of libsodium is
// replaced by one seeded from the world's seed for the run, see
// use_seeded_randomness).
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/sim/sim_network.h"

namespace p2p::sim {

struct WorldConfig {
  std::size_t nodes = 100;
  std::size_t groups = 5;
  std::size_t min_members = 20;
  std::size_t max_members = 40;
  // Group messages per second of network time, over the whole network.
  double message_rate = 2.0;
  // Share of the nodes that leave per hour of network time; of those, the share
  // that vanish (the rest close cleanly).
  double churn_per_hour = 0.1;
  double vanish_share = 0.5;
  // How long a node that left stays away (uniform between the two).
  Duration min_offline = std::chrono::seconds(30);
  Duration max_offline = std::chrono::minutes(5);
  // Network time before the first message, with messages, and after the last.
  Duration warmup = std::chrono::seconds(40);
  Duration duration = std::chrono::minutes(10);
  Duration settle = std::chrono::seconds(20);
  // Network time at rest after that (no messages, churn or lookups), at whose end
  // the connections still open and what each holds are measured; zero: none.
  Duration rest = Duration::zero();
  // Kademlia record puts and gets per minute of network time, over the network.
  double kad_puts_per_minute = 6;
  double kad_gets_per_minute = 12;
  // Member counts per minute over the network: a member looks up the providers
  // of its group's membership key (every member provides it a few seconds after
  // it starts, as the application does) and counts them.
  double member_counts_per_minute = 6;
  // Members of each of its groups a node dials when it starts.
  std::size_t group_dials = 4;
  // Bootstrap nodes: 0 picks nodes / 50, at least 3.
  std::size_t bootstraps = 0;
  // Each host's access link: latency uniform between the two (one way), upload
  // bandwidth uniform between the two (bytes per second), and its loss rate.
  Duration min_latency = std::chrono::milliseconds(5);
  Duration max_latency = std::chrono::milliseconds(40);
  double min_bandwidth = 1.0e6;
  double max_bandwidth = 5.0e6;
  double loss = 0.001;
  // Kademlia's own bootstraps (periodic and after new peers), as the node runs
  // them; off only to see what they cost.
  bool kad_bootstraps = true;
  std::size_t text_size = 200;
  // A member counts as online for a message when it had been up this long
  // before it (and stayed 10 s after); one that came back later than that is
  // owed the message through its catch-up instead.
  Duration join_grace = std::chrono::seconds(30);
  std::uint64_t seed = 1;
  // Progress lines on stderr.
  bool verbose = false;
};

struct LatencyFigures {
  std::size_t count = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double worst_ms = 0;
};

struct WorldReport {
  std::size_t nodes = 0;
  std::size_t groups = 0;
  std::size_t memberships = 0;
  std::uint64_t messages = 0;
  // Deliveries owed to members that were online from well before a message to
  // after it, and those made.
  std::uint64_t online_expected = 0;
  std::uint64_t online_delivered = 0;
  LatencyFigures online_latency;
  // Messages a member missed while away, owed once it is back for long enough,
  // those it got at all and those within 10 s of coming back.
  std::uint64_t returned_expected = 0;
  std::uint64_t returned_delivered = 0;
  std::uint64_t returned_within_10s = 0;
  LatencyFigures catch_up_after_return;  // from coming back (or the message, if later) to holding it
  std::uint64_t leaves_clean = 0;
  std::uint64_t leaves_vanished = 0;
  std::uint64_t returns = 0;
  std::uint64_t sync_requests = 0;
  std::uint64_t sync_failures = 0;
  // Publishes gossipsub refused (no peer of the topic connected); still owed.
  std::uint64_t publish_failures = 0;
  // Kademlia.
  std::uint64_t kad_puts = 0;
  std::uint64_t kad_puts_ok = 0;
  std::uint64_t kad_gets = 0;
  std::uint64_t kad_gets_ok = 0;
  // Requests the querying node sent from a query's start to its end (other
  // queries of that node in the same span count too), per query.
  double kad_get_requests = 0;
  double kad_put_requests = 0;
  LatencyFigures kad_get_latency;
  // Member counts: how many were made, how many matched the group's true
  // membership, and the mean and largest distance from it.
  std::uint64_t member_counts = 0;
  std::uint64_t member_counts_exact = 0;
  double member_count_error_mean = 0;
  double member_count_error_max = 0;
  // Traffic and memory.
  double bytes_per_node_per_message = 0;
  double bytes_per_node_per_second = 0;
  double heap_bytes_per_node = 0;
  double rss_bytes_per_node = 0;
  std::size_t connections_per_node = 0;
  // At the end of the rest: connections per online node, and the heap one end of
  // a connection holds (what closing every connection gave back, per end).
  double rest_connections_per_node = 0;
  double rest_bytes_per_connection = 0;
  double rest_heap_bytes_per_node = 0;
  double network_seconds = 0;
  double wall_seconds = 0;
  // A digest of who got which message when, and of the Kademlia outcomes: equal
  // for equal runs.
  std::uint64_t digest = 0;
};

// Replaces libsodium's random source, for this process, by a generator seeded
// with `seed` (keys, Noise's ephemeral keys, random peer ids of Kademlia's
// refreshes). Not a source of secrets: only for simulations and their tests.
void use_seeded_randomness(std::uint64_t seed);

WorldReport run_world(const WorldConfig& config);

// The report as the benchmark prints it.
std::string format_report(const WorldConfig& config, const WorldReport& report);

}  // namespace p2p::sim
