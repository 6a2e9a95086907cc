// Circuits between real nodes on 127.0.0.1: a relay node with the relay side, and
// peers whose swarms dial TCP and circuit addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/io/stream_end.h"
#include "p2p/relay/relay_testing.h"

namespace p2p::relay {
namespace {

namespace asio = boost::asio;
using p2p::relay::testing::CircuitPeer;
using p2p::relay::testing::drain;
using p2p::relay::testing::kEcho;
using p2p::relay::testing::RelayNode;
using p2p::tcp::testing::run;
using p2p::testing::next_alternative;
using p2p::testing::next_swarm_event;
using quorbelle::io::Task;

TEST(RelayCircuit, ParsesCircuitAddresses) {
  auto relay = PeerId::random(), target = PeerId::random();
  auto a = *Multiaddr::from_string("/ip4/1.2.3.4/tcp/5/p2p/" + relay.to_string() + "/p2p-circuit/p2p/" +
                                   target.to_string());
  auto parsed = parse_circuit_address(a);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->relay, relay);
  EXPECT_EQ(parsed->destination, target);
  EXPECT_EQ(parsed->relay_address.to_string(), "/ip4/1.2.3.4/tcp/5/p2p/" + relay.to_string());
  const std::vector<std::string> refused{"/ip4/1.2.3.4/tcp/5", "/ip4/1.2.3.4/tcp/5/p2p-circuit",
                                         "/p2p-circuit/p2p/" + target.to_string(),
                                         "/p2p/" + relay.to_string() + "/p2p-circuit/ip4/1.2.3.4"};
  for (const auto& bad : refused) {
    auto r = parse_circuit_address(*Multiaddr::from_string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), quorbelle::ErrorCode::kUnsupported) << bad;
  }
}

// A reserves a slot on R; B reaches A through R; a stream over the circuit echoes.
TEST(RelayCircuit, ReserveConnectAndCarryAStream) {
  asio::io_context io;
  RelayNode relay(io);
  CircuitPeer a(io), b(io);
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    auto listening = a.swarm->listen_on(relay.listen_address());
    EXPECT_TRUE(listening) << listening.error().to_string();
    auto accepted = co_await next_alternative<ClientEvent, ReservationReqAccepted>(*a.swarm, "relay_client");
    EXPECT_EQ(accepted.relay_peer_id, relay.peer);
    EXPECT_FALSE(accepted.renewal);
    EXPECT_EQ(accepted.limit.duration, 120u);
    EXPECT_EQ(accepted.limit.data, 128u * 1024);
    EXPECT_EQ(a.swarm->listen_addresses(), std::vector<Multiaddr>{relay.listen_address()});
    EXPECT_EQ(relay.server->reservations(), 1u);

    auto dialled = b.swarm->dial(DialOpts::address(relay.to(a.peer)));
    EXPECT_TRUE(dialled);
    auto outbound =
        co_await next_alternative<ClientEvent, OutboundCircuitEstablished>(*b.swarm, "relay_client");
    EXPECT_EQ(outbound.relay_peer_id, relay.peer);
    auto established = co_await next_swarm_event<ConnectionEstablished>(
        *b.swarm, [&](const ConnectionEstablished& e) { return e.peer == a.peer; });
    EXPECT_EQ(established.endpoint.address, relay.to(a.peer));

    auto inbound =
        co_await next_alternative<ClientEvent, InboundCircuitEstablished>(*a.swarm, "relay_client");
    EXPECT_EQ(inbound.src_peer_id, b.peer);
    auto theirs = co_await next_swarm_event<ConnectionEstablished>(
        *a.swarm, [&](const ConnectionEstablished& e) { return e.peer == b.peer; });
    EXPECT_TRUE(theirs.endpoint.local_addr.has(proto::kP2pCircuit));
    EXPECT_EQ(relay.server->circuits(), 1u);

    std::vector<std::string> echo{kEcho};
    auto stream = co_await b.swarm->open_stream(established.connection_id, std::move(echo));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    auto data = std::make_shared<const Bytes>(100'000, 0x5a);
    auto back = co_await send_and_collect(
        std::shared_ptr<quorbelle::io::AsyncStream>(std::move(stream->stream)), data, 200'000);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(*back, *data);
    }
  };
  run(io, body());
}

