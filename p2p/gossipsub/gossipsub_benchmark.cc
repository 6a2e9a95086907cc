// Gossipsub delivery latency on loopback, measured in one run: 20 of our nodes
// (each on its own thread, with the full pnet + Noise + yamux stack) in a random
// connected topology, one topic, 1 KiB messages published round robin at 100 per
// second; then the same with 20 js-libp2p gossipsub nodes (p2p/interop/
// bench_gossip.mjs, one process each) in the same topology. Prints the median and
// 99th percentile of publish-to-delivery time, deliveries against the expected
// count, and memory per node. Built with the tree, never run by CI.
//
//   p2p_gossipsub_benchmark [--nodes 20] [--seconds 20] [--rate 100] [--no-js] [--nagle]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "p2p/gossipsub/behaviour.h"
#include "p2p/swarm/secure_upgrader.h"
#include "p2p/tcp/loopback_testing.h"

namespace {

namespace asio = boost::asio;
namespace gs = p2p::gossipsub;
using quorbelle::io::Task;
using Loop = p2p::tcp::testing::ThreadLoop;
using p2p::tcp::testing::call_on;
using p2p::tcp::testing::run_on;
using Clock = std::chrono::steady_clock;

const std::string kTopic = "qrbl3/group/" + std::string(64, 'c');
constexpr std::size_t kSize = 1024;

// One benchmark node with its own thread. Nodes are held by unique_ptr because consume() and the
// posted publish calls keep references to them, so a node must not move while the run lasts.
struct Node {
  // Written on the node's thread only; read after the run.
  std::vector<std::pair<std::uint32_t, double>> latencies;  // message index, ms
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<gs::Behaviour> gossip;
  p2p::Multiaddr addr;
  Loop loop;  // last: its thread stops before the rest goes
};

// Runs on the node's thread for as long as the swarm yields events, and adds one latency for each
// message delivered. Other events, and messages too short for the 12-byte header, are skipped. The
// header is the send time in nanoseconds (8 bytes), then the message index (4 bytes).
Task<void> consume(Node& node) {
  auto swarm = node.swarm;
  for (;;) {
    auto event = co_await swarm->next_event();
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    if (!b || b->behaviour != gs::kBehaviourName) continue;
    auto* e = std::any_cast<gs::Event>(&b->event);
    auto* m = e ? std::get_if<gs::Message>(e) : nullptr;
    if (!m || m->data.size() < 12) continue;
    std::int64_t sent_ns;
    std::uint32_t index;
    std::memcpy(&sent_ns, m->data.data(), 8);
    std::memcpy(&index, m->data.data() + 8, 4);
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    // Sender and receiver share one process and one steady clock, so the difference is a true
    // delay; 2,500,000 ns is stored as 2.5 ms.
    node.latencies.emplace_back(index, static_cast<double>(now_ns - sent_ns) / 1e6);
  }
}

// The second field of statm is the resident size in pages. It covers the whole process, so the
// figure per node has to be a difference divided by the node count.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A random spanning tree, then extra random edges: connected, not complete.
std::vector<std::pair<int, int>> topology(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::set<std::pair<int, int>> edges;
  // Each node links to one with a lower number, which gives n - 1 edges and reaches every node.
  // The smaller number comes first here and below, so the set recognises a repeated link.
  for (int i = 1; i < n; ++i) edges.insert({std::uniform_int_distribution<int>(0, i - 1)(rng), i});
  // For 20 nodes: 19 tree edges and 21 extra ones make 40, or 4 neighbours per node on average.
  while (static_cast<int>(edges.size()) < 2 * n) {
    int a = std::uniform_int_distribution<int>(0, n - 1)(rng);
    int b = std::uniform_int_distribution<int>(0, n - 1)(rng);
    if (a != b) edges.insert({std::min(a, b), std::max(a, b)});
  }
  return {edges.begin(), edges.end()};
}

// The result of one run. While ok is false the numbers mean nothing, and print() reports the run
// as not measured.
struct Figures {
  double median_ms = 0;
  double p99_ms = 0;
  std::size_t deliveries = 0;
  std::size_t expected = 0;
  double rss_per_node_mib = 0;
  bool ok = false;
};

// Reorders v, since only the wanted element has to reach its sorted place. For 200 samples and q =
// 0.99 the index is 198; the min keeps q = 1 inside the vector.
double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// --nagle: Nagle's algorithm on, to show what TCP_NODELAY saves.
bool g_nagle = false;

Figures run_ours(int n, const std::vector<std::pair<int, int>>& edges, int rate, int seconds, int warmup) {
  Figures f;
  // Read before any node exists, so that the later difference leaves out what the process used
  // already.
  const std::size_t before = resident_bytes();
  p2p::TcpSwarmOptions options;
  // The nodes share these options and so the same pre-shared key, without which they could not
  // talk to each other.
  options.psk = *p2p::pnet::PreSharedKey::from_bytes(quorbelle::Bytes(32, 0x42));
  options.tcp.nodelay = !g_nagle;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < n; ++i) {
    auto node = std::make_unique<Node>();
    auto key = p2p::Ed25519KeyPair::generate();
    call_on(node->loop, [&] {
      node->swarm = *p2p::build_tcp_swarm(node->loop.io.get_executor(), key, options);
      node->gossip = *gs::Behaviour::create(gs::Config{}, key);
      node->swarm->add_behaviour(node->gossip);
      (void)node->swarm->listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
      // Port 0 lets the system choose, so the address is known only after listening. The peer id
      // is added for the nodes that dial it.
      node->addr = *node->swarm->listen_addresses().at(0).with_p2p(node->swarm->local_peer_id());
      node->gossip->subscribe(kTopic);
      quorbelle::runtime::spawn_on(node->swarm->get_executor(), consume(*node));
      return 0;
    });
    nodes.push_back(std::move(node));
  }
  // Each link is dialled from one end but makes a neighbour at both, so both degrees grow.
  std::vector<std::size_t> degree(static_cast<std::size_t>(n), 0);
  for (auto [a, b] : edges) {
    auto& from = *nodes[static_cast<std::size_t>(a)];
    auto to = nodes[static_cast<std::size_t>(b)]->addr;
    call_on(from.loop, [&] { return from.swarm->dial(p2p::DialOpts::address(to)).has_value(); });
    ++degree[static_cast<std::size_t>(a)];
    ++degree[static_cast<std::size_t>(b)];
  }
  // Every node knows that each of its neighbours is in the topic.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The router belongs to the node's thread, so its state is polled through call_on. The 60 s
    // deadline is shared by all nodes, not granted to each.
    while (call_on(nodes[i]->loop, [&] { return nodes[i]->gossip->router().topic_peers(kTopic).size(); }) < degree[i]) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "ours: node %zu never saw its neighbours subscribe\n", i);
        return f;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The default initial delay of the heartbeat is 5 s, so 6 s lets the meshes settle before
  // anything is measured.
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past the first heartbeats

  const int total = (warmup + seconds) * rate;
  std::mt19937_64 rng(7);
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    // Each send time is computed from the start, so a late message does not delay the following
    // ones. At 100 per second, message 250 is due at 2.5 s.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
    auto& node = *nodes[static_cast<std::size_t>(i % n)];
    quorbelle::Bytes data(kSize);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto index = static_cast<std::uint32_t>(i);
    // The time is stamped on the node's own thread just before publishing, so waiting in the
    // loop's queue does not count as latency. The header overwrites the first 12 random bytes.
    asio::post(node.loop.io, [&node, data = std::move(data), index]() mutable {
      const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      std::memcpy(data.data(), &now_ns, 8);
      std::memcpy(data.data() + 8, &index, 4);
      auto id = node.gossip->publish(kTopic, std::move(data));
      if (!id) std::fprintf(stderr, "ours: publish failed: %s\n", gs::to_string(id.error()).c_str());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // stragglers that need gossip

  std::vector<double> all;
  // Messages of the warm-up are sent but not counted: with 2 s at 100 per second, counting starts
  // at index 200.
  const auto first = static_cast<std::uint32_t>(warmup * rate);
  for (auto& node : nodes) {
    // Collected on the node's thread, because consume() may still be adding to the list.
    call_on(node->loop, [&] {
      for (auto [index, ms] : node->latencies) {
        if (index >= first) all.push_back(ms);
      }
      return 0;
    });
  }
  f.rss_per_node_mib = static_cast<double>(resident_bytes() - before) / n / (1024.0 * 1024.0);
  f.deliveries = all.size();
  // Each measured message should reach every node but its publisher: 20 s at 100 per second with
  // 20 nodes gives 2000 * 19 = 38,000.
  f.expected = static_cast<std::size_t>(seconds * rate) * static_cast<std::size_t>(n - 1);
  f.median_ms = percentile(all, 0.5);
  f.p99_ms = percentile(all, 0.99);
  f.ok = true;
  for (auto& node : nodes) call_on(node->loop, [&] { node->swarm->shutdown(); return 0; });
  return f;
}

// Runs the other implementation in a child process and waits for it to end. The last line it
// prints has to be a JSON object with the figures; without one the result stays not measured.
Figures run_js(int n, const std::vector<std::pair<int, int>>& edges, int rate, int seconds, int warmup) {
  Figures f;
  const char* source = std::getenv("QB_SOURCE_DIR");
  // The environment variable wins over the source path compiled in.
  std::filesystem::path root = source ? source : QB_SOURCE_ROOT;
  if (!std::filesystem::exists(root / "p2p/interop/node_modules/@chainsafe/libp2p-gossipsub")) {
    std::fprintf(stderr, "js: p2p/interop/node_modules missing (npm ci)\n");
    return f;
  }
  std::string list;
  // Links are passed as pairs of node numbers, such as 0-1,0-2,1-3.
  for (auto [a, b] : edges) list += (list.empty() ? "" : ",") + std::to_string(a) + "-" + std::to_string(b);
  std::string command = "node " + (root / "p2p/interop/bench_gossip.mjs").string() + " --nodes " +
                        std::to_string(n) + " --edges " + list + " --rate " + std::to_string(rate) + " --seconds " +
                        std::to_string(seconds) + " --warmup " + std::to_string(warmup) + " --size " +
                        std::to_string(kSize);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return f;
  std::string last;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) last = line;
  ::pclose(out);
  // With exceptions off, bad or empty output gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(last, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return f;
  f.median_ms = j.value("median_ms", 0.0);
  f.p99_ms = j.value("p99_ms", 0.0);
  f.deliveries = j.value("deliveries", std::size_t{0});
  f.expected = j.value("expected", std::size_t{0});
  f.rss_per_node_mib = j.value("rss_per_node_bytes", 0.0) / (1024.0 * 1024.0);
  f.ok = true;
  return f;
}

