#include "p2p/identify/identify.h"

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/request_response/node_testing.h"

namespace p2p::identify {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using p2p::testing::connect;
using p2p::testing::next_alternative;
using p2p::testing::TestNode;
using quorbelle::io::Task;

struct Keyed {
  Ed25519KeyPair key = Ed25519KeyPair::generate();
};

struct IdNode : Keyed, TestNode {
  IdNode(asio::io_context& io, std::string agent, std::optional<PublicKey> announced = std::nullopt,
         quorbelle::runtime::Clock* clock = nullptr, std::size_t cache_size = 100)
      : TestNode(io, true, PeerId::from_ed25519(key.public_key())) {
    Config c{announced ? *announced : PublicKey(key.public_key())};
    c.agent_version = std::move(agent);
    c.clock = clock;
    c.cache_size = cache_size;
    identify = std::make_shared<Behaviour>(c);
    swarm->add_behaviour(identify);
  }
  std::shared_ptr<Behaviour> identify;
};

// An extra protocol that can be added after start.
class Extra final : public p2p::Behaviour {
 public:
  std::string_view name() const override { return "extra"; }
  std::vector<std::string> protocols() const override { return {"/qrbl3/extra/1.0.0"}; }
};

template <class E>
Task<E> next_id(TestNode& node) {
  co_return co_await next_alternative<Event, E>(*node.swarm, "identify");
}

TEST(Identify, BothSidesLearnEachOther) {
  asio::io_context io;
  IdNode a(io, "quorbelle-desktop/aaaaaaaaaa"), b(io, "quorbelle-desktop/bbbbbbbbbb");
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto at_a = co_await next_id<Received>(a);
    EXPECT_EQ(at_a.peer_id, b.peer);
    EXPECT_EQ(at_a.info.protocol_version, "/qrbl3/1.0.0");
    EXPECT_EQ(at_a.info.agent_version, "quorbelle-desktop/bbbbbbbbbb");
    EXPECT_EQ(at_a.info.listen_addrs, b.swarm->listen_addresses());
    EXPECT_EQ(at_a.info.protocols, (std::vector<std::string>{kProtocol, kPushProtocol}));
    // b saw a at a's ephemeral port: the connection's send-back address.
    EXPECT_TRUE(at_a.info.observed_addr);
    auto a_conn = b.swarm->connections_of(a.peer);
    EXPECT_EQ(at_a.connection_id, a.swarm->connections_of(b.peer).at(0));
    // b both answers a (Sent) and learns a (Received), in either order.
    std::optional<Received> at_b;
    std::optional<Sent> sent;
    while (!at_b || !sent) {
      auto event = co_await b.swarm->next_event();
      auto* be = std::get_if<BehaviourEvent>(&event);
      if (!be || be->behaviour != "identify") continue;
      auto* e = std::any_cast<Event>(&be->event);
      if (!e) continue;
      if (auto* r = std::get_if<Received>(e)) at_b = *r;
      if (auto* s = std::get_if<Sent>(e)) sent = *s;
    }
    EXPECT_EQ(at_b->peer_id, a.peer);
    EXPECT_EQ(at_b->info.agent_version, "quorbelle-desktop/aaaaaaaaaa");
    EXPECT_EQ(at_b->info.observed_addr, b.address);  // a dialled b's listen address
    EXPECT_EQ(sent->peer_id, a.peer);
    // a's cache offers b's listen addresses for a dial by id.
    EXPECT_EQ(a.identify->addresses_of_peer(b.peer), b.swarm->listen_addresses());
    EXPECT_TRUE(a.identify->addresses_of_peer(PeerId::random()).empty());
    (void)a_conn;
  };
  run(io, body());
}

TEST(Identify, PushAfterAProtocolChange) {
  asio::io_context io;
  IdNode a(io, "a"), b(io, "b");
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)co_await next_id<Received>(b);
    a.swarm->add_behaviour(std::make_shared<Extra>());
    a.identify->push({b.peer});
    auto pushed = co_await next_id<Pushed>(b);
    EXPECT_EQ(pushed.peer_id, a.peer);
    EXPECT_EQ(pushed.info.protocols.back(), "/qrbl3/extra/1.0.0");
  };
  run(io, body());
}