// The relay drops the reservation with the connection it was made on: the client
// reserves again at once, without waiting for the renewal time.
TEST(RelayCircuit, ReservesAgainWhenTheRelayConnectionIsLost) {
  asio::io_context io;
  RelayNode relay(io);
  CircuitPeer a(io);
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    (void)a.swarm->listen_on(relay.listen_address());
    auto first = co_await next_alternative<ClientEvent, ReservationReqAccepted>(*a.swarm, "relay_client");
    EXPECT_FALSE(first.renewal);
    EXPECT_TRUE(relay.swarm->disconnect_peer_id(a.peer));
    auto again = co_await next_alternative<ClientEvent, ReservationReqAccepted>(*a.swarm, "relay_client");
    EXPECT_TRUE(again.renewal);
    EXPECT_EQ(relay.server->reservations(), 1u);
    EXPECT_EQ(a.swarm->listen_addresses(), std::vector<Multiaddr>{relay.listen_address()});
  };
  run(io, body());
}

// A reservation keeps its connection to the relay open, at both ends, however
// long it is quiet; a peer connected to the relay without one is let go after the
// idle timeout.
TEST(RelayCircuit, AReservationKeepsItsConnectionToTheRelayOpen) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  SwarmConfig on_clock;
  on_clock.clock = &clock;
  ServerConfig server;
  server.clock = &clock;
  ClientConfig client;
  client.clock = &clock;
  RelayNode relay(io, server, on_clock);
  CircuitPeer a(io, client, nullptr, on_clock), b(io, client, nullptr, on_clock);
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    (void)a.swarm->listen_on(relay.listen_address());
    (void)co_await next_alternative<ClientEvent, ReservationReqAccepted>(*a.swarm, "relay_client");
    a.swarm->spawn(drain(a.swarm.get()));
    b.swarm->spawn(drain(b.swarm.get()));
    (void)b.swarm->dial(DialOpts::address(relay.dial_address()));
    while (!relay.swarm->is_connected(b.peer)) co_await p2p::testing::yield_for();
    const auto kept = a.swarm->connections_of(relay.peer);
    for (int step = 0; step < 44; ++step) {
      clock.advance(std::chrono::seconds(30));
      co_await p2p::testing::yield_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 2000 && relay.swarm->is_connected(b.peer); ++i) co_await p2p::testing::yield_for();
    EXPECT_FALSE(relay.swarm->is_connected(b.peer)) << "the peer without a reservation is still connected";
    EXPECT_EQ(a.swarm->connections_of(relay.peer), kept);
    EXPECT_EQ(relay.server->reservations(), 1u);
  };
  run(io, body());
}

// Sets up A's reservation on the relay and B's circuit to A; returns B's
// connection to A.
Task<std::optional<ConnectionId>> circuit(RelayNode& relay, CircuitPeer& a, CircuitPeer& b) {
  (void)a.swarm->listen_on(relay.listen_address());
  (void)co_await next_alternative<ClientEvent, ReservationReqAccepted>(*a.swarm, "relay_client");
  a.swarm->spawn(drain(a.swarm.get()));
  auto dialled = b.swarm->dial(DialOpts::address(relay.to(a.peer)));
  if (!dialled) co_return std::nullopt;
  auto established = co_await next_swarm_event<ConnectionEstablished>(
      *b.swarm, [&](const ConnectionEstablished& e) { return e.peer == a.peer; });
  co_return established.connection_id;
}

