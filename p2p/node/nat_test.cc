// Whole nodes on a small internet of network namespaces: a relay node R and a
// second node S on the internet's own addresses, a node P with a public address,
// nodes A, B and D each behind a NAT that keeps ports, and a node C behind a
// symmetric NAT. D only asks AutoNAT (a node connected to others asks them too). Every NAT drops what arrives unasked. The nodes run as the
// application builds them (dial filter, AutoNAT with global addresses only), each
// on a thread inside its namespace. One world serves every test of the process.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/node/node.h"
#include "p2p/transport/nat_world_testing.h"

namespace p2p::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::testing::NatKind;
using p2p::testing::NatWorld;
using p2p::testing::Site;
using p2p::testing::WorldHost;
using quorbelle::io::Task;

// A node's events the tests read, kept on its site's thread.
struct Seen {
  std::vector<ConnectionEstablished> established;
  std::vector<identify::Received> identified;
  std::vector<relay::ClientEvent> relay_client;
  std::vector<dcutr::Event> dcutr;
  std::vector<autonat::Event> autonat;

  void take(SwarmEvent event) {
    if (auto* up = std::get_if<ConnectionEstablished>(&event)) established.push_back(*up);
    auto* raw = std::get_if<BehaviourEvent>(&event);
    if (!raw) return;
    auto mapped = to_node_behaviour_event(std::move(*raw));
    if (!mapped) return;
    if (auto* e = std::get_if<events::Identify>(&*mapped)) {
      if (auto* r = std::get_if<identify::Received>(&e->event)) identified.push_back(*r);
    }
    if (auto* e = std::get_if<events::RelayClient>(&*mapped)) relay_client.push_back(e->event);
    if (auto* e = std::get_if<events::Dcutr>(&*mapped)) dcutr.push_back(e->event);
    if (auto* e = std::get_if<events::Autonat>(&*mapped)) autonat.push_back(e->event);
  }
  bool identified_by(const PeerId& peer) const {
    return std::any_of(identified.begin(), identified.end(), [&](const auto& r) { return r.peer_id == peer; });
  }
  template <class Alternative, class Variant>
  std::size_t count(const std::vector<Variant>& events) const {
    return std::count_if(events.begin(), events.end(),
                         [](const auto& e) { return std::holds_alternative<Alternative>(e); });
  }
  const ConnectionEstablished* connection(ConnectionId id) const {
    auto it = std::find_if(established.begin(), established.end(),
                           [&](const auto& c) { return c.connection_id == id; });
    return it == established.end() ? nullptr : &*it;
  }
};

// A node as the application builds it, on `site`, listening on TCP and QUIC at
// the host's own address.
struct WorldNode {
  WorldNode(Site& on, const std::string& ip, const std::string& agent, bool relay_server = false) : site(on) {
    site.call([&] {
      NodeOptions options{pnet::PreSharedKey::compiled_default()};
      options.mdns.interface = asio::ip::make_address_v4(ip);
      auto built = build_swarm_with_agent(site.io().get_executor(), Ed25519KeyPair::generate(), agent, relay_server,
                                          false, true, options);
      if (!built) {
        failure = built.error().message();
        return;
      }
      node = std::move(*built);
      for (const char* kind : {"/tcp/0", "/udp/0/quic-v1"}) {
        if (!node.swarm->listen_on(*Multiaddr::from_string("/ip4/" + ip + kind))) failure = "cannot listen";
      }
      peer = node.swarm->local_peer_id();
      auto loop = [](Swarm* swarm, Seen* into) -> Task<void> {
        for (;;) into->take(co_await swarm->next_event());
      };
      node.swarm->spawn(loop(node.swarm.get(), &seen));
    });
  }
  ~WorldNode() {
    site.call([&] {
      std::weak_ptr<Swarm> core = node.swarm;
      node = Node{};
      gone = core;
    });
    (void)site.eventually([&] { return gone.expired(); }, 10s);
  }
  // The node's listen address of `kind` ("/tcp/", "/quic-v1"), with its id.
  Multiaddr address(std::string_view kind) {
    return site.call([&] {
      for (const auto& a : node.swarm->listen_addresses()) {
        if (a.to_string().find(kind) != std::string::npos) return *a.with_p2p(peer);
      }
      return Multiaddr{};
    });
  }
  // Reads what the node has seen, on its own thread.
  template <class F>
  auto read(F f) {
    return site.call([&] { return f(seen); });
  }

  Site& site;
  Node node;
  PeerId peer = PeerId::random();  // the node's, once built
  Seen seen;
  std::string failure;
  std::weak_ptr<Swarm> gone;
};