// A push may leave the key out; a push whose key is another peer's is refused.
TEST(Identify, PushWithoutKeyIsTakenAndPushWithWrongKeyIsAnError) {
  asio::io_context io;
  IdNode a(io, "a"), b(io, "b");
  auto push_raw = [&](std::optional<PublicKey> key, std::string agent) -> Task<void> {
    std::vector<std::string> proposals{kPushProtocol};
    auto negotiated = co_await a.swarm->open_stream(b.peer, std::move(proposals));
    EXPECT_TRUE(negotiated);
    if (!negotiated) co_return;
    Info info = a.identify->local_info(std::nullopt);
    info.public_key = std::move(key);
    info.agent_version = std::move(agent);
    auto written = co_await write_info(*negotiated->stream, std::move(info));
    EXPECT_TRUE(written);
    (void)co_await negotiated->stream->close_write();
    // Held open until b is done with it: dropped at once, it would be reset.
    std::array<std::uint8_t, 16> buf{};
    for (;;) {
      auto n = co_await negotiated->stream->read_some(buf);
      if (!n || *n == 0) break;
    }
  };
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)co_await next_id<Received>(b);
    co_await push_raw(std::nullopt, "a/keyless");
    auto pushed = co_await next_id<Pushed>(b);
    EXPECT_EQ(pushed.peer_id, a.peer);
    EXPECT_EQ(pushed.info.agent_version, "a/keyless");
    EXPECT_FALSE(pushed.info.public_key);
    co_await push_raw(PublicKey(Ed25519KeyPair::generate().public_key()), "a/wrong-key");
    auto error = co_await next_id<IdentifyError>(b);
    EXPECT_EQ(error.peer_id, a.peer);
    EXPECT_EQ(error.error.message(), "identify: public key does not match the peer id");
  };
  run(io, body());
}

// Identify runs again at every interval; the cache keeps the newest peers only.
TEST(Identify, RepeatsAtTheIntervalAndCacheKeepsNewestPeers) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  IdNode a(io, "a", std::nullopt, &clock, 1), b(io, "b"), c(io, "c");
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)co_await next_id<Received>(a);
    co_await p2p::testing::wait_sleepers(clock, 1);
    clock.advance(std::chrono::seconds(59));
    co_await p2p::testing::yield_for(std::chrono::milliseconds(10));
    EXPECT_TRUE((p2p::testing::drain_alternatives<Event, Received>(*a.swarm, "identify").empty()));
    clock.advance(std::chrono::seconds(1));
    auto again = co_await next_id<Received>(a);
    EXPECT_EQ(again.peer_id, b.peer);
    EXPECT_FALSE(a.identify->addresses_of_peer(b.peer).empty());
    co_await connect(a, c);
    (void)co_await next_id<Received>(a);
    EXPECT_EQ(a.identify->addresses_of_peer(c.peer), c.swarm->listen_addresses());
    EXPECT_TRUE(a.identify->addresses_of_peer(b.peer).empty());
  };
  run(io, body());
}

// The per-connection task ends with its connection instead of sleeping out the
// interval (which kept its frame, and the connection's memory, for a minute).
TEST(Identify, AConnectionsTaskEndsWhenTheConnectionCloses) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  IdNode a(io, "a", std::nullopt, &clock), b(io, "b");
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)co_await next_id<Received>(a);
    co_await p2p::testing::wait_sleepers(clock, 1);
    EXPECT_TRUE(a.swarm->disconnect_peer_id(b.peer));
    (void)co_await p2p::testing::next_swarm_event<ConnectionClosed>(*a.swarm);
    for (int i = 0; i < 2000 && clock.sleepers() > 0; ++i) co_await p2p::testing::yield_for();
    EXPECT_EQ(clock.sleepers(), 0u);
  };
  run(io, body());
}

// Connections between two rounds hold no task or timer of their own: three
// connections share one sleeper on the clock, and each is identified again at the
// interval.
TEST(Identify, ConnectionsBetweenRoundsShareOneTimer) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  IdNode a(io, "a", std::nullopt, &clock), b(io, "b");
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    for (int i = 0; i < 2; ++i) (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    // Between rounds once a has learnt b on every connection and b has read a's
    // answer on every one: until then a's side of that answer still waits on the
    // clock for b to finish.
    std::map<ConnectionId, int> rounds;
    std::set<ConnectionId> answered;
    while (rounds.size() < 3 || answered.size() < 3) {
      auto event = co_await a.swarm->next_event();
      auto* be = std::get_if<BehaviourEvent>(&event);
      if (!be || be->behaviour != "identify") continue;
      auto* e = std::any_cast<Event>(&be->event);
      if (!e) continue;
      if (auto* r = std::get_if<Received>(e)) ++rounds[r->connection_id];
      if (auto* s = std::get_if<Sent>(e)) answered.insert(s->connection_id);
    }
    co_await p2p::testing::yield_for(std::chrono::milliseconds(10));
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(std::chrono::seconds(60));
    for (int i = 0; i < 3; ++i) {
      auto r = co_await next_id<Received>(a);
      ++rounds[r.connection_id];
    }
    auto ours = a.swarm->connections_of(b.peer);
    EXPECT_EQ(ours.size(), 3u);
    for (auto id : ours) EXPECT_EQ(rounds[id], 2) << id;
  };
  run(io, body());
}

