/*
 * Runs a whole network of nodes inside one process on a manual clock and scores how well it
 * delivered. World builds the nodes from one seed, then alternates two moves: step_world changes
 * the world (starts, leaves, returns, publishes, lookups), and the network runs for that same
 * step, which is what moves the clock. Events come back through one coroutine per started swarm
 * and end up as arrival times, query results and counters stored in the world. After the last
 * step, report turns these into delivery, latency and lookup figures plus a digest for comparing
 * runs. Nodes, groups, messages and queries refer to each other by vector index, so entries must
 * not be removed or reordered during a run.
 */
#include "p2p/sim/sim_world.h"

#include <malloc.h>
#include <sodium/randombytes.h>

#include <algorithm>
#include <any>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/wire/chat_message.h"
#include "core/wire/history_sync.h"
#include "core/wire/record_batch.h"
#include "p2p/gossipsub/behaviour.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/behaviour.h"
#include "p2p/ping/ping.h"
#include "p2p/request_response/behaviour.h"
#include "p2p/request_response/failure.h"
#include "p2p/swarm/node_settings.h"
#include "p2p/swarm/secure_upgrader.h"

namespace p2p::sim {

namespace {

namespace gs = p2p::gossipsub;
namespace rr = p2p::request_response;
namespace wire = quorbelle::wire;
using quorbelle::Bytes;
using HistorySync = rr::Behaviour<wire::SyncCodec>;
using namespace std::chrono_literals;

// ---- a seeded stand-in for libsodium's random source
std::mt19937_64 seeded_random;
const char* seeded_name() { return "seeded-simulation"; }
std::uint32_t seeded_u32() { return static_cast<std::uint32_t>(seeded_random()); }
void seeded_stir() {}
// Fills the buffer from 64-bit draws, eight bytes at a time; the last draw is cut to what is left.
// A 12-byte request takes two draws and uses four bytes of the second, so the size of a request
// decides how far the generator moves.
void seeded_buf(void* const buf, const std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buf);
  for (std::size_t done = 0; done < size;) {
    const std::uint64_t v = seeded_random();
    const std::size_t n = std::min<std::size_t>(8, size - done);
    std::memcpy(out + done, &v, n);
    done += n;
  }
}
int seeded_close() { return 0; }
// The null entry is the bounded-number hook; libsodium then derives bounded numbers from
// seeded_u32 by itself. The table needs static storage because libsodium keeps the pointer it is
// given.
randombytes_implementation seeded_implementation = {seeded_name, seeded_u32, seeded_stir, nullptr, seeded_buf,
                                                    seeded_close};

// ---- measuring
LatencyFigures figures(std::vector<double> ms) {
  // The samples arrive by value because they are sorted in place here. With no samples the
  // percentiles keep their defaults and only the count says that nothing was measured.
  LatencyFigures f;
  f.count = ms.size();
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  // Takes the sample at index floor(q * n), held to the last one. With 4 samples p50 is index 2,
  // the third smallest, and p99 is floor(3.96) = 3, the largest.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  f.p50_ms = at(0.50);
  f.p99_ms = at(0.99);
  f.worst_ms = ms.back();
  return f;
}

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Counts the bytes malloc has handed out from its arenas. Large blocks that malloc maps separately
// are not part of this number.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The second number in statm is the resident page count, converted here at 4096 bytes a page. If
// the file can't be read both numbers stay 0, and so does the result.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// A running hash over 64-bit values, taken byte by byte from the low end by shifting, so the
// result does not depend on the machine's byte order. It does depend on the order of the add
// calls, which therefore has to be the same in runs that are compared.
struct Digest {
  std::uint64_t h = 1469598103934665603ULL;
  void add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ULL;
    }
  }
};

// ---- the world
struct SentMessage {
  // Index into members_; sender below is an index into nodes_. The message's own position in
  // messages_ is its identity, carried in the chat id as "m" and the number.
  std::size_t group = 0;
  std::size_t sender = 0;
  TimePoint at;
  wire::ChatMessage chat;
};

// One stretch of time a node spent online. The end stays at the maximum until teardown closes it,
// so an open session passes every test for lasting long enough.
struct Session {
  TimePoint start;
  TimePoint end = TimePoint::max();
};

// One put or get, from its start until its last query step. Entries whose node went down first
// keep done at false and are left out of the report.
struct KadOp {
  bool put = false;
  std::size_t node = 0;
  std::size_t record = 0;  // index into the records put
  TimePoint started;
  // Holds the node's request counter at the start while the query runs. On the last step on_kad
  // replaces it with the difference, so for a finished operation this is the number of requests
  // sent meanwhile.
  std::uint64_t requests_before = 0;
  bool done = false;
  bool ok = false;
  // Meaningful for a get that has ok set; puts leave it alone.
  TimePoint found_at;
};

// One attempt to find a group's size by asking for its providers. A set is used because several
// replies can name the same provider, which must count once.
struct MemberCount {
  std::size_t group = 0;
  std::set<PeerId> providers;
  bool done = false;
};

// A record that some node tried to store. Gets draw from those with ok set, which happens when the
// put reports success.
struct PutRecord {
  Bytes key;
  std::size_t putter = 0;
  TimePoint stored_at;
  bool ok = false;
};

// One node across all its online periods. Host, key, peer, address and groups are fixed by setup
// and survive a restart, as do the received messages and sessions; the swarm and behaviours are
// made by start_node and dropped by teardown, so those pointers are null while the node is down.
struct NodeState {
  HostId host = 0;
  std::optional<quorbelle::crypto::Ed25519KeyPair> key;
  PeerId peer = PeerId::random();  // replaced by the key's
  Multiaddr address;  // with /p2p
  bool bootstrap = false;
  std::vector<std::size_t> groups;
  TimePoint start_at;

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<gs::Behaviour> gossip;
  std::shared_ptr<kad::Behaviour> kad;
  std::shared_ptr<HistorySync> sync;
  // Stays true during the second between a clean leave and its teardown. Code that picks a node
  // for new work therefore also checks that teardown_at is empty.
  bool online = false;
  bool started_once = false;
  std::optional<TimePoint> teardown_at;  // a clean leave in progress
  // Set before teardown so that it skips the orderly disconnect, and kept until the return, where
  // it tells step_world that the host must be revived.
  bool vanishing = false;
  std::optional<TimePoint> return_at;
  std::optional<TimePoint> catch_up_at;
  // When the last teardown happened; catch_up works out from this how far back to ask.
  TimePoint offline_since;
  TimePoint last_publish{};
  std::vector<Session> sessions;
  // Message index to the time of first arrival. It outlives teardown, so a returning node still
  // has its old messages and can serve them to others.
  std::unordered_map<std::uint32_t, TimePoint> received;
  // Query ids belong to one kad instance, so this map and counts are cleared when that instance
  // goes. The values are indexes into kad_ops_.
  std::map<kad::QueryId, std::size_t> kad_ops;
  std::map<kad::QueryId, std::size_t> counts;  // query → member count
  // Set from a start until the node has announced its groups. count_members reads an empty value
  // on an online node as "has announced".
  std::optional<TimePoint> provide_at;
};

