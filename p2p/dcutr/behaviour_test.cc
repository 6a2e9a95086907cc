// Hole punching between real nodes on 127.0.0.1: a relay node, a peer B that
// listens through it and a peer A that reaches B over a circuit; DCUtR then
// upgrades the circuit to a direct connection, or reports why not.
#include "p2p/dcutr/behaviour.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "core/base/varint.h"
#include "p2p/relay/relay_testing.h"

namespace p2p::dcutr {
namespace {

namespace asio = boost::asio;
using p2p::relay::testing::CircuitPeer;
using p2p::relay::testing::drain;
using p2p::relay::testing::RelayNode;
using p2p::tcp::testing::run;
using p2p::testing::next_swarm_event;
using p2p::testing::yield_for;
using quorbelle::io::Task;

struct PunchPeer : CircuitPeer {
  explicit PunchPeer(asio::io_context& io, FilteredTransport::Filter filter = nullptr, bool with_dcutr = true)
      : CircuitPeer(io, {}, std::move(filter)) {
    if (with_dcutr) {
      dcutr = std::make_shared<Behaviour>(Config{});
      swarm->add_behaviour(dcutr);
    }
  }
  std::shared_ptr<Behaviour> dcutr;
};

// A port of 127.0.0.1 that was just free: nothing listens there.
Multiaddr closed_port(asio::io_context& io) {
  p2p::testing::TestNode gone(io);
  return gone.address;
}

// Collects a swarm's DCUtR events and the endpoints of its connections.
struct Seen {
  std::vector<Event> events;
  std::map<ConnectionId, ConnectedPoint> endpoints;
  void operator()(const SwarmEvent& e) {
    if (const auto* up = std::get_if<ConnectionEstablished>(&e))
      endpoints.insert_or_assign(up->connection_id, up->endpoint);
    const auto* b = std::get_if<BehaviourEvent>(&e);
    if (!b || b->behaviour != "dcutr") return;
    if (const auto* d = std::any_cast<Event>(&b->event)) events.push_back(*d);
  }
};

// Waits (in real time, at most about 20 s) until `seen` holds `n` DCUtR events.
Task<bool> wait_events(const Seen& seen, std::size_t n) {
  for (int i = 0; i < 20'000 && seen.events.size() < n; ++i) co_await yield_for();
  co_return seen.events.size() >= n;
}

// B reserves on R, A dials B through R, both know their own direct address; the
// exchange runs over the circuit and both end with a direct connection.
TEST(Dcutr, UpgradesARelayedConnection) {
  asio::io_context io;
  RelayNode relay(io);
  PunchPeer a(io), b(io);
  Seen seen_a, seen_b;
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    a.dcutr->add_candidate(a.listen_direct());
    b.dcutr->add_candidate(b.listen_direct());
    (void)b.swarm->listen_on(relay.listen_address());
    (void)co_await p2p::testing::next_alternative<relay::ClientEvent, relay::ReservationReqAccepted>(
        *b.swarm, "relay_client");
    b.swarm->spawn(drain(b.swarm.get(), std::ref(seen_b)));
    a.swarm->spawn(drain(a.swarm.get(), std::ref(seen_a)));
    auto dialled = a.swarm->dial(DialOpts::address(relay.to(b.peer)));
    EXPECT_TRUE(dialled);
    bool b_done = co_await wait_events(seen_b, 1);
    EXPECT_TRUE(b_done);
    bool a_done = co_await wait_events(seen_a, 1);
    EXPECT_TRUE(a_done);
    if (!b_done || !a_done) co_return;
    for (auto* seen : {&seen_a, &seen_b}) {
      const auto& e = seen->events.front();
      const auto* id = std::get_if<ConnectionId>(&e.result);
      EXPECT_TRUE(id) << e.to_string();
      if (!id) continue;
      auto endpoint = seen->endpoints.find(*id);
      EXPECT_NE(endpoint, seen->endpoints.end());
      if (endpoint == seen->endpoints.end()) continue;
      EXPECT_TRUE(endpoint->second.is_dialer());
      EXPECT_FALSE(endpoint->second.address.has(proto::kP2pCircuit)) << endpoint->second.to_string();
    }
    EXPECT_EQ(seen_a.events.front().remote_peer_id, b.peer);
    EXPECT_EQ(seen_b.events.front().remote_peer_id, a.peer);
    // Besides the circuit, each holds a direct connection of its own dial.
    EXPECT_GE(b.swarm->connections_of(a.peer).size(), 2u);
  };
  run(io, body());
}

// Neither side can be reached directly: B's three attempts fail and it reports
// the attempts exhausted. A dials what B sent only through its dial filter, which
// refuses one of B's addresses without anything dialled there.
TEST(Dcutr, AttemptsExhaustedAndDialsOnlyThroughTheFilter) {
  asio::io_context io;
  RelayNode relay(io);
  std::vector<std::string> asked;
  PunchPeer a(io, [&](const Multiaddr& address) {
    asked.push_back(address.to_string());
    return address.to_string().rfind("/ip4/127.0.0.1/", 0) == 0;
  });
  PunchPeer b(io);
  const Multiaddr unroutable = *Multiaddr::from_string("/ip4/10.9.8.7/tcp/4001");
  Seen seen_a, seen_b;
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    a.dcutr->add_candidate(closed_port(io));
    b.dcutr->add_candidate(closed_port(io));
    b.dcutr->add_candidate(unroutable);
    (void)b.swarm->listen_on(relay.listen_address());
    (void)co_await p2p::testing::next_alternative<relay::ClientEvent, relay::ReservationReqAccepted>(
        *b.swarm, "relay_client");
    b.swarm->spawn(drain(b.swarm.get(), std::ref(seen_b)));
    a.swarm->spawn(drain(a.swarm.get(), std::ref(seen_a)));
    (void)a.swarm->dial(DialOpts::address(relay.to(b.peer)));
    bool done = co_await wait_events(seen_b, 1);
    EXPECT_TRUE(done);
    if (!done) co_return;
    const auto& e = seen_b.events.front();
    const auto* failure = std::get_if<Failure>(&e.result);
    EXPECT_TRUE(failure) << e.to_string();
    if (!failure) co_return;
    EXPECT_EQ(failure->kind, Failure::Kind::kAttemptsExceeded);
    EXPECT_EQ(failure->attempts, 3u);
    EXPECT_EQ(e.to_string(),
              "Event { remote_peer_id: " + a.peer.to_string() + ", result: Err(AttemptsExceeded(3)) }");
    EXPECT_TRUE(seen_a.events.empty()) << seen_a.events.front().to_string();
    // A was asked to dial the unroutable address once per attempt; the filter
    // refused it each time.
    auto refused = [&] { return std::count(asked.begin(), asked.end(), unroutable.to_string()); };
    for (int i = 0; i < 5'000 && refused() < 3; ++i) co_await yield_for();
    EXPECT_EQ(refused(), 3);
    EXPECT_EQ(b.swarm->connections_of(a.peer).size(), 1u);  // the circuit only
  };
  run(io, body());
}

// A peer without DCUtR: B's stream is refused, an outbound error.
TEST(Dcutr, RemoteWithoutDcutrIsAnOutboundError) {
  asio::io_context io;
  RelayNode relay(io);
  PunchPeer a(io, nullptr, /*with_dcutr=*/false), b(io);
  Seen seen_b;
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    (void)b.swarm->listen_on(relay.listen_address());
    (void)co_await p2p::testing::next_alternative<relay::ClientEvent, relay::ReservationReqAccepted>(
        *b.swarm, "relay_client");
    b.swarm->spawn(drain(b.swarm.get(), std::ref(seen_b)));
    a.swarm->spawn(drain(a.swarm.get()));
    (void)a.swarm->dial(DialOpts::address(relay.to(b.peer)));
    bool done = co_await wait_events(seen_b, 1);
    EXPECT_TRUE(done);
    if (!done) co_return;
    const auto* failure = std::get_if<Failure>(&seen_b.events.front().result);
    EXPECT_TRUE(failure && failure->kind == Failure::Kind::kOutboundError)
        << seen_b.events.front().to_string();
  };
  run(io, body());
}

Bytes framed(const HolePunch& m) {
  Bytes body = encode(m);
  Bytes out;
  quorbelle::append_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// What A, the side that answers, refuses on a stream over the circuit: each is an
// inbound error, and A dials nobody.
TEST(Dcutr, AnswerRefusesBadExchanges) {
  asio::io_context io;
  RelayNode relay(io);
  PunchPeer a(io);
  PunchPeer b(io, nullptr, /*with_dcutr=*/false);  // speaks DCUtR by hand
  HolePunch connect{HolePunch::Type::kConnect, {*Multiaddr::from_string("/ip4/127.0.0.1/tcp/9")}};
  HolePunch sync{HolePunch::Type::kSync, {}};
  Bytes oversized;
  quorbelle::append_varint(oversized, kMaxMessageSize + 1);
  struct Case {
    const char* what;
    Bytes sent;
    const char* error;
  };
  std::vector<Case> cases = {
      {"SYNC first", framed(sync), "SYNC where CONNECT was due"},
      {"CONNECT twice",
       [&] {
         Bytes two = framed(connect);
         Bytes again = framed(connect);
         two.insert(two.end(), again.begin(), again.end());
         return two;
       }(),
       "CONNECT where SYNC was due"},
      {"a message over the size bound", oversized, "too large"},
      {"not a HolePunch", Bytes{0x02, 0x08, 0x07}, "unknown message type"},
  };
  Seen seen_a;
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    (void)b.swarm->listen_on(relay.listen_address());
    (void)co_await p2p::testing::next_alternative<relay::ClientEvent, relay::ReservationReqAccepted>(
        *b.swarm, "relay_client");
    a.swarm->spawn(drain(a.swarm.get(), std::ref(seen_a)));
    (void)a.swarm->dial(DialOpts::address(relay.to(b.peer)));
    auto circuit = co_await next_swarm_event<ConnectionEstablished>(
        *b.swarm, [&](const ConnectionEstablished& e) { return e.peer == a.peer; });
    b.swarm->spawn(drain(b.swarm.get()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> proposals{kProtocol};
      auto stream = co_await b.swarm->open_stream(circuit.connection_id, std::move(proposals));
      EXPECT_TRUE(stream) << cases[i].what;
      if (!stream) co_return;
      Status sent = co_await stream->stream->write_all(cases[i].sent);
      EXPECT_TRUE(sent) << cases[i].what;
      bool reported = co_await wait_events(seen_a, i + 1);
      EXPECT_TRUE(reported) << cases[i].what;
      if (!reported) co_return;
      const auto& e = seen_a.events[i];
      const auto* failure = std::get_if<Failure>(&e.result);
      EXPECT_TRUE(failure && failure->kind == Failure::Kind::kInboundError)
          << cases[i].what << ": " << e.to_string();
      EXPECT_NE(e.to_string().find(cases[i].error), std::string::npos)
          << cases[i].what << ": " << e.to_string();
    }
    EXPECT_EQ(a.swarm->connections_of(b.peer).size(), 1u);  // the circuit only
  };
  run(io, body());
}

}  // namespace
}  // namespace p2p::dcutr