struct World {
  NatWorld net;
  std::string server_r = net.add_server_address(1);
  std::string server_s = net.add_server_address(2);
  WorldHost p = net.add_public_host("p", 1);
  WorldHost a = net.add_host_behind_nat("a", 2, NatKind::kPortPreserving);
  WorldHost b = net.add_host_behind_nat("b", 3, NatKind::kPortPreserving);
  WorldHost c = net.add_host_behind_nat("c", 4, NatKind::kSymmetric);
  WorldHost d = net.add_host_behind_nat("d", 5, NatKind::kPortPreserving);
  // Sites and nodes only once the namespaces are there.
  std::unique_ptr<Site> internet, at_p, at_a, at_b, at_c, at_d;
  std::unique_ptr<WorldNode> relay, second, node_p, node_a, node_b, node_c, node_d;

  void start() {
    internet = std::make_unique<Site>(net.internet());
    at_p = std::make_unique<Site>(p.netns);
    at_a = std::make_unique<Site>(a.netns);
    at_b = std::make_unique<Site>(b.netns);
    at_c = std::make_unique<Site>(c.netns);
    at_d = std::make_unique<Site>(d.netns);
    relay = std::make_unique<WorldNode>(*internet, server_r, "quorbelle-desktop/relay", true);
    second = std::make_unique<WorldNode>(*internet, server_s, "quorbelle-desktop/s");
    node_p = std::make_unique<WorldNode>(*at_p, p.address, "quorbelle-desktop/p");
    node_a = std::make_unique<WorldNode>(*at_a, a.address, "quorbelle-desktop/a");
    node_b = std::make_unique<WorldNode>(*at_b, b.address, "quorbelle-desktop/b");
    node_c = std::make_unique<WorldNode>(*at_c, c.address, "quorbelle-desktop/c");
    node_d = std::make_unique<WorldNode>(*at_d, d.address, "quorbelle-desktop/d");
  }
  std::string failure() const {
    if (!net.ok()) return "the world could not be built: " + net.failure();
    for (const auto* s : {&internet, &at_p, &at_a, &at_b, &at_c, &at_d}) {
      if (!*s || !(*s)->ok()) return "a site could not enter its namespace";
    }
    for (const auto* n : {&relay, &second, &node_p, &node_a, &node_b, &node_c, &node_d}) {
      if (!(*n)->failure.empty()) return "a node could not start: " + (*n)->failure;
    }
    return {};
  }
  ~World() {
    // Nodes before their sites, sites before the namespaces.
    for (auto* n : {&node_d, &node_c, &node_b, &node_a, &node_p, &second, &relay}) n->reset();
    for (auto* s : {&at_d, &at_c, &at_b, &at_a, &at_p, &internet}) s->reset();
  }
};

// `n` holds a QUIC connection to each of `servers` and has been identified by
// them, so it knows the address the internet sees it at.
bool meet(WorldNode& n, std::vector<WorldNode*> servers) {
  for (auto* server : servers) {
    auto to = server->address("/quic-v1");
    n.site.call([&] {
      DialOpts opts = DialOpts::address(to);
      opts.condition = PeerCondition::kDisconnectedAndNotDialing;
      (void)n.node.swarm->dial(std::move(opts));
    });
  }
  return n.site.eventually([&] {
    return std::all_of(servers.begin(), servers.end(),
                       [&](WorldNode* server) { return n.seen.identified_by(server->peer); });
  });
}

class NatWorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = NatWorld::unavailable();
    if (!skip_.empty()) return;
    world_ = new World;
    if (world_->net.ok()) world_->start();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(world_);
    if (!world_->net.made_namespaces()) GTEST_SKIP() << "network namespaces cannot be made here";
    auto failure = world_->failure();
    ASSERT_TRUE(failure.empty()) << failure;
  }

  static inline World* world_ = nullptr;
  static inline std::string skip_;
};

// The circuit address through the relay's QUIC listener, optionally to `to`.
Multiaddr through_relay(WorldNode& relay, const PeerId* to = nullptr) {
  auto address = relay.address("/quic-v1");
  address.push(Component::bare(proto::kP2pCircuit));
  if (to) address.push(Component::p2p(*to));
  return address;
}