// The relay ends a circuit once it has carried its data limit one way: an echo of
// more than that through it comes back short, or not at all.
TEST(RelayCircuit, DataLimitEndsTheCircuit) {
  asio::io_context io;
  ServerConfig small;
  small.max_circuit_bytes = 4096;
  RelayNode relay(io, small);
  CircuitPeer a(io), b(io);
  int closed = 0;
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get(), [&](const SwarmEvent& e) {
      const auto* be = std::get_if<BehaviourEvent>(&e);
      const auto* se = be ? std::any_cast<ServerEvent>(&be->event) : nullptr;
      if (se && std::holds_alternative<CircuitClosed>(*se)) ++closed;
    }));
    auto id = co_await circuit(relay, a, b);
    EXPECT_TRUE(id);
    if (!id) co_return;
    std::vector<std::string> echo{kEcho};
    auto stream = co_await b.swarm->open_stream(*id, std::move(echo));
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) co_return;
    auto data = std::make_shared<const Bytes>(20'000, 0x33);
    auto back = co_await send_and_collect(
        std::shared_ptr<quorbelle::io::AsyncStream>(std::move(stream->stream)), data, 40'000);
    EXPECT_TRUE(!back || back->size() < 4096) << back->size();
    for (int i = 0; i < 5'000 && closed == 0; ++i) co_await p2p::testing::yield_for();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(relay.server->circuits(), 0u);
  };
  run(io, body());
}

// The relay ends a circuit at its duration limit, however quiet it is.
TEST(RelayCircuit, DurationLimitEndsTheCircuit) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  ServerConfig brief;
  brief.max_circuit_duration = std::chrono::seconds(60);
  brief.clock = &clock;
  RelayNode relay(io, brief);
  CircuitPeer a(io), b(io);
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    auto id = co_await circuit(relay, a, b);
    EXPECT_TRUE(id);
    if (!id) co_return;
    EXPECT_EQ(relay.server->circuits(), 1u);
    co_await p2p::testing::wait_sleepers(clock, 1);
    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(relay.server->circuits(), 1u);
    clock.advance(std::chrono::seconds(1));
    auto gone = co_await next_swarm_event<ConnectionClosed>(
        *b.swarm, [&](const ConnectionClosed& e) { return e.connection_id == *id; });
    EXPECT_EQ(gone.peer, a.peer);
    EXPECT_EQ(relay.server->circuits(), 0u);
  };
  run(io, body());
}

// Without a reservation of the destination the relay refuses, and the dial fails.
TEST(RelayCircuit, NoReservationFailsTheDial) {
  asio::io_context io;
  RelayNode relay(io);
  CircuitPeer a(io), b(io);
  auto test = [&]() -> Task<void> {
    (void)a.swarm->dial(DialOpts::address(relay.dial_address()));  // connected, but no reservation
    (void)co_await next_swarm_event<ConnectionEstablished>(*a.swarm);
    auto dialled = b.swarm->dial(DialOpts::address(relay.to(a.peer)));
    EXPECT_TRUE(dialled);
    auto failed = co_await next_swarm_event<OutgoingConnectionError>(
        *b.swarm, [&](const OutgoingConnectionError& e) { return e.peer == a.peer; });
    EXPECT_NE(failed.error.to_string().find("NO_RESERVATION"), std::string::npos) << failed.error.to_string();
    auto denied = co_await next_alternative<ServerEvent, CircuitDenied>(*relay.swarm, "relay_server");
    EXPECT_EQ(denied.status, Status::kNoReservation);
    EXPECT_EQ(denied.src_peer_id, b.peer);
  };
  run(io, test());
}

// A relay at its reservation limit refuses: one listener error, no listen address.
TEST(RelayCircuit, RefusedReservationLeavesNoAddress) {
  asio::io_context io;
  ServerConfig full;
  full.max_reservations = 0;
  RelayNode relay(io, full);
  CircuitPeer a(io);
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    auto listening = a.swarm->listen_on(relay.listen_address());
    EXPECT_TRUE(listening);
    auto error = co_await next_swarm_event<ListenerError>(*a.swarm);
    EXPECT_NE(error.error.to_string().find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos)
        << error.error.to_string();
    EXPECT_TRUE(a.swarm->listen_addresses().empty());
  };
  run(io, body());
}