// Owns the clock, the network and all nodes of one run. The methods take node and group indexes,
// and references to nodes_ elements can be held across calls because setup sizes that vector once.
class World {
 public:
  // The xor with a nonzero constant gives the network a seed that differs from rng_'s whatever the
  // configured seed is.
  explicit World(const WorldConfig& config)
      : config_(config), rng_(config.seed), net_(io_, clock_, config.seed ^ 0x9e3779b97f4a7c15ULL) {}

  WorldReport run();

 private:
  TimePoint now() const { return clock_.now(); }
  // Whole seconds since the start plus one, so timestamps begin at 1, not 0. A message sent 2.7 s
  // into the run gets timestamp 3.
  std::int64_t network_seconds(TimePoint t) const {
    return std::chrono::duration_cast<std::chrono::seconds>(t - t0_).count() + 1;
  }
  // The arithmetic wraps at 64 bits, but adding g and multiplying by an odd number keeps different
  // groups apart. The number is padded to 64 hex digits, so the leading 48 are zeros.
  std::string group_id(std::size_t g) const { return fmt::format("{:064x}", (config_.seed * 1000003ULL + g) * 2654435761ULL); }
  std::string topic(std::size_t g) const { return "qrbl3/group/" + group_id(g); }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
  // n must be at least 1; with 0 the upper bound would wrap around to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // The standard distribution requires a mean above zero, so a rate set to 0 is answered here,
  // without a draw from rng_.
  std::uint64_t poisson(double mean) {
    if (mean <= 0) return 0;
    return std::poisson_distribution<std::uint64_t>(mean)(rng_);
  }

  void setup();
  void start_node(std::size_t i);
  void dial_peers(std::size_t i);
  void leave(std::size_t i, bool vanish);
  void teardown(std::size_t i);
  void publish(std::size_t i, std::size_t group);
  void catch_up(std::size_t i);
  void kad_put();
  void kad_get();
  void count_members();
  // Announcing and counting both build their key here. The two must give the same bytes, or a
  // count would look under a key that no member announced.
  Bytes membership_key(std::size_t g) const {
    const std::string text = "members/" + group_id(g);
    return Bytes(text.begin(), text.end());
  }
  void step_world(bool main_phase, Duration step);
  void on_event(std::size_t i, SwarmEvent& event);
  void on_kad(std::size_t i, kad::Event& event);
  void on_sync(std::size_t i, HistorySync::Event& event);
  void hold(std::size_t i, const wire::ChatMessage& chat);
  WorldReport report(TimePoint main_start, TimePoint main_end, std::uint64_t bytes_main, double wall);
  // Runs the network at rest for config_.rest, then measures what its
  // connections hold by closing them all.
  void rest(WorldReport& r, std::size_t heap_before, Duration step);

  static Task<void> own(World* world, std::size_t i, std::shared_ptr<Swarm> swarm);

  WorldConfig config_;
  // The world's own choices all draw from this one generator in call order. Adding, removing or
  // moving a draw changes the choices after it, and with them the result of a given seed.
  std::mt19937_64 rng_;
  // Must stay declared ahead of net_, as must clock_: net_ is constructed from both and is
  // destroyed before them.
  boost::asio::io_context io_;
  ManualClock clock_;
  SimNetwork net_;
  TimePoint t0_;
  std::vector<NodeState> nodes_;
  std::vector<std::size_t> bootstraps_;
  // Per group, the member node indexes in ascending order.
  std::vector<std::vector<std::size_t>> members_;
  std::unordered_map<std::string, std::size_t> group_by_id_;
  // Only appended to. The index is the message's id in chat ids and in each node's received map,
  // and it is how a peer answering a history request finds the text again.
  std::vector<SentMessage> messages_;
  std::vector<KadOp> kad_ops_;
  std::vector<PutRecord> records_;
  std::vector<MemberCount> member_counts_;
  std::uint64_t leaves_clean_ = 0, leaves_vanished_ = 0, returns_ = 0, sync_requests_ = 0, sync_failures_ = 0,
                publish_failures_ = 0;
  // All nodes are given this same value, since two ends with different private network keys could
  // not complete a connection.
  std::optional<pnet::PreSharedKey> psk_ = pnet::PreSharedKey::compiled_default();
};

// Passes one swarm's events to on_event. The coroutine holds its own shared_ptr, so the swarm
// outlives the reset in teardown for as long as this frame exists. A restarted node has a
// different swarm and a different coroutine, and comparing the pointers keeps the old one's events
// away from the new behaviours.
Task<void> World::own(World* world, std::size_t i, std::shared_ptr<Swarm> swarm) {
  for (;;) {
    SwarmEvent event = co_await swarm->next_event();
    // A swarm that was shut down may still hand out what it had queued.
    if (world->nodes_[i].swarm != swarm) continue;
    world->on_event(i, event);
  }
}

