// Circuits between real nodes on 127.0.0.1: a relay node with the relay side, and
// peers whose swarms dial TCP and circuit addresses.
#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace p2p::relay