void print(const char* who, const Figures& f) {
  if (!f.ok) {
    std::printf("  %-5s not measured\n", who);
    return;
  }
  std::printf("  %-5s median %8.3f ms   p99 %9.3f ms   delivered %zu of %zu   memory per node %7.2f MiB\n", who,
              f.median_ms, f.p99_ms, f.deliveries, f.expected, f.rss_per_node_mib);
}

}  // namespace

// Measures our nodes first, then the js ones on the same links, and prints both. An option that
// needs a value is ignored when it comes last, as are unknown options.
int main(int argc, char** argv) {
  int n = 20, seconds = 20, rate = 100, warmup = 2;
  bool js = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-js") js = false;
    else if (arg == "--nagle") g_nagle = true;
    else if (arg == "--nodes" && i + 1 < argc) n = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (arg == "--rate" && i + 1 < argc) rate = std::atoi(argv[++i]);
  }
  ::setenv("VIVUZUROZU_ALLOW_LOOPBACK", "1", 1);
  // The fixed seed gives the same links on each run with the same node count, so results can be
  // compared.
  auto edges = topology(n, 20261215);
  std::printf("gossipsub, %d nodes, %zu links, one topic, %zu-byte messages at %d/s for %d s:\n", n, edges.size(),
              kSize, rate, seconds);
  auto ours = run_ours(n, edges, rate, seconds, warmup);
  print("ours", ours);
  Figures theirs;
  if (js) {
    theirs = run_js(n, edges, rate, seconds, warmup);
    print("js", theirs);
  }
  // Needs both runs: with --no-js, theirs.ok stays false and the comparison is left out.
  if (ours.ok && theirs.ok && ours.median_ms > 0) {
    std::printf("js / ours median %6.1f   (goal >= 5)   p99 %6.1f\n", theirs.median_ms / ours.median_ms,
                theirs.p99_ms / ours.p99_ms);
  }
  std::printf("ours median under 5 ms: %s\n", ours.ok && ours.median_ms < 5 ? "yes" : "no");
  return 0;
}