// Creates links, identities, start times and groups, but starts nothing; step_world does that when
// each start time comes. Peer ids and addresses exist for all nodes from here on, so a node can be
// dialled by index without any discovery.
void World::setup() {
  const std::size_t n = config_.nodes;
  // Without a configured number, one node in 50 is a bootstrap node, with at least 3 and at most
  // all of them: 1000 nodes give 20, 100 nodes give 3, 2 nodes give 2.
  std::size_t b = config_.bootstraps ? config_.bootstraps : std::max<std::size_t>(3, n / 50);
  b = std::min(b, n);
  nodes_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    LinkProfile access;
    access.latency = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::nano>(uniform(static_cast<double>(config_.min_latency.count()),
                                                         static_cast<double>(config_.max_latency.count()))));
    access.bandwidth = uniform(config_.min_bandwidth, config_.max_bandwidth);
    access.loss = config_.loss;
    auto& node = nodes_[i];
    node.host = net_.add_host(access);
    // The identity comes from rng_, so the same seed yields the same keys and peer ids.
    std::array<std::uint8_t, 32> seed{};
    for (auto& byte : seed) byte = static_cast<std::uint8_t>(rng_());
    node.key.emplace(*quorbelle::crypto::Ed25519KeyPair::from_seed(seed));
    node.peer = PeerId::from_ed25519(node.key->public_key());
    node.address = *net_.multiaddr_of(node.host, 4001).with_p2p(node.peer);
    node.bootstrap = i < b;
    if (node.bootstrap) bootstraps_.push_back(i);
    // Nodes join over the first half of the warm-up, bootstrap nodes first.
    const double spread = std::chrono::duration<double>(config_.warmup).count() / 2;
    // Start times are spread evenly by index. With a 60 s warm-up and 100 nodes the spread is 30
    // s, and node 50 starts at 15 s. Bootstrap nodes have the lowest indexes and so come first.
    node.start_at = t0_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                              spread * static_cast<double>(i) / static_cast<double>(n)));
  }
  // Members come from the nodes that are not bootstrap nodes, unless there are
  // too few of those.
  std::vector<std::size_t> pool;
  for (std::size_t i = b; i < n; ++i) pool.push_back(i);
  if (pool.size() < config_.min_members) {
    pool.clear();
    for (std::size_t i = 0; i < n; ++i) pool.push_back(i);
  }
  members_.resize(config_.groups);
  for (std::size_t g = 0; g < config_.groups; ++g) {
    // Both bounds are cut to the pool size and lo to hi, because the distribution needs lo <= hi
    // and the resize below must not grow the list.
    const std::size_t hi = std::min(config_.max_members, pool.size());
    const std::size_t lo = std::min(config_.min_members, hi);
    const std::size_t size = std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    // Shuffling a copy and keeping its head picks members without duplicates.
    std::vector<std::size_t> shuffled = pool;
    std::shuffle(shuffled.begin(), shuffled.end(), rng_);
    shuffled.resize(size);
    std::sort(shuffled.begin(), shuffled.end());
    members_[g] = shuffled;
    for (std::size_t m : shuffled) nodes_[m].groups.push_back(g);
    group_by_id_[group_id(g)] = g;
  }
}

// Builds a fresh swarm and behaviours for a first start or a return alike. The node keeps its key
// and host, so others meet it again under the same peer id and address. Call it while the node has
// no swarm, and follow it with dial_peers, since nothing here connects to anyone.
void World::start_node(std::size_t i) {
  auto& node = nodes_[i];
  SwarmConfig sc = node_swarm_settings();
  sc.listen_address_poll_interval = 0ms;
  sc.release_memory_after = 0ms;
  sc.clock = &clock_;
  auto noise = noise::NoiseConfig::from_identity(*node.key);
  yamux::Config ymx;
  ymx.max_streams = 1024;
  auto upgrader = std::make_shared<SecureUpgrader>(std::move(*noise), psk_, ymx);
  node.swarm = Swarm::create(io_.get_executor(), node.peer, net_.transport(node.host), upgrader, sc);

  // Each start draws a new seed for gossip, so a restarted node does not repeat the choices of its
  // earlier life.
  node.gossip = *gs::Behaviour::create(gs::Config{}, *node.key, &clock_, rng_());
  kad::Config kc;
  kc.protocol = kad::kProtocol;
  kc.clock = &clock_;
  if (!config_.kad_bootstraps) {
    kc.periodic_bootstrap_interval.reset();
    kc.automatic_bootstrap_throttle.reset();
  }
  node.kad = std::make_shared<kad::Behaviour>(node.peer, std::move(kc));
  identify::Config ic{PublicKey(node.key->public_key())};
  ic.protocol_version = identify::kProtocolVersion;
  ic.agent_version = "quorbelle-sim";
  ic.interval = 60s;
  ic.cache_size = 100;
  ic.clock = &clock_;
  auto ident = std::make_shared<identify::Behaviour>(std::move(ic));
  ping::Config pc;
  pc.interval = 15s;
  pc.timeout = 20s;
  pc.clock = &clock_;
  auto pinger = std::make_shared<ping::Behaviour>(pc);
  auto sync_config = rr::history_sync_config();
  sync_config.clock = &clock_;
  node.sync = std::make_shared<HistorySync>("history_sync", sync_config);
  // The node's member order.
  node.swarm->add_behaviour(node.gossip);
  node.swarm->add_behaviour(node.kad);
  node.swarm->add_behaviour(ident);
  node.swarm->add_behaviour(pinger);
  node.swarm->add_behaviour(node.sync);
  (void)node.swarm->listen_on(net_.multiaddr_of(node.host, 4001));
  // node.swarm must be assigned before this point, because own drops the events of a swarm that is
  // not the node's current one.
  node.swarm->spawn(own(this, i, node.swarm));
  for (std::size_t g : node.groups) node.gossip->subscribe(topic(g));
  node.online = true;
  node.started_once = true;
  // The announcement waits five seconds, which gives the dials made right after the start time to
  // connect and fill the routing table.
  node.provide_at = now() + 5s;
  node.sessions.push_back(Session{now()});
}

// Connects a node that has just started. It reaches only nodes already online, so an early starter
// may find no fellow members and is connected when later ones dial it. Dial results are ignored; a
// failed dial is not repeated here.
void World::dial_peers(std::size_t i) {
  auto& node = nodes_[i];
  auto dial = [&](std::size_t j) {
    auto& other = nodes_[j];
    (void)node.swarm->dial(DialOpts::address(other.address));
  };
  // Three bootstrap nodes, also the first entries of the routing table.
  std::vector<std::size_t> boots;
  for (std::size_t b : bootstraps_) {
    if (b != i && nodes_[b].online) boots.push_back(b);
  }
  std::shuffle(boots.begin(), boots.end(), rng_);
  if (boots.size() > 3) boots.resize(3);
  for (std::size_t b : boots) {
    // The routing table takes the peer id separately, so the address goes in without its peer
    // part, while the dial uses the full address.
    node.kad->add_address(nodes_[b].peer, nodes_[b].address.without_p2p());
    dial(b);
  }
  for (std::size_t g : node.groups) {
    std::vector<std::size_t> online;
    for (std::size_t m : members_[g]) {
      // A node in its last second before a clean teardown still counts as online, so it is
      // filtered out by its teardown time.
      if (m != i && nodes_[m].online && !nodes_[m].teardown_at) online.push_back(m);
    }
    std::shuffle(online.begin(), online.end(), rng_);
    if (online.size() > config_.group_dials) online.resize(config_.group_dials);
    for (std::size_t m : online) {
      // The same peer can share several groups with this node or be one of the bootstrap nodes
      // just dialled; without this check it would be dialled again for each.
      if (!node.swarm->is_connected(nodes_[m].peer) && !node.swarm->is_dialing(nodes_[m].peer)) dial(m);
    }
  }
}