// B reserves on the relay, and `from` reaches B over a circuit; returns once both
// ends have the circuit up.
void circuit(WorldNode& relay, WorldNode& from, WorldNode& to) {
  ASSERT_TRUE(meet(to, {&relay}));
  ASSERT_TRUE(meet(from, {&relay}));
  auto listen = through_relay(relay);
  ASSERT_TRUE(to.site.call([&] { return bool(to.node.swarm->listen_on(listen)); }));
  ASSERT_TRUE(to.site.eventually([&] { return to.seen.count<relay::ReservationReqAccepted>(to.seen.relay_client) > 0; }));
  auto accepted = to.read([](Seen& s) -> std::optional<relay::ReservationReqAccepted> {
    for (const auto& e : s.relay_client) {
      if (const auto* r = std::get_if<relay::ReservationReqAccepted>(&e)) return *r;
    }
    return std::nullopt;
  });
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->relay_peer_id, relay.peer);
  // The relay node's own limits: a day per circuit, no cap on its bytes.
  EXPECT_EQ(accepted->limit.duration, std::optional<std::uint32_t>(86'400));
  EXPECT_EQ(accepted->limit.data, std::nullopt);

  auto dial = through_relay(relay, &to.peer);
  from.site.call([&] {
    auto opts = DialOpts::address(dial);
    opts.extend_addresses_through_behaviour = false;
    EXPECT_TRUE(from.node.swarm->dial(std::move(opts)));
  });
  EXPECT_TRUE(from.site.eventually(
      [&] { return from.seen.count<relay::OutboundCircuitEstablished>(from.seen.relay_client) > 0; }));
  EXPECT_TRUE(to.site.eventually([&] {
    return std::any_of(to.seen.relay_client.begin(), to.seen.relay_client.end(), [&](const auto& e) {
      const auto* in = std::get_if<relay::InboundCircuitEstablished>(&e);
      return in && in->src_peer_id == from.peer;
    });
  }));
}

// The DCUtR event `n` reported about `other`, once there is one.
std::optional<dcutr::Event> punched(WorldNode& n, const WorldNode& other, std::chrono::seconds limit) {
  auto find = [&](Seen& s) -> std::optional<dcutr::Event> {
    for (const auto& e : s.dcutr) {
      if (e.remote_peer_id == other.peer) return e;
    }
    return std::nullopt;
  };
  if (!n.site.eventually([&] { return find(n.seen).has_value(); }, limit)) return std::nullopt;
  return n.read(find);
}

// Both behind NATs that keep ports: the circuit comes first, then DCUtR punches
// through both NATs and each side holds a direct connection to the other's NAT.
TEST_F(NatWorldTest, BothReserveConnectThroughTheRelayAndHolePunchDirect) {
  auto& w = *world_;
  circuit(*w.relay, *w.node_a, *w.node_b);
  if (HasFatalFailure()) return;
  struct Side {
    WorldNode* n;
    WorldNode* other;
    std::string seen_at;  // where the other's NAT sends from
  };
  for (const Side& side : {Side{w.node_a.get(), w.node_b.get(), w.b.public_address},
                           Side{w.node_b.get(), w.node_a.get(), w.a.public_address}}) {
    WorldNode* n = side.n;
    const auto& seen_at = side.seen_at;
    auto event = punched(*n, *side.other, 30s);
    ASSERT_TRUE(event) << "no DCUtR result";
    const auto* direct = std::get_if<ConnectionId>(&event->result);
    ASSERT_TRUE(direct) << event->to_string();
    auto endpoint = n->read([&](Seen& s) {
      const auto* up = s.connection(*direct);
      return up ? std::optional(up->endpoint) : std::nullopt;
    });
    ASSERT_TRUE(endpoint);
    EXPECT_FALSE(endpoint->remote_address().has(proto::kP2pCircuit)) << endpoint->to_string();
    EXPECT_EQ(endpoint->remote_address().ip(), std::optional(asio::ip::make_address(seen_at)))
        << endpoint->to_string();
  }
}

// C is behind a symmetric NAT: the port the relay saw is not the one its NAT
// picks towards B, so every attempt fails and C reports them exhausted; the
// circuit stays.
TEST_F(NatWorldTest, BehindASymmetricNatHolePunchingReportsTheAttemptsExhausted) {
  auto& w = *world_;
  circuit(*w.relay, *w.node_b, *w.node_c);
  if (HasFatalFailure()) return;
  auto event = punched(*w.node_c, *w.node_b, 90s);
  ASSERT_TRUE(event) << "no DCUtR result";
  const auto* failure = std::get_if<dcutr::Failure>(&event->result);
  ASSERT_TRUE(failure) << event->to_string();
  EXPECT_EQ(failure->kind, dcutr::Failure::Kind::kAttemptsExceeded) << event->to_string();
  EXPECT_EQ(failure->attempts, 3u);
  EXPECT_NE(event->to_string().find("Err(AttemptsExceeded(3))"), std::string::npos);
  auto links = w.node_c->site.call([&] {
    std::vector<bool> relayed;
    for (const auto& id : w.node_c->node.swarm->connections_of(w.node_b->peer)) {
      const auto* up = w.node_c->seen.connection(id);
      relayed.push_back(up && up->endpoint.local_addr.has(proto::kP2pCircuit));
    }
    return relayed;
  });
  EXPECT_EQ(links, std::vector<bool>{true});  // the circuit only
  bool b_direct = w.node_b->read([&](Seen& s) {
    return std::any_of(s.dcutr.begin(), s.dcutr.end(), [&](const auto& e) {
      return e.remote_peer_id == w.node_c->peer && std::holds_alternative<ConnectionId>(e.result);
    });
  });
  EXPECT_FALSE(b_direct);
}

// Asks `n`'s AutoNAT until both servers have answered a probe (its own probes,
// one every 30 s, count too); returns the answers of those two.
std::vector<autonat::OutboundProbe> probe_both(WorldNode& n, const WorldNode& one, const WorldNode& two) {
  auto answered = [&](Seen& s) {
    std::vector<autonat::OutboundProbe> out;
    for (const auto& e : s.autonat) {
      const auto* p = std::get_if<autonat::OutboundProbe>(&e);
      if (p && p->kind != autonat::OutboundProbe::Kind::kRequest) out.push_back(*p);
    }
    return out;
  };
  auto of_the_two = [&](std::vector<autonat::OutboundProbe> probes) {
    std::erase_if(probes, [&](const auto& p) { return !p.peer || (*p.peer != one.peer && *p.peer != two.peer); });
    return probes;
  };
  auto by = [&](const std::vector<autonat::OutboundProbe>& probes, const PeerId& server) {
    return std::any_of(probes.begin(), probes.end(), [&](const auto& p) { return *p.peer == server; });
  };
  for (int round = 0; round < 4; ++round) {
    auto probes = of_the_two(n.read(answered));
    if (by(probes, one.peer) && by(probes, two.peer)) break;
    auto before = n.read(answered).size();
    n.site.call([&] { n.node.behaviour.autonat->probe_now(); });
    (void)n.site.eventually([&] { return answered(n.seen).size() > before; }, 40s);
  }
  return of_the_two(n.read(answered));
}

// P's port is reachable: the relay node and S each dial it back, and P is Public
// at its own address.
TEST_F(NatWorldTest, AutonatReachablePortIsPublicByTwoServers) {
  auto& w = *world_;
  ASSERT_TRUE(meet(*w.node_p, {w.relay.get(), w.second.get()}));
  auto probes = probe_both(*w.node_p, *w.relay, *w.second);
  std::set<PeerId> confirmed;
  for (const auto& p : probes) {
    EXPECT_EQ(p.kind, autonat::OutboundProbe::Kind::kResponse) << p.to_string();
    if (p.kind != autonat::OutboundProbe::Kind::kResponse) continue;
    confirmed.insert(*p.peer);
    EXPECT_EQ(p.address->ip(), std::optional(asio::ip::make_address(w.p.address))) << p.to_string();
  }
  EXPECT_EQ(confirmed, (std::set<PeerId>{w.relay->peer, w.second->peer}));
  auto status = w.node_p->site.call([&] { return w.node_p->node.behaviour.autonat->nat_status(); });
  EXPECT_EQ(status.kind, autonat::NatStatus::Kind::kPublic) << status.to_string();
  auto external = w.node_p->site.call([&] { return w.node_p->node.swarm->external_addresses(); });
  ASSERT_TRUE(status.address);
  EXPECT_NE(std::find(external.begin(), external.end(), *status.address), external.end());
}

// D is behind its NAT: neither server's dial-back gets through (its NAT lets in
// only what answers D's own flows, and the servers dial from ports of their own),
// and D becomes Private with no external address.
TEST_F(NatWorldTest, AutonatBehindNatIsPrivate) {
  auto& w = *world_;
  ASSERT_TRUE(meet(*w.node_d, {w.relay.get(), w.second.get()}));
  auto probes = probe_both(*w.node_d, *w.relay, *w.second);
  std::set<PeerId> refused;
  for (const auto& p : probes) {
    EXPECT_EQ(p.kind, autonat::OutboundProbe::Kind::kError) << p.to_string();
    if (p.kind != autonat::OutboundProbe::Kind::kError) continue;
    EXPECT_EQ(p.failure, autonat::OutboundProbe::Failure::kResponse) << p.to_string();
    EXPECT_EQ(p.status, autonat::ResponseStatus::kDialError) << p.to_string();
    refused.insert(*p.peer);
  }
  EXPECT_EQ(refused, (std::set<PeerId>{w.relay->peer, w.second->peer}));
  auto status = w.node_d->site.call([&] { return w.node_d->node.behaviour.autonat->nat_status(); });
  EXPECT_EQ(status.kind, autonat::NatStatus::Kind::kPrivate) << status.to_string();
  auto changed = w.node_d->read([](Seen& s) { return s.count<autonat::StatusChanged>(s.autonat); });
  EXPECT_GE(changed, 1u);
  auto external = w.node_d->site.call([&] { return w.node_d->node.swarm->external_addresses(); });
  EXPECT_TRUE(external.empty());
}

}  // namespace
}  // namespace p2p::node