// Beyond the in-flight bound a request is dropped (with the warning) and fails.
TEST(RelayCircuit, InFlightBound) {
  asio::io_context io;
  RelayNode relay(io);
  ClientConfig none;
  none.max_in_flight = 0;
  CircuitPeer b(io, none);
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    auto dialled = b.swarm->dial(DialOpts::address(relay.to(PeerId::random())));
    EXPECT_TRUE(dialled);
    auto failed = co_await next_swarm_event<OutgoingConnectionError>(
        *b.swarm,
        [](const OutgoingConnectionError& e) { return e.error.kind == DialError::Kind::kTransport; });
    EXPECT_NE(failed.error.to_string().find("in flight"), std::string::npos) << failed.error.to_string();
  };
  run(io, body());
}

TEST(RelayCircuit, RenewalDelayStaysBetweenASecondAndADay) {
  constexpr std::int64_t now = 1'765'843'200;
  const std::uint64_t soon = now;
  struct Case {
    const char* what;
    std::uint64_t expire;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {"an hour's lease, renewed with a quarter left", soon + 3600, 2700},
      {"a lease of a few seconds", soon + 3, 3},
      {"a lease of a second", soon + 1, 1},
      {"already expired", soon - 10, 1},
      {"expiring now", soon, 1},
      {"the epoch", 0, 1},
      {"two days", soon + 2 * 86'400, 86'400},
      // Far futures that, as seconds in a timer's nanoseconds, would wrap around.
      {"in the year 2603", 20'000'000'000ULL, 86'400},
      {"2^62", std::uint64_t{1} << 62, 86'400},
      {"past the signed range", std::numeric_limits<std::uint64_t>::max(), 86'400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reservation_renewal_delay(c.expire, now).count(), c.seconds) << c.what;
  }
  EXPECT_EQ(reservation_renewal_delay(100, -5).count(), 75) << "a clock before the epoch";
}

// A relay that accepts every reservation and connect with what a broken or
// hostile relay may put in its answers: addresses the dial filter keeps us from
// (a private network, the loopback at another port, IPv6, a name, no address at
// all, another peer's, a circuit), a lease that runs for ever and zero limits.
class BogusRelay final : public p2p::Behaviour, public std::enable_shared_from_this<BogusRelay> {
 public:
  static std::vector<Multiaddr> bogus_addresses(const PeerId& other) {
    std::vector<Multiaddr> out;
    for (const char* text : {"/ip4/10.1.2.3/tcp/4001", "/ip4/127.0.0.1/tcp/1", "/ip6/::1/tcp/4001",
                             "/dns4/relay.invalid/tcp/4001", "/ip4/0.0.0.0/tcp/4001", "/ip4/127.0.0.1/tcp/2/p2p-circuit"}) {
      out.push_back(*Multiaddr::from_string(text));
    }
    out.push_back(*Multiaddr::from_string("/ip4/192.168.77.1/tcp/4001")->with_p2p(other));
    return out;
  }

  std::string_view name() const override { return "bogus_relay"; }
  std::vector<std::string> protocols() const override { return {kHopProtocol}; }
  void on_inbound_stream(InboundStream in) override {
    if (auto swarm = this->swarm()) swarm->spawn(serve(shared_from_this(), std::move(in)));
  }

  std::size_t reservations = 0;
  std::size_t connects = 0;

 private:
  static Task<void> serve(std::shared_ptr<BogusRelay> self, InboundStream in) {
    auto request = co_await read_hop(*in.stream);
    if (!request) co_return;
    HopMessage answer;
    answer.type = HopMessage::Type::kStatus;
    answer.status = Status::kOk;
    answer.limit = Limit{0, 0};
    auto addresses = bogus_addresses(PeerId::random());
    if (request->type == HopMessage::Type::kReserve) {
      ++self->reservations;
      answer.reservation = Reservation{std::uint64_t{1} << 62, addresses, std::nullopt};
    } else {
      ++self->connects;
      answer.limit = Limit{0, std::numeric_limits<std::uint64_t>::max()};
      answer.peer = Peer{PeerId::random(), addresses};
    }
    quorbelle::Status sent = co_await write_message(*in.stream, encode(answer));
    // The answer is read before the stream goes; a circuit ends there, nothing
    // is relayed.
    if (sent) co_await quorbelle::io::finish(*in.stream, quorbelle::runtime::system_clock(), std::chrono::seconds(5));
  }
};

// Whatever a relay answers, the client dials only what it chose to dial itself:
// its filter is asked about the relay's own address and the circuit, the
// addresses of the answer are only announced (without the other peer's and the
// circuit), the limits are reported as given, and a lease for ever is renewed
// once a day, not again and again.
TEST(RelayCircuit, ABogusRelayCannotMakeUsDialOutsideTheFilter) {
  asio::io_context io;
  p2p::testing::TestNode relay(io);
  auto bogus = std::make_shared<BogusRelay>();
  relay.swarm->add_behaviour(bogus);
  std::vector<std::string> asked;
  auto record = [&](const Multiaddr& address) {
    asked.push_back(address.to_string());
    return true;
  };
  CircuitPeer a(io, {}, record), b(io, {}, record);
  auto listen = relay.dial_address();
  listen.push(Component::bare(proto::kP2pCircuit));
  auto body = [&]() -> Task<void> {
    relay.swarm->spawn(drain(relay.swarm.get()));
    EXPECT_TRUE(a.swarm->listen_on(listen));
    auto accepted = co_await next_alternative<ClientEvent, ReservationReqAccepted>(*a.swarm, "relay_client");
    EXPECT_EQ(accepted.limit, (Limit{0, 0}));
    auto announced = a.swarm->listen_addresses();
    for (const char* kept : {"/ip4/10.1.2.3/tcp/4001", "/ip6/::1/tcp/4001", "/dns4/relay.invalid/tcp/4001"}) {
      auto through = *Multiaddr::from_string(kept)->with_p2p(relay.peer);
      through.push(Component::bare(proto::kP2pCircuit));
      EXPECT_NE(std::find(announced.begin(), announced.end(), through), announced.end()) << kept;
    }
    for (const auto& address : announced) {
      auto parsed = parse_circuit_address(address);
      EXPECT_TRUE(parsed && parsed->relay == relay.peer && !parsed->destination) << address.to_string();
      EXPECT_EQ(address.to_string().find("192.168.77.1"), std::string::npos) << address.to_string();
      EXPECT_EQ(address.to_string().find("/tcp/2/"), std::string::npos) << address.to_string();
    }
    a.swarm->spawn(drain(a.swarm.get()));

    auto to = listen;
    to.push(Component::p2p(a.peer));
    EXPECT_TRUE(b.swarm->dial(DialOpts::address(to)));
    auto outbound = co_await next_alternative<ClientEvent, OutboundCircuitEstablished>(*b.swarm, "relay_client");
    EXPECT_EQ(outbound.limit, (Limit{0, std::numeric_limits<std::uint64_t>::max()}));
    // The circuit the relay ended fails its upgrade.
    (void)co_await next_swarm_event<OutgoingConnectionError>(*b.swarm);
  };
  run(io, body());
  EXPECT_EQ(bogus->connects, 1u);
  EXPECT_EQ(bogus->reservations, 1u) << "the lease for ever made the client reserve again at once";
  // The filter stands before TCP, which is asked first about the circuit too.
  auto circuit_to_a = listen;
  circuit_to_a.push(Component::p2p(a.peer));
  const std::set<std::string> ours = {relay.dial_address().to_string(), circuit_to_a.to_string()};
  EXPECT_FALSE(asked.empty());
  for (const auto& address : asked) EXPECT_TRUE(ours.count(address)) << address;
}

}  // namespace
}  // namespace p2p::relay