// Takes a node offline in one of two ways. A vanishing node is cut off and torn down at once; a
// clean one unsubscribes now and is torn down by step_world a second later, which leaves time for
// the unsubscribes to travel.
void World::leave(std::size_t i, bool vanish) {
  auto& node = nodes_[i];
  if (vanish) {
    ++leaves_vanished_;
    // The host leaves the network before the swarm shuts down, so nothing the shutdown sends can
    // tell the peers about it.
    net_.vanish(node.host);
    node.vanishing = true;
    teardown(i);
    return;
  }
  // A clean close: the node leaves its topics and closes its connections, and the
  // process ends a moment later.
  ++leaves_clean_;
  for (std::size_t g : node.groups) node.gossip->unsubscribe(topic(g));
  node.teardown_at = now() + 1s;
}

// Ends the current session, drops the swarm with its behaviours and schedules the return. Both
// kinds of leave pass through here, so every node that goes down gets a return time, though the
// run may end before it.
void World::teardown(std::size_t i) {
  auto& node = nodes_[i];
  if (!node.vanishing) {
    for (const auto& peer : node.swarm->connected_peers()) node.swarm->disconnect_peer_id(peer);
  }
  node.swarm->shutdown();
  node.swarm.reset();
  node.gossip.reset();
  node.kad.reset();
  node.sync.reset();
  // Queries still running lose their link to kad_ops_ and member_counts_. Their entries there stay
  // unfinished, and report skips them.
  node.kad_ops.clear();
  node.counts.clear();
  node.provide_at.reset();
  node.online = false;
  node.teardown_at.reset();
  node.catch_up_at.reset();
  node.sessions.back().end = now();
  node.offline_since = now();
  // The time away is drawn evenly between the configured minimum and maximum.
  const double away = uniform(std::chrono::duration<double>(config_.min_offline).count(),
                              std::chrono::duration<double>(config_.max_offline).count());
  node.return_at = now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(away));
}

void World::publish(std::size_t i, std::size_t group) {
  auto& node = nodes_[i];
  // The next free slot in messages_ becomes the message's number, so the push below has to happen
  // before anything else can publish.
  const auto index = static_cast<std::uint32_t>(messages_.size());
  SentMessage sent;
  sent.group = group;
  sent.sender = i;
  sent.at = now();
  sent.chat.id = fmt::format("m{}", index);
  sent.chat.group_id = group_id(group);
  sent.chat.sender_peer_id = node.peer.to_bytes();
  sent.chat.sender_name = fmt::format("node {}", i);
  sent.chat.timestamp = network_seconds(sent.at);
  sent.chat.text.assign(config_.text_size, 'x');
  wire::GossipEnvelope envelope;
  envelope.envelope_type = static_cast<std::int32_t>(wire::EnvelopeType::kChat);
  envelope.payload = sent.chat.encode();
  envelope.sender_peer_id = node.peer.to_bytes();
  envelope.timestamp = sent.chat.timestamp;
  messages_.push_back(std::move(sent));
  // The sender holds its own message. The report skips the sender, but this entry lets the node
  // hand the message to members that ask for history.
  node.received[index] = now();
  node.last_publish = now();
  // A refused publish stays in messages_, so members are still expected to get it; the sender's
  // copy can reach them through a history request.
  if (!node.gossip->publish(topic(group), envelope.encode())) ++publish_failures_;
}

// Records an arrival from gossip or from history sync. The number is read from the id, so "m12"
// marks message 12; ids of another form or beyond the messages sent are ignored. emplace keeps the
// first arrival, so a later duplicate by the other route does not shift the measured latency.
void World::hold(std::size_t i, const wire::ChatMessage& chat) {
  if (chat.id.size() < 2 || chat.id[0] != 'm') return;
  std::uint32_t index = 0;
  auto [end, ec] = std::from_chars(chat.id.data() + 1, chat.id.data() + chat.id.size(), index);
  if (ec != std::errc() || index >= messages_.size()) return;
  nodes_[i].received.emplace(index, now());
}

// Asks one peer per group for what was sent while this node was away: the connected member with
// the lowest index. A group with no connected member gets no request in this round.
void World::catch_up(std::size_t i) {
  auto& node = nodes_[i];
  node.catch_up_at.reset();
  // Goes back 30 s before the node went offline, to cover messages still on their way then.
  // Offline at 100.4 s gives timestamp 101 and asks for everything after 71. The floor of 1 keeps
  // early times from turning negative before the cast to unsigned below.
  const std::int64_t after = std::max<std::int64_t>(1, network_seconds(node.offline_since) - 30);
  for (std::size_t g : node.groups) {
    // A member it is connected to, else any online member (the request dials).
    std::optional<std::size_t> from;
    for (std::size_t m : members_[g]) {
      if (m != i && nodes_[m].online && !nodes_[m].teardown_at && node.swarm->is_connected(nodes_[m].peer)) {
        from = m;
        break;
      }
    }
    if (!from) continue;
    ++sync_requests_;
    node.sync->send_request(nodes_[*from].peer, wire::SyncRequest{group_id(g), static_cast<std::uint64_t>(after)});
  }
}

// Stores a random 32-byte key from a random online node. A put that kad refuses at once is not
// recorded and does not count as an operation.
void World::kad_put() {
  std::vector<std::size_t> online;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].online && !nodes_[i].teardown_at) online.push_back(i);
  }
  if (online.empty()) return;
  const std::size_t i = online[pick(online.size())];
  auto& node = nodes_[i];
  PutRecord rec;
  rec.key = Bytes(32);
  for (auto& b : rec.key) b = static_cast<std::uint8_t>(rng_());
  rec.putter = i;
  kad::Record record{rec.key, Bytes(100, 0x5a), std::nullopt, std::nullopt};
  auto id = node.kad->put_record(std::move(record));
  if (!id) return;
  records_.push_back(rec);
  KadOp op{true, i, records_.size() - 1, now(), node.kad->stats().requests_sent};
  kad_ops_.push_back(op);
  node.kad_ops[*id] = kad_ops_.size() - 1;
}

// Looks up a record that was stored at least ten seconds ago, from a random online node other than
// the one that put it.
void World::kad_get() {
  std::vector<std::size_t> stored;
  for (std::size_t r = 0; r < records_.size(); ++r) {
    if (records_[r].ok && now() - records_[r].stored_at >= 10s) stored.push_back(r);
  }
  if (stored.empty()) return;
  const std::size_t r = stored[pick(stored.size())];
  std::vector<std::size_t> online;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].online && !nodes_[i].teardown_at && i != records_[r].putter) online.push_back(i);
  }
  if (online.empty()) return;
  const std::size_t i = online[pick(online.size())];
  auto& node = nodes_[i];
  // The chosen node may itself have been given a copy to store. With that removed, the answer has
  // to come from other nodes, and the request count and latency measure a real lookup.
  node.kad->store().remove(records_[r].key);
  auto id = node.kad->get_record(records_[r].key);
  KadOp op{false, i, r, now(), node.kad->stats().requests_sent};
  kad_ops_.push_back(op);
  node.kad_ops[id] = kad_ops_.size() - 1;
}