// A description whose key is not the peer's is an error, not a Received.
TEST(Identify, KeyOfAnotherPeerIsAnError) {
  asio::io_context io;
  IdNode a(io, "a"), b(io, "b", PublicKey(Ed25519KeyPair::generate().public_key()));
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto error = co_await next_id<IdentifyError>(a);
    EXPECT_EQ(error.peer_id, b.peer);
    EXPECT_EQ(error.error.message(), "identify: public key does not match the peer id");
    EXPECT_TRUE(a.identify->addresses_of_peer(b.peer).empty());
  };
  run(io, body());
}

// With two connections to one peer, each is identified on itself: the observed
// address reported is that connection's (before, both went on the newest one and
// reported the same address twice).
TEST(Identify, EachConnectionReportsItsOwnObservedAddress) {
  asio::io_context io;
  IdNode a(io, "a"), b(io, "b");
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    std::map<ConnectionId, Multiaddr> observed;
    while (observed.size() < 2) {
      auto r = co_await next_id<Received>(a);
      EXPECT_TRUE(r.info.observed_addr);
      if (r.info.observed_addr) observed[r.connection_id] = *r.info.observed_addr;
    }
    auto ours = a.swarm->connections_of(b.peer);
    EXPECT_EQ(ours.size(), 2u);
    for (auto id : ours) EXPECT_EQ(observed.count(id), 1u);
    EXPECT_NE(observed.begin()->second, observed.rbegin()->second);
  };
  run(io, body());
}

// A dial by an address naming a peer that identify knows by the same address
// without its id reaches that peer over one connection, not two racing ones.
TEST(Identify, ADialByAFullAddressOfAKnownPeerOpensOneConnection) {
  asio::io_context io;
  IdNode a(io, "a"), b(io, "b");
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)co_await next_id<Received>(a);
    EXPECT_EQ(a.identify->addresses_of_peer(b.peer), std::vector<Multiaddr>{b.address});
    EXPECT_TRUE(a.swarm->disconnect_peer_id(b.peer));
    while (a.swarm->is_connected(b.peer) || b.swarm->is_connected(a.peer)) co_await p2p::testing::yield_for();
    while (b.swarm->try_next_event()) {
    }
    for (std::size_t round = 1; round <= 3; ++round) {
      EXPECT_TRUE(a.swarm->dial(DialOpts::address(b.dial_address())));
      (void)co_await p2p::testing::next_swarm_event<ConnectionEstablished>(*a.swarm);
      while (b.swarm->connections_of(a.peer).size() < round) co_await p2p::testing::yield_for();
    }
    // A loser's socket reaches b's listener as soon as it is connected, well
    // before the winner's handshake ends; the pause only lets b's accept loop
    // report what its listener already holds.
    co_await p2p::testing::yield_for(std::chrono::milliseconds(20));
    int incoming = 0;
    while (auto event = b.swarm->try_next_event()) incoming += std::holds_alternative<IncomingConnection>(*event);
    EXPECT_EQ(incoming, 3);
    EXPECT_EQ(b.swarm->connections_of(a.peer).size(), 3u);
  };
  run(io, body());
}

TEST(Identify, AnnouncedAddressesAreCheckedAndCapped) {
  PeerId peer = PeerId::random();
  auto addr = [](const std::string& text) { return *Multiaddr::from_string(text); };
  auto good = addr("/ip4/10.0.0.1/tcp/4001");
  std::vector<Multiaddr> announced{
      addr("/ip4/0.0.0.0/tcp/4001"),                              // unspecified
      addr("/ip6/::/tcp/4001"),                                   // unspecified
      addr("/ip4/224.0.0.1/tcp/4001"),                            // multicast
      *addr("/ip4/10.0.0.2/tcp/4001").with_p2p(PeerId::random()),  // someone else's
      addr("/p2p-circuit"),                                       // no host
      good,
      good,                                                       // duplicate
      *addr("/ip4/10.0.0.3/tcp/4001").with_p2p(peer),
      addr("/dns4/example.com/tcp/4001"),
  };
  auto kept = dialable_addresses(peer, announced);
  EXPECT_EQ(kept, (std::vector<Multiaddr>{good, *addr("/ip4/10.0.0.3/tcp/4001").with_p2p(peer),
                                          addr("/dns4/example.com/tcp/4001")}));
  std::vector<Multiaddr> many;
  for (int i = 0; i < 100; ++i) many.push_back(addr("/ip4/10.1.0." + std::to_string(i) + "/tcp/4001"));
  kept = dialable_addresses(peer, many);
  ASSERT_EQ(kept.size(), kMaxListenAddrs);
  EXPECT_EQ(kept.front(), many.front());
  EXPECT_EQ(kept.back(), many[kMaxListenAddrs - 1]);
}

