// Kademlia record lookups in a network of our nodes on loopback, measured in one
// run: 100 nodes with the full pnet + Noise + yamux stack and this network's
// settings, spread over a few threads. Each node joins through three earlier
// nodes and, as the application does, adds the peers it connects with to its
// routing table; the automatic bootstraps then fill the tables. 300 records are
// put from random nodes, then each is looked up, one lookup at a time, from a
// random node that holds no copy. Prints the median and 90th percentile of the
// time from get_record to the first record found, the requests sent per lookup
// (each answered by one message), and how many lookups found their record. Built
// with the tree, never run by CI.
//
//   p2p_kad_benchmark [--nodes 100] [--records 300] [--threads 8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/runtime/runtime.h"
#include "p2p/kad/behaviour.h"
#include "p2p/swarm/secure_upgrader.h"
#include "p2p/tcp/loopback_testing.h"

namespace {

namespace kad = p2p::kad;
using quorbelle::io::Task;
using Loop = p2p::tcp::testing::ThreadLoop;
using p2p::tcp::testing::call_on;
using Clock = std::chrono::steady_clock;

struct Outcome {
  bool done = false;
  bool found = false;
  Clock::time_point first;  // the first record, or the end
};

struct Node {
  Loop* loop = nullptr;
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<kad::Behaviour> kad;
  p2p::Multiaddr addr;
  // Touched on the node's thread only.
  std::map<kad::QueryId, Outcome> outcomes;
};

// Every node's address, for the adds that follow a connection (read-only once
// the nodes are built).
std::unordered_map<p2p::PeerId, p2p::Multiaddr> g_addresses;
std::atomic<bool> g_learning{true};

Task<void> consume(Node& node) {
  auto swarm = node.swarm;
  for (;;) {
    auto event = co_await swarm->next_event();
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    if (!b || b->behaviour != kad::kBehaviourName) continue;
    auto* e = std::any_cast<kad::Event>(&b->event);
    if (!e) continue;
    const p2p::PeerId* connected = nullptr;
    if (auto* r = std::get_if<kad::RoutablePeer>(e)) connected = &r->peer;
    if (auto* u = std::get_if<kad::UnroutablePeer>(e)) connected = &u->peer;
    if (connected && g_learning) {
      auto it = g_addresses.find(*connected);
      if (it != g_addresses.end()) node.kad->add_address(*connected, it->second);
      continue;
    }
    auto* p = std::get_if<kad::OutboundQueryProgressed>(e);
    if (!p) continue;
    auto& o = node.outcomes[p->id];
    if (o.done) continue;
    if (std::holds_alternative<kad::FoundRecord>(p->result.outcome)) {
      o.first = Clock::now();
      o.found = true;
      o.done = true;
    } else if (p->step.last) {
      o.first = Clock::now();
      o.done = true;
    }
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Waits until `node` has an outcome for query `id` (bounded).
Outcome wait_outcome(Node& node, kad::QueryId id, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto o = call_on(*node.loop, [&] {
      auto it = node.outcomes.find(id);
      return it == node.outcomes.end() ? Outcome{} : it->second;
    });
    if (o.done || Clock::now() > deadline) return o;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::size_t running(std::vector<std::unique_ptr<Node>>& nodes) {
  std::size_t n = 0;
  for (auto& node : nodes) n += call_on(*node->loop, [&] { return node->kad->running_queries(); });
  return n;
}

std::uint64_t requests_sent(std::vector<std::unique_ptr<Node>>& nodes) {
  std::uint64_t n = 0;
  for (auto& node : nodes) n += call_on(*node->loop, [&] { return node->kad->stats().requests_sent; });
  return n;
}

// Until no query runs anywhere for a second (bounded).
void settle(std::vector<std::unique_ptr<Node>>& nodes) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  int quiet = 0;
  while (quiet < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    quiet = running(nodes) == 0 ? quiet + 1 : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = 100, records = 300, threads = 8;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--nodes" && i + 1 < argc) n = std::atoi(argv[++i]);
    else if (arg == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
    else if (arg == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
  }
  if (n < 4 || records < 1 || threads < 1) {
    std::fprintf(stderr, "usage: p2p_kad_benchmark [--nodes N>=4] [--records R] [--threads T]\n");
    return 2;
  }
  ::setenv("VIVUZUROZU_ALLOW_LOOPBACK", "1", 1);
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>());

  p2p::TcpSwarmOptions options;
  options.psk = *p2p::pnet::PreSharedKey::from_bytes(quorbelle::Bytes(32, 0x4b));
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < n; ++i) {
    auto node = std::make_unique<Node>();
    node->loop = loops[static_cast<std::size_t>(i % threads)].get();
    auto key = p2p::Ed25519KeyPair::generate();
    call_on(*node->loop, [&] {
      node->swarm = *p2p::build_tcp_swarm(node->loop->io.get_executor(), key, options);
      node->kad = std::make_shared<kad::Behaviour>(node->swarm->local_peer_id(), kad::Config{});
      node->swarm->add_behaviour(node->kad);
      (void)node->swarm->listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
      node->addr = node->swarm->listen_addresses().at(0);
      return 0;
    });
    g_addresses.emplace(node->swarm->local_peer_id(), node->addr);
    nodes.push_back(std::move(node));
  }
  for (auto& node : nodes) {
    call_on(*node->loop, [&] {
      quorbelle::runtime::spawn_on(node->swarm->get_executor(), consume(*node));
      return 0;
    });
  }
  std::mt19937_64 rng(11);
  auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng); };
  const auto joined = Clock::now();
  for (int i = 1; i < n; ++i) {
    auto& node = *nodes[static_cast<std::size_t>(i)];
    for (int j = 0; j < std::min(i, 3); ++j) {
      auto& other = *nodes[static_cast<std::size_t>(pick(i))];
      auto peer = other.swarm->local_peer_id();
      auto addr = other.addr;
      call_on(*node.loop, [&] { return node.kad->add_address(peer, addr); });
    }
  }
  settle(nodes);
  // One explicit bootstrap each, now that every table has entries.
  for (auto& node : nodes) call_on(*node->loop, [&] { return node->kad->bootstrap().has_value(); });
  settle(nodes);
  std::size_t table = 0;
  for (auto& node : nodes) table += call_on(*node->loop, [&] { return node->kad->routing_table_size(); });
  const double join_s = std::chrono::duration<double>(Clock::now() - joined).count();

  // Records, from random nodes, 25 at a time.
  std::vector<quorbelle::Bytes> keys;
  std::vector<int> publisher;
  int stored = 0;
  for (int r = 0; r < records;) {
    std::vector<std::pair<int, kad::QueryId>> batch;
    for (int b = 0; b < 25 && r < records; ++b, ++r) {
      const int who = pick(n);
      auto key = quorbelle::to_bytes("grp:bench-" + std::to_string(r));
      auto value = quorbelle::Bytes(256, static_cast<std::uint8_t>(r));
      auto& node = *nodes[static_cast<std::size_t>(who)];
      auto id = call_on(*node.loop, [&] { return node.kad->put_record(kad::Record{key, value, {}, {}}); });
      keys.push_back(key);
      publisher.push_back(who);
      if (id) batch.emplace_back(who, *id);
    }
    for (auto [who, id] : batch) stored += wait_outcome(*nodes[static_cast<std::size_t>(who)], id).done;
  }
  settle(nodes);

  // Lookups, one at a time, each from a node without a copy; no new peers are
  // added meanwhile, so no bootstrap runs beside them.
  g_learning = false;
  std::vector<double> latencies;
  int found = 0, lookups = 0;
  const auto requests_before = requests_sent(nodes);
  for (int r = 0; r < records; ++r) {
    int who = pick(n);
    for (int tries = 0; tries < 4 * n; ++tries) {
      auto& node = *nodes[static_cast<std::size_t>(who)];
      const bool has = call_on(*node.loop, [&] { return node.kad->store().get(keys[static_cast<std::size_t>(r)], Clock::now()).has_value(); });
      if (!has && who != publisher[static_cast<std::size_t>(r)]) break;
      who = pick(n);
    }
    auto& node = *nodes[static_cast<std::size_t>(who)];
    Clock::time_point started;
    auto id = call_on(*node.loop, [&] {
      started = Clock::now();
      return node.kad->get_record(keys[static_cast<std::size_t>(r)]);
    });
    auto o = wait_outcome(node, id);
    ++lookups;
    if (o.found) {
      ++found;
      latencies.push_back(std::chrono::duration<double, std::milli>(o.first - started).count());
    }
    // Let the lookup finish (the caching put) before the next starts.
    while (call_on(*node.loop, [&] { return node.kad->running_queries(); }) > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto requests = requests_sent(nodes) - requests_before;

  std::printf("kademlia: %d nodes on loopback (pnet + Noise + yamux, %d threads); joined and bootstrapped in %.1f s, "
              "%.1f routing-table entries per node\n",
              n, threads, join_s, static_cast<double>(table) / n);
  std::printf("  puts: %d/%d records stored\n", stored, records);
  std::printf("  get_record: median %.2f ms, p90 %.2f ms over %zu lookups from nodes without a copy\n",
              percentile(latencies, 0.5), percentile(latencies, 0.9), latencies.size());
  std::printf("  requests per lookup: %.2f (each answered by one message; the caching put included)\n",
              static_cast<double>(requests) / std::max(1, lookups));
  std::printf("  found: %d/%d\n", found, lookups);
  for (auto& node : nodes) call_on(*node->loop, [&] { node->swarm->shutdown(); return 0; });
  return found == lookups && stored == records ? 0 : 1;
}