void World::count_members() {
  const std::size_t g = pick(members_.size());
  std::vector<std::size_t> online;
  for (std::size_t m : members_[g]) {
    // Members that have not announced themselves yet are not asked to count.
    if (nodes_[m].online && !nodes_[m].teardown_at && !nodes_[m].provide_at) online.push_back(m);
  }
  if (online.empty()) return;
  const std::size_t i = online[pick(online.size())];
  auto& node = nodes_[i];
  MemberCount count;
  count.group = g;
  // The asking node is a member too, so it is counted whether or not a reply names it.
  count.providers.insert(node.peer);
  member_counts_.push_back(std::move(count));
  node.counts[node.kad->get_providers(membership_key(g))] = member_counts_.size() - 1;
}

// Sorts a swarm's event by the name of the behaviour it came from. The pointer form of any_cast
// gives null when the type differs, so unexpected payloads are skipped without an exception.
void World::on_event(std::size_t i, SwarmEvent& event) {
  auto* b = std::get_if<BehaviourEvent>(&event);
  if (!b) return;
  auto& node = nodes_[i];
  if (b->behaviour == gs::kBehaviourName) {
    auto* e = std::any_cast<gs::Event>(&b->event);
    auto* m = e ? std::get_if<gs::Message>(e) : nullptr;
    if (!m) return;
    auto envelope = wire::GossipEnvelope::decode(m->data);
    if (!envelope || envelope->envelope_type != static_cast<std::int32_t>(wire::EnvelopeType::kChat)) return;
    auto chat = wire::ChatMessage::decode(envelope->payload);
    if (chat) hold(i, *chat);
  } else if (b->behaviour == kad::kBehaviourName) {
    if (auto* e = std::any_cast<kad::Event>(&b->event)) on_kad(i, *e);
  } else if (b->behaviour == "identify") {
    auto* e = std::any_cast<identify::Event>(&b->event);
    auto* got = e ? std::get_if<identify::Received>(e) : nullptr;
    if (!got || !node.kad) return;
    // As the application does: a peer's own listen addresses on this network
    // enter the routing table.
    for (const auto& address : got->info.listen_addrs) {
      auto ip = address.ip();
      // Only an address that belongs to a simulated host is usable, and one per peer is enough.
      if (ip && net_.host_at(*ip)) {
        node.kad->add_address(got->peer_id, address.without_p2p());
        break;
      }
    }
  } else if (b->behaviour == "history_sync") {
    if (auto* e = std::any_cast<HistorySync::Event>(&b->event)) on_sync(i, *e);
  }
}

// Feeds kad's findings back into the routing table and moves the running queries forward. A query
// belongs to a member count or to a put or get, and ids found in neither map are ignored, such as
// those of the announcements.
void World::on_kad(std::size_t i, kad::Event& event) {
  auto& node = nodes_[i];
  if (auto* routable = std::get_if<kad::RoutablePeer>(&event)) {
    node.kad->add_address(routable->peer, routable->address.without_p2p());
    return;
  }
  auto* progressed = std::get_if<kad::OutboundQueryProgressed>(&event);
  if (!progressed) return;
  if (auto c = node.counts.find(progressed->id); c != node.counts.end()) {
    MemberCount& count = member_counts_[c->second];
    if (auto* found = std::get_if<kad::FoundProviders>(&progressed->result.outcome)) {
      // Providers arrive over several steps, so each step adds to the set and the last one closes
      // the count.
      count.providers.insert(found->providers.begin(), found->providers.end());
    }
    if (progressed->step.last) {
      count.done = true;
      node.counts.erase(c);
    }
    return;
  }
  auto it = node.kad_ops.find(progressed->id);
  if (it == node.kad_ops.end()) return;
  KadOp& op = kad_ops_[it->second];
  const auto& outcome = progressed->result.outcome;
  if (op.put) {
    if (std::holds_alternative<kad::KeyOk>(outcome)) {
      op.ok = true;
      records_[op.record].ok = true;
      records_[op.record].stored_at = now();
    }
  } else if (std::holds_alternative<kad::FoundRecord>(outcome) && !op.ok) {
    // The first record found fixes the latency; further results of the same query leave it
    // unchanged.
    op.ok = true;
    op.found_at = now();
  }
  if (progressed->step.last) {
    op.done = true;
    // The counter is the node's total, so requests it sent for other queries during this time are
    // included.
    op.requests_before = node.kad->stats().requests_sent - op.requests_before;
    node.kad_ops.erase(it);
  }
}

// Plays both sides of history sync: it answers requests from what this node has received, and
// files the messages in the answers to its own requests through hold, like gossip arrivals. A
// request for an unknown group still gets an answer, an empty one.
void World::on_sync(std::size_t i, HistorySync::Event& event) {
  auto& node = nodes_[i];
  if (auto* failure = std::get_if<HistorySync::OutboundFailureEvent>(&event)) {
    (void)failure;
    ++sync_failures_;
    return;
  }
  auto* message = std::get_if<HistorySync::Message>(&event);
  if (!message) return;
  if (auto* request = std::get_if<HistorySync::InboundRequest>(&message->message)) {
    auto group = group_by_id_.find(request->request.group_id);
    wire::SyncResponse response;
    if (group != group_by_id_.end()) {
      std::vector<std::uint32_t> held;
      for (const auto& [index, at] : node.received) {
        const auto& sent = messages_[index];
        // Strictly later than the requested timestamp, matching the value that catch_up computes.
        if (sent.group == group->second && static_cast<std::uint64_t>(sent.chat.timestamp) > request->request.after_ts) {
          held.push_back(index);
        }
      }
      // The map has no fixed order; sorting by index gives the order of sending and keeps the
      // answer the same from run to run.
      std::sort(held.begin(), held.end());
      std::vector<wire::ChatMessage> chats;
      chats.reserve(held.size());
      for (auto index : held) chats.push_back(messages_[index].chat);
      response.name = fmt::format("group {}", group->second);
      response.total_messages = chats.size();
      if (!chats.empty()) {
        auto batch = wire::encode_message_batch(chats, wire::kHistoryBatchCap);
        // The cap can leave fewer messages in the batch than were held. total_messages above still
        // counts them all, so the asker can see how many there were.
        response.truncated = batch.count < chats.size();
        response.messages = std::move(batch.bytes);
      }
    }
    (void)node.sync->send_response(request->channel, std::move(response));
  } else if (auto* answer = std::get_if<HistorySync::OutboundResponse>(&message->message)) {
    for (const auto& chat : wire::decode_message_batch(answer->response.messages)) hold(i, chat);
  }
}