// What a push announces is checked and capped before it is offered for dials, and
// a push that leaves the addresses out keeps the ones known.
TEST(Identify, PushedAddressesAreCappedAndAnEmptyPushKeepsThem) {
  asio::io_context io;
  IdNode a(io, "a"), b(io, "b");
  auto push = [&](std::vector<Multiaddr> listen) -> Task<void> {
    std::vector<std::string> proposals{kPushProtocol};
    auto negotiated = co_await a.swarm->open_stream(b.peer, std::move(proposals));
    EXPECT_TRUE(negotiated);
    if (!negotiated) co_return;
    Info info = a.identify->local_info(std::nullopt);
    info.listen_addrs = std::move(listen);
    auto written = co_await write_info(*negotiated->stream, std::move(info));
    EXPECT_TRUE(written);
    (void)co_await negotiated->stream->close_write();
    std::array<std::uint8_t, 16> buf{};
    for (;;) {
      auto n = co_await negotiated->stream->read_some(buf);
      if (!n || *n == 0) break;
    }
  };
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)co_await next_id<Received>(b);
    std::vector<Multiaddr> many{*Multiaddr::from_string("/ip4/0.0.0.0/tcp/1")};
    for (int i = 0; i < 60; ++i) {
      many.push_back(*Multiaddr::from_string("/ip4/10.2.0." + std::to_string(i) + "/tcp/4001"));
    }
    co_await push(many);
    (void)co_await next_id<Pushed>(b);
    auto kept = b.identify->addresses_of_peer(a.peer);
    EXPECT_EQ(kept.size(), kMaxListenAddrs);
    EXPECT_EQ(kept.front(), many[1]);
    co_await push({});
    auto empty = co_await next_id<Pushed>(b);
    EXPECT_TRUE(empty.info.listen_addrs.empty());
    EXPECT_EQ(b.identify->addresses_of_peer(a.peer), kept);
  };
  run(io, body());
}

TEST(Identify, ObservedAddressesBecomeCandidatesWithOurListenPorts) {
  auto m = [](const char* text) { return *Multiaddr::from_string(text); };
  const std::vector<Multiaddr> listening = {m("/ip4/10.0.0.2/tcp/4001"), m("/ip4/192.168.1.9/tcp/4001"),
                                            m("/ip4/10.0.0.2/udp/4002/quic-v1"),
                                            m("/ip4/10.0.0.3/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit")};
  struct Case {
    const char* observed;
    bool dialled;
    bool relayed;
    std::vector<const char*> expected;
  };
  const std::vector<Case> cases = {
      // Our dial left from an ephemeral port: our listen port at the IP seen.
      {"/ip4/203.0.113.7/tcp/51234", true, false, {"/ip4/203.0.113.7/tcp/4001"}},
      {"/ip4/203.0.113.7/udp/4002/quic-v1", true, false, {"/ip4/203.0.113.7/udp/4002/quic-v1"}},
      // No listener on that transport: the address as seen.
      {"/ip4/203.0.113.7/udp/5000/quic", true, false, {"/ip4/203.0.113.7/udp/5000/quic"}},
      // The peer dialled us: it saw our listen port.
      {"/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN", false, false,
       {"/ip4/203.0.113.7/tcp/4001"}},
      // Nothing that could be dialled back.
      {"/ip4/203.0.113.7/tcp/51234", true, true, {}},
      {"/ip4/10.0.0.3/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit", false, false, {}},
      {"/ip4/0.0.0.0/tcp/4001", false, false, {}},
      {"/ip4/224.0.0.251/udp/5353", false, false, {}},
      {"/dns4/example.com/tcp/4001", false, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<Multiaddr> expected;
    for (const char* e : c.expected) expected.push_back(m(e));
    EXPECT_EQ(external_candidates(m(c.observed), c.dialled, c.relayed, listening), expected) << c.observed;
  }
}

// Hears the swarm's external address candidates.
class CandidateRecorder final : public p2p::Behaviour {
 public:
  std::string_view name() const override { return "candidates"; }
  void on_new_external_addr_candidate(const Multiaddr& address) override { seen.push_back(address); }
  std::vector<Multiaddr> seen;
};

TEST(Identify, TheAddressAPeerSeesIsHandedToEveryBehaviour) {
  asio::io_context io;
  IdNode a(io, "a"), b(io, "b");
  auto recorder = std::make_shared<CandidateRecorder>();
  a.swarm->add_behaviour(recorder);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto got = co_await next_id<Received>(a);
    EXPECT_TRUE(got.info.observed_addr);
    // b saw our dial's ephemeral port; the candidate carries our listen port.
    EXPECT_EQ(recorder->seen, std::vector<Multiaddr>{a.address});
  };
  run(io, body());
}

}  // namespace
}  // namespace p2p::identify