// Applies all changes due at the current time; the clock does not move until the network runs
// afterwards. A node goes through at most one of start, teardown and return per step, because each
// ends with continue. These go on in all phases, while leaves and new traffic belong to the main
// phase.
void World::step_world(bool main_phase, Duration step) {
  const TimePoint t = now();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    auto& node = nodes_[i];
    if (!node.started_once && t >= node.start_at) {
      start_node(i);
      dial_peers(i);
      continue;
    }
    if (node.teardown_at && t >= *node.teardown_at) {
      teardown(i);
      continue;
    }
    if (!node.online && node.return_at && t >= *node.return_at) {
      node.return_at.reset();
      // The host must be back on the network before start_node listens on it and dial_peers uses
      // it.
      if (node.vanishing) net_.revive(node.host);
      node.vanishing = false;
      ++returns_;
      start_node(i);
      dial_peers(i);
      // catch_up asks connected members only, so the new dials get a second to complete first.
      node.catch_up_at = t + 1s;
      continue;
    }
    if (node.online && node.catch_up_at && t >= *node.catch_up_at) catch_up(i);
    if (node.online && node.provide_at && t >= *node.provide_at) {
      node.provide_at.reset();
      for (std::size_t g : node.groups) (void)node.kad->start_providing(membership_key(g));
    }
    // A node that published within the last two seconds stays, so its message can spread before
    // the sender goes. Bootstrap nodes don't leave.
    if (main_phase && node.online && !node.bootstrap && !node.teardown_at && t - node.last_publish > 2s) {
      // The hourly rate scaled to one step: 36 leaves an hour with a 100 ms step gives 36 * 0.1 /
      // 3600, a chance of 0.001 per node and step.
      const double p = config_.churn_per_hour * std::chrono::duration<double>(step).count() / 3600.0;
      if (uniform(0, 1) < p) leave(i, uniform(0, 1) < config_.vanish_share);
    }
  }
  if (!main_phase) return;
  const double seconds = std::chrono::duration<double>(step).count();
  // The number of messages in a step is random around the rate: 5 a second with a 100 ms step has
  // a mean of 0.5. A draw that hits a group with nobody online is dropped, not moved to another
  // group.
  for (std::uint64_t k = poisson(config_.message_rate * seconds); k > 0; --k) {
    const std::size_t g = pick(members_.size());
    std::vector<std::size_t> online;
    for (std::size_t m : members_[g]) {
      if (nodes_[m].online && !nodes_[m].teardown_at) online.push_back(m);
    }
    if (!online.empty()) publish(online[pick(online.size())], g);
  }
  // These rates are per minute, hence the division by 60: 30 a minute and a 100 ms step have a
  // mean of 0.05.
  for (std::uint64_t k = poisson(config_.kad_puts_per_minute * seconds / 60); k > 0; --k) kad_put();
  for (std::uint64_t k = poisson(config_.kad_gets_per_minute * seconds / 60); k > 0; --k) kad_get();
  for (std::uint64_t k = poisson(config_.member_counts_per_minute * seconds / 60); k > 0; --k) count_members();
}

// Goes through warm-up, main phase and settling time in fixed steps, measures memory and traffic
// when the main phase ends, then builds the report, runs the optional rest and winds the nodes
// down.
WorldReport World::run() {
  const auto wall_start = std::chrono::steady_clock::now();
  // Has to come before setup and the handshakes, so that random bytes taken from libsodium follow
  // the seed too.
  use_seeded_randomness(config_.seed);
  t0_ = now();
  // Both baselines are taken before setup, so the per-node figures include the state that setup
  // creates.
  const std::size_t heap_before = heap_in_use();
  const std::size_t rss_before = resident_bytes();
  setup();
  constexpr Duration kStep = 100ms;
  const TimePoint main_start = t0_ + config_.warmup;
  const TimePoint main_end = main_start + config_.duration;
  const TimePoint end = main_end + config_.settle;
  std::uint64_t bytes_at_start = 0;
  bool counted = false;
  WorldReport r;
  while (now() < end) {
    const bool main_phase = now() >= main_start && now() < main_end;
    // Traffic sent during warm-up is noted once, on the first main-phase step, and subtracted from
    // the totals later.
    if (main_phase && !counted) {
      counted = true;
      for (std::size_t i = 0; i < nodes_.size(); ++i) bytes_at_start += net_.stats(nodes_[i].host).bytes_sent;
    }
    step_world(main_phase, kStep);
    net_.run_for(kStep);
    // True for the first step that lands in each ten-second stretch of network time.
    if (config_.verbose && (now() - t0_) % std::chrono::seconds(10) < kStep) {
      std::size_t online = 0;
      for (const auto& n : nodes_) online += n.online;
      const auto k = net_.counters();
      std::size_t connections = 0;
      for (const auto& n : nodes_) connections += n.swarm ? n.swarm->num_connections() : 0;
      const std::size_t rss_now = resident_bytes();
      std::fprintf(stderr,
                   "[sim] t=%.0fs online=%zu messages=%zu wall=%.1fs connections=%zu steps=%lu deliveries=%lu "
                   "handlers=%lu sleepers=%zu rss/online=%.2fMiB\n",
                   std::chrono::duration<double>(now() - t0_).count(), online, messages_.size(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count(), connections,
                   static_cast<unsigned long>(k.steps), static_cast<unsigned long>(k.delivered),
                   static_cast<unsigned long>(k.handlers), k.sleepers,
                   online ? static_cast<double>(rss_now - std::min(rss_now, rss_before)) / static_cast<double>(online) /
                                1048576.0
                          : 0.0);
    }
    // A heap figure of 0 stands for "not measured yet". The block thus runs after the first step
    // that reaches the end of the main phase, and again after the next one while the figure is
    // still 0, as when no node is online.
    if (now() >= main_end && r.heap_bytes_per_node == 0) {
      std::size_t online = 0, connections = 0;
      for (const auto& n : nodes_) {
        if (!n.online) continue;
        ++online;
        connections += n.swarm->num_connections();
      }
      if (online) {
        const std::size_t heap = heap_in_use();
        const std::size_t rss = resident_bytes();
        r.heap_bytes_per_node = heap > heap_before ? static_cast<double>(heap - heap_before) / static_cast<double>(online) : 0;
        r.rss_bytes_per_node = rss > rss_before ? static_cast<double>(rss - rss_before) / static_cast<double>(online) : 0;
        // Integer division, so the figure is rounded down: 25 connection ends on 10 nodes give 2.
        r.connections_per_node = connections / online;
      }
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < nodes_.size(); ++i) total += net_.stats(nodes_[i].host).bytes_sent;
      r.bytes_per_node_per_message = messages_.empty() ? 0
          : static_cast<double>(total - bytes_at_start) / static_cast<double>(nodes_.size()) /
                static_cast<double>(messages_.size());
      // The average is over all nodes, including those offline, while the memory figures above
      // divide by the online ones.
      r.bytes_per_node_per_second = static_cast<double>(total - bytes_at_start) / static_cast<double>(nodes_.size()) /
                                    std::chrono::duration<double>(config_.duration).count();
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  WorldReport full = report(main_start, main_end, 0, wall);
  // report starts from an empty WorldReport, so what the loop measured has to be copied across.
  full.heap_bytes_per_node = r.heap_bytes_per_node;
  full.rss_bytes_per_node = r.rss_bytes_per_node;
  full.connections_per_node = r.connections_per_node;
  full.bytes_per_node_per_message = r.bytes_per_node_per_message;
  full.bytes_per_node_per_second = r.bytes_per_node_per_second;
  // Runs after report, so nothing that happens at rest changes the delivery figures, the digest or
  // the wall time.
  if (config_.rest > Duration::zero()) rest(full, heap_before, kStep);
  // Wind every node down on the network's time.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].swarm) {
      nodes_[i].swarm->shutdown();
      nodes_[i].swarm.reset();
      nodes_[i].gossip.reset();
      nodes_[i].kad.reset();
      nodes_[i].sync.reset();
    }
  }
  // Gives the shutdowns a last second on the network to finish their queued work while the world
  // still exists.
  net_.run_for(1s);
  return full;
}

// Lets the network idle without churn or new messages, though nodes still away can return, and
// then reads connections and heap. It ends by closing all connections, so the world is of no use
// for further measuring afterwards.
void World::rest(WorldReport& r, std::size_t heap_before, Duration step) {
  const TimePoint end = now() + config_.rest;
  while (now() < end) {
    step_world(false, step);
    net_.run_for(step);
    if (config_.verbose && (now() - t0_) % std::chrono::seconds(60) < step) {
      std::size_t connections = 0;
      for (const auto& n : nodes_) connections += n.swarm ? n.swarm->num_connections() : 0;
      std::fprintf(stderr, "[sim] rest t=%.0fs connections=%zu\n", std::chrono::duration<double>(now() - t0_).count(),
                   connections);
    }
  }
  std::size_t online = 0, ends = 0;
  for (const auto& n : nodes_) {
    if (!n.online || !n.swarm) continue;
    ++online;
    ends += n.swarm->num_connections();
  }
  if (online == 0) return;
  const std::size_t heap = heap_in_use();
  r.rest_connections_per_node = static_cast<double>(ends) / static_cast<double>(online);
  r.rest_heap_bytes_per_node =
      heap > heap_before ? static_cast<double>(heap - heap_before) / static_cast<double>(online) : 0;
  // What closing every connection gives back is what they held: both ends are
  // in this process, each counted once per node that holds it.
  for (auto& n : nodes_) {
    if (!n.online || !n.swarm) continue;
    for (const auto& peer : n.swarm->connected_peers()) n.swarm->disconnect_peer_id(peer);
  }
  // Closing takes network time; the heap is read again once the peers have had 15 s to finish.
  net_.run_for(15s);
  std::size_t left = 0;
  for (const auto& n : nodes_) left += n.online && n.swarm ? n.swarm->num_connections() : 0;
  const std::size_t after = heap_in_use();
  if (config_.verbose) {
    std::fprintf(stderr, "[sim] closed %zu of %zu connection ends; heap %zu -> %zu\n", ends - left, ends, heap, after);
  }
  // Divides by the ends that really closed, not by all of them: 400 ends with none left and
  // 4,000,000 bytes freed give 10,000 bytes each. If nothing closed or the heap did not shrink,
  // the figure keeps its default.
  if (ends > left && heap > after) {
    r.rest_bytes_per_connection = static_cast<double>(heap - after) / static_cast<double>(ends - left);
  }
}

// Scores every pair of a message and a member other than its sender. A member online around the
// send is expected to get it live; one that came back later is expected to catch up; a pair that
// fits neither is not scored. The query and member count results follow.
WorldReport World::report(TimePoint main_start, TimePoint main_end, std::uint64_t, double wall) {
  (void)main_start;
  WorldReport r;
  r.nodes = nodes_.size();
  r.groups = members_.size();
  for (const auto& m : members_) r.memberships += m.size();
  r.messages = messages_.size();
  const TimePoint end = main_end + config_.settle;
  std::vector<double> online_ms, catch_up_ms;
  Digest digest;
  for (std::uint32_t index = 0; index < messages_.size(); ++index) {
    const auto& sent = messages_[index];
    for (std::size_t m : members_[sent.group]) {
      if (m == sent.sender) continue;
      const auto& node = nodes_[m];
      auto got = node.received.find(index);
      if (got != node.received.end()) {
        // Message, member and arrival time all enter the digest, so a single delivery that moves
        // in time changes it. This happens before the pair is classed, so unscored arrivals count
        // too.
        digest.add(index);
        digest.add(m);
        digest.add(static_cast<std::uint64_t>((got->second - t0_).count()));
      }
      bool online = false;
      for (const auto& s : node.sessions) {
        // With a join grace of 5 s, a message sent at 100 s counts as live for a member whose one
        // session began by 95 s and lasted at least until 110 s.
        if (s.start <= sent.at - config_.join_grace && s.end >= sent.at + 10s) online = true;
      }
      if (online) {
        ++r.online_expected;
        if (got != node.received.end()) {
          ++r.online_delivered;
          online_ms.push_back(millis(got->second - sent.at));
        }
        continue;
      }
      // Back (or just started again) after the message: owed once it stays 20 s.
      const Session* back = nullptr;
      for (const auto& s : node.sessions) {
        // The session must last 20 s, with an open one cut off at the end of the run, and must not
        // be the node's first. A member that had not yet joined when the message was sent is thus
        // not owed it.
        if (s.start > sent.at - config_.join_grace && std::min(s.end, end) - s.start >= 20s && node.sessions.front().start < s.start) {
          back = &s;
          break;
        }
      }
      if (!back) continue;
      ++r.returned_expected;
      if (got != node.received.end()) {
        ++r.returned_delivered;
        // From the return, or from the message when it came later.
        const TimePoint owed_from = std::max(back->start, sent.at);
        if (got->second <= owed_from + 10s) ++r.returned_within_10s;
        // A message can have arrived before the return and then counts as 0 ms: sent at 100 s,
        // received at 100.1 s, node gone at 105 s and back at 200 s.
        catch_up_ms.push_back(got->second > owed_from ? millis(got->second - owed_from) : 0.0);
      }
    }
  }
  r.online_latency = figures(std::move(online_ms));
  r.catch_up_after_return = figures(std::move(catch_up_ms));
  r.leaves_clean = leaves_clean_;
  r.leaves_vanished = leaves_vanished_;
  r.returns = returns_;
  r.sync_requests = sync_requests_;
  r.sync_failures = sync_failures_;
  r.publish_failures = publish_failures_;
  std::vector<double> get_ms;
  double get_requests = 0, put_requests = 0;
  for (const auto& op : kad_ops_) {
    if (!op.done) continue;
    digest.add(op.ok);
    if (op.put) {
      ++r.kad_puts;
      r.kad_puts_ok += op.ok;
      // For a finished operation this field holds the number of requests, no longer the starting
      // value.
      put_requests += static_cast<double>(op.requests_before);
    } else {
      ++r.kad_gets;
      r.kad_gets_ok += op.ok;
      get_requests += static_cast<double>(op.requests_before);
      if (op.ok) get_ms.push_back(millis(op.found_at - op.started));
    }
  }
  r.kad_get_requests = r.kad_gets ? get_requests / static_cast<double>(r.kad_gets) : 0;
  r.kad_put_requests = r.kad_puts ? put_requests / static_cast<double>(r.kad_puts) : 0;
  r.kad_get_latency = figures(std::move(get_ms));
  double error_sum = 0;
  for (const auto& count : member_counts_) {
    if (!count.done) continue;
    // The truth is the full membership, offline members included, so a count can be off because a
    // member has not announced itself.
    const double truth = static_cast<double>(members_[count.group].size());
    const double error = std::abs(static_cast<double>(count.providers.size()) - truth);
    digest.add(count.providers.size());
    ++r.member_counts;
    // The exact comparison works because both sides are whole numbers held in doubles.
    r.member_counts_exact += error == 0;
    error_sum += error;
    r.member_count_error_max = std::max(r.member_count_error_max, error);
  }
  r.member_count_error_mean = r.member_counts ? error_sum / static_cast<double>(r.member_counts) : 0;
  r.network_seconds = std::chrono::duration<double>(end - t0_).count();
  r.wall_seconds = wall;
  r.digest = digest.h;
  return r;
}

}  // namespace

// Switches libsodium's random source for the whole process, and it stays switched after the run.
// Keys made in this process from then on are predictable, so call it only where nothing real is
// protected. A second call restarts the same sequence for the same seed.
void use_seeded_randomness(std::uint64_t seed) {
  seeded_random.seed(seed);
  randombytes_set_implementation(&seeded_implementation);
}

WorldReport run_world(const WorldConfig& config) {
  World world(config);
  return world.run();
}

// Writes the figures as text. The configuration must be the one the report came from, since the
// seed and the rest time are read from it.
std::string format_report(const WorldConfig& c, const WorldReport& r) {
  // With nothing expected the share is 100, so a run without returns, for example, does not look
  // like a failure; 3 of 4 gives 75.
  auto share = [](std::uint64_t a, std::uint64_t b) { return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 100.0; };
  std::string out;
  out += fmt::format("nodes {}  groups {} ({} memberships)  messages {}  seed {}\n", r.nodes, r.groups, r.memberships,
                     r.messages, c.seed);
  out += fmt::format("network time {:.0f} s in {:.1f} s of wall time ({:.2f}x)\n", r.network_seconds, r.wall_seconds,
                     r.wall_seconds > 0 ? r.network_seconds / r.wall_seconds : 0.0);
  out += fmt::format("churn: {} clean leaves, {} vanished, {} returns; {} catch-up requests ({} failed)\n",
                     r.leaves_clean, r.leaves_vanished, r.returns, r.sync_requests, r.sync_failures);
  out += fmt::format("publishes refused (no peer in the topic) {}\n", r.publish_failures);
  out += fmt::format("delivery to online members: {:.3f}% ({} of {})\n", share(r.online_delivered, r.online_expected),
                     r.online_delivered, r.online_expected);
  out += fmt::format("latency send to delivery (network time): p50 {:.1f} ms  p99 {:.1f} ms  worst {:.1f} ms\n",
                     r.online_latency.p50_ms, r.online_latency.p99_ms, r.online_latency.worst_ms);
  out += fmt::format("delivery to members who came back: {:.2f}% ({} of {}), within 10 s of return {:.2f}%\n",
                     share(r.returned_delivered, r.returned_expected), r.returned_delivered, r.returned_expected,
                     share(r.returned_within_10s, r.returned_expected));
  out += fmt::format("  time from return (or send, if later) to message: p50 {:.0f} ms  p99 {:.0f} ms  worst {:.0f} ms\n",
                     r.catch_up_after_return.p50_ms, r.catch_up_after_return.p99_ms, r.catch_up_after_return.worst_ms);
  out += fmt::format("kademlia puts {} ok {:.1f}%  gets {} ok {:.1f}%\n", r.kad_puts, share(r.kad_puts_ok, r.kad_puts),
                     r.kad_gets, share(r.kad_gets_ok, r.kad_gets));
  out += fmt::format("  requests per get {:.1f} (~{:.1f} rounds of 3), per put {:.1f}; get latency p50 {:.0f} ms p99 {:.0f} ms\n",
                     r.kad_get_requests, r.kad_get_requests / 3.0, r.kad_put_requests, r.kad_get_latency.p50_ms,
                     r.kad_get_latency.p99_ms);
  out += fmt::format("member counts {}: exact {:.1f}%, mean error {:.2f} members, largest {:.0f}\n", r.member_counts,
                     share(r.member_counts_exact, r.member_counts), r.member_count_error_mean, r.member_count_error_max);
  out += fmt::format("bytes sent per node per message {:.0f} ({:.0f} B/s per node, all protocols)\n",
                     r.bytes_per_node_per_message, r.bytes_per_node_per_second);
  out += fmt::format("memory per online node: heap {:.2f} MiB, resident {:.2f} MiB; {} connections per node\n",
                     r.heap_bytes_per_node / 1048576.0, r.rss_bytes_per_node / 1048576.0, r.connections_per_node);
  // The rest figures are filled in only when a rest was configured, so the line is left out
  // otherwise.
  if (c.rest > Duration::zero()) {
    out += fmt::format("at rest after {:.0f} s more: {:.1f} connections per node, {:.1f} KiB per connection end, heap "
                       "{:.2f} MiB per node\n",
                       std::chrono::duration<double>(c.rest).count(), r.rest_connections_per_node,
                       r.rest_bytes_per_connection / 1024.0, r.rest_heap_bytes_per_node / 1048576.0);
  }
  // Padded to 16 hex digits, so the digests of two runs can be compared at a glance.
  out += fmt::format("digest {:016x}\n", r.digest);
  return out;
}

}  // namespace p2p::sim
