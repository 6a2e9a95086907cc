#include "p2p/autonat/autonat.h"

#include <memory>

#include <gtest/gtest.h>

#include "p2p/request_response/node_testing.h"

namespace p2p::autonat {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using p2p::testing::connect;
using p2p::testing::next_alternative;
using p2p::testing::TestNode;
using p2p::testing::wait_sleepers;
using quorbelle::io::Task;
using quorbelle::runtime::ManualClock;

// Every test runs on 127.0.0.1, so the global-address rule is off unless a test is
// about it.
Config loopback_config(ManualClock* clock) {
  Config c;
  c.clock = clock;
  c.only_global_ips = false;
  return c;
}

// A node that serves probes and makes none of its own while a test runs.
Config server_config(ManualClock* clock) {
  Config c = loopback_config(clock);
  c.boot_delay = std::chrono::hours(24);
  return c;
}

struct AutonatNode : TestNode {
  AutonatNode(asio::io_context& io, Config config, bool listen = true) : TestNode(io, listen) {
    autonat = std::make_shared<Behaviour>(std::move(config));
    swarm->add_behaviour(autonat);
  }
  std::shared_ptr<Behaviour> autonat;
};

// Sends one raw request to `server` and returns its answer.
Task<Result<DialResponse>> raw_request(TestNode& from, const PeerId& server, Bytes body) {
  std::vector<std::string> proposals{kProtocol};
  auto negotiated = co_await from.swarm->open_stream(server, std::move(proposals));
  if (!negotiated) co_return negotiated.error();
  Status sent = co_await write_message(*negotiated->stream, std::move(body));
  if (!sent) co_return sent.error();
  auto reply = co_await read_message(*negotiated->stream);
  if (!reply) co_return reply.error();
  if (!reply->response) co_return quorbelle::Error(quorbelle::ErrorCode::kInvalidData, "no response");
  co_return std::move(*reply->response);
}

Bytes dial_body(const PeerId& peer, std::vector<std::string> addresses) {
  Dial d;
  d.peer_id = peer.to_bytes();
  for (const auto& a : addresses) d.addresses.push_back(*Multiaddr::from_string(a));
  return encode_dial(d);
}

TEST(Autonat, GlobalAddresses) {
  struct Case {
    std::string_view ip;
    bool global;
  } cases[] = {
      {"8.8.8.8", true},       {"11.77.0.1", true},     {"2606:4700::1", true},  {"::ffff:1.1.1.1", true},
      {"127.0.0.1", false},    {"10.0.0.1", false},     {"100.64.0.1", false},   {"0.0.0.0", false},
      {"0.1.2.3", false},      {"224.0.0.251", false},  {"240.0.0.1", false},    {"255.255.255.255", false},
      {"192.0.0.8", false},    {"192.0.2.1", false},    {"198.18.0.1", false},   {"198.19.255.1", false},
      {"198.20.0.1", true},    {"198.51.100.1", false}, {"203.0.113.5", false},  {"::", false},
      {"::1", false},          {"fe80::1", false},      {"fd00::1", false},      {"ff02::1", false},
      {"2001:db8::1", false},  {"::ffff:192.168.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_global(boost::asio::ip::make_address(std::string(c.ip))), c.global) << c.ip;
}

TEST(Autonat, Displays) {
  auto a = *Multiaddr::from_string("/ip4/1.2.3.4/tcp/5");
  EXPECT_EQ((NatStatus{NatStatus::Kind::kPublic, a}.to_string()), "Public(/ip4/1.2.3.4/tcp/5)");
  EXPECT_EQ(NatStatus{}.to_string(), "Unknown");
  EXPECT_EQ((NatStatus{NatStatus::Kind::kPrivate, {}}.to_string()), "Private");
  OutboundProbe e{OutboundProbe::Kind::kError, 7};
  e.failure = OutboundProbe::Failure::kResponse;
  e.status = ResponseStatus::kDialError;
  e.error = "dial failed";
  EXPECT_EQ(e.to_string(), "Error { probe_id: 7, error: Response(E_DIAL_ERROR: dial failed) }");
  Config defaults;
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.boot_delay, std::chrono::seconds(10));
  EXPECT_EQ(defaults.refresh_interval, std::chrono::seconds(60));
  EXPECT_EQ(defaults.retry_interval, std::chrono::seconds(30));
  EXPECT_EQ(defaults.confidence_max, 3u);
  EXPECT_EQ(defaults.throttle_server_period, std::chrono::seconds(90));
  EXPECT_TRUE(defaults.only_global_ips);
  EXPECT_EQ(defaults.max_peer_addresses, 16u);
  EXPECT_EQ(defaults.throttle_clients_global_max, 30u);
  EXPECT_EQ(defaults.throttle_clients_peer_max, 3u);
  EXPECT_EQ(defaults.max_concurrent_streams, 100u);
}

// Two servers reach the client at its listen address: the first answer makes it
// Public (and an external address), the second adds confidence. Once nothing
// listens any more, the failed dial-backs first use up that confidence, then make
// it Private and take the external address away.
TEST(Autonat, PublicFromTwoServersThenPrivateOnceUnreachable) {
  asio::io_context io;
  ManualClock clock;
  AutonatNode client(io, loopback_config(&clock));
  AutonatNode s1(io, server_config(&clock)), s2(io, server_config(&clock));
  auto body = [&]() -> Task<void> {
    co_await connect(client, s1);
    co_await connect(client, s2);
    co_await wait_sleepers(clock, 3);  // the client's first probe and the servers'
    clock.advance(std::chrono::seconds(10));  // boot delay
    auto changed = co_await next_alternative<Event, StatusChanged>(*client.swarm, "autonat");
    EXPECT_EQ(changed.old_status.kind, NatStatus::Kind::kUnknown);
    EXPECT_EQ(changed.new_status.kind, NatStatus::Kind::kPublic);
    EXPECT_EQ(changed.new_status.address, client.address);
    EXPECT_EQ(client.autonat->confidence(), 0u);
    EXPECT_EQ(client.swarm->external_addresses(), std::vector<Multiaddr>{client.address});

    // The client sleeps again before its event is seen.
    clock.advance(std::chrono::seconds(30));  // retry interval: the other server
    auto second = co_await next_alternative<Event, OutboundProbe>(*client.swarm, "autonat");
    EXPECT_EQ(second.kind, OutboundProbe::Kind::kRequest);
    auto reached = co_await next_alternative<Event, OutboundProbe>(*client.swarm, "autonat");
    EXPECT_EQ(reached.kind, OutboundProbe::Kind::kResponse) << reached.to_string();
    EXPECT_EQ(client.autonat->confidence(), 1u);

    (void)client.swarm->remove_listener(1);
    // At 70 s both servers were asked less than 90 s ago.
    clock.advance(std::chrono::seconds(30));
    auto none = co_await next_alternative<Event, OutboundProbe>(*client.swarm, "autonat");
    EXPECT_EQ(none.kind, OutboundProbe::Kind::kError);
    EXPECT_EQ(none.failure, OutboundProbe::Failure::kNoServer);

    for (int round = 0; round < 2; ++round) {
      clock.advance(std::chrono::seconds(30));
      OutboundProbe p;
      do {
        p = co_await next_alternative<Event, OutboundProbe>(*client.swarm, "autonat");
      } while (p.kind == OutboundProbe::Kind::kRequest);
      EXPECT_EQ(p.kind, OutboundProbe::Kind::kError) << p.to_string();
      EXPECT_EQ(p.failure, OutboundProbe::Failure::kResponse);
      EXPECT_EQ(p.status, ResponseStatus::kDialError);
      if (round == 0) {
        EXPECT_EQ(client.autonat->nat_status().kind, NatStatus::Kind::kPublic);
        EXPECT_EQ(client.autonat->confidence(), 0u);
      }
    }
    auto flipped = co_await next_alternative<Event, StatusChanged>(*client.swarm, "autonat");
    EXPECT_EQ(flipped.old_status.kind, NatStatus::Kind::kPublic);
    EXPECT_EQ(flipped.new_status.kind, NatStatus::Kind::kPrivate);
    EXPECT_TRUE(client.swarm->external_addresses().empty());
  };
  run(io, body());
}

// The server's side of a probe: the request with the addresses it dials, then the
// address reached.
TEST(Autonat, ServerReportsRequestAndReachedAddress) {
  asio::io_context io;
  ManualClock clock;
  AutonatNode client(io, loopback_config(&clock));
  AutonatNode server(io, server_config(&clock));
  auto body = [&]() -> Task<void> {
    co_await connect(client, server);
    client.autonat->probe_now();
    auto request = co_await next_alternative<Event, InboundProbe>(*server.swarm, "autonat");
    EXPECT_EQ(request.kind, InboundProbe::Kind::kRequest);
    EXPECT_EQ(request.peer, client.peer);
    EXPECT_EQ(request.addresses, std::vector<Multiaddr>{client.address});
    auto reached = co_await next_alternative<Event, InboundProbe>(*server.swarm, "autonat");
    EXPECT_EQ(reached.kind, InboundProbe::Kind::kResponse) << reached.to_string();
    EXPECT_EQ(reached.probe_id, request.probe_id);
    EXPECT_EQ(reached.address, client.address);
  };
  run(io, body());
}

// A client with nothing listening, only a candidate where no one answers, is told
// E_DIAL_ERROR and becomes Private at once.
TEST(Autonat, UnreachableCandidateMakesPrivate) {
  asio::io_context io;
  ManualClock clock;
  AutonatNode client(io, loopback_config(&clock), /*listen=*/false);
  AutonatNode server(io, server_config(&clock));
  // A port that was just free: nothing listens there.
  Multiaddr closed;
  {
    TestNode gone(io);
    closed = gone.address;
  }
  auto body = [&]() -> Task<void> {
    co_await connect(client, server);
    client.autonat->add_candidate(closed);
    client.autonat->probe_now();
    auto changed = co_await next_alternative<Event, StatusChanged>(*client.swarm, "autonat");
    EXPECT_EQ(changed.new_status.kind, NatStatus::Kind::kPrivate);
    for (;;) {
      auto e = co_await next_alternative<Event, InboundProbe>(*server.swarm, "autonat");
      if (e.kind == InboundProbe::Kind::kRequest) continue;
      EXPECT_EQ(e.kind, InboundProbe::Kind::kError);
      EXPECT_EQ(e.status, ResponseStatus::kDialError);
      break;
    }
  };
  run(io, body());
}

// What a server refuses without dialling anyone.
TEST(Autonat, ServerRefusals) {
  asio::io_context io;
  ManualClock clock;
  AutonatNode server(io, server_config(&clock));
  Config global = server_config(&clock);
  global.only_global_ips = true;
  AutonatNode strict(io, global);
  TestNode client(io);
  std::string own = client.address.to_string();
  struct Case {
    const char* what;
    Bytes body;
    ResponseStatus status;
  } cases[] = {
      {"an address at another IP", dial_body(client.peer, {"/ip4/10.1.2.3/tcp/4001"}), ResponseStatus::kDialRefused},
      {"a relayed address", dial_body(client.peer, {own + "/p2p/" + server.peer.to_string() + "/p2p-circuit"}),
       ResponseStatus::kDialRefused},
      {"no address", dial_body(client.peer, {}), ResponseStatus::kDialRefused},
      {"another peer's id", dial_body(PeerId::random(), {own}), ResponseStatus::kBadRequest},
      {"a body that is not a message", Bytes{0x0a, 0xff}, ResponseStatus::kBadRequest},
      {"a DialResponse", encode_response(DialResponse{}), ResponseStatus::kBadRequest},
  };
  auto body = [&]() -> Task<void> {
    co_await connect(client, server);
    for (auto& c : cases) {
      auto answer = co_await raw_request(client, server.peer, c.body);
      EXPECT_TRUE(answer) << c.what << ": " << answer.error().to_string();
      if (!answer) co_return;
      EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->status_text;
      EXPECT_FALSE(answer->address) << c.what;
      // None of them made the server dial.
      EXPECT_EQ(server.swarm->connections_of(client.peer).size(), 1u) << c.what;
      clock.advance(std::chrono::seconds(1));  // out of the rate limit's window
    }
    // A server that serves global addresses only refuses a loopback client.
    co_await connect(client, strict);
    Bytes own_only = dial_body(client.peer, {own});
    auto refused = co_await raw_request(client, strict.peer, std::move(own_only));
    EXPECT_TRUE(refused);
    if (refused) {
      EXPECT_EQ(refused->status, ResponseStatus::kDialRefused) << refused->status_text;
    }
  };
  run(io, body());
}

// Three requests of one peer in a second are served, the fourth refused; a second
// later the peer is served again.
TEST(Autonat, ServerRateLimitPerPeer) {
  asio::io_context io;
  ManualClock clock;
  AutonatNode server(io, server_config(&clock));
  TestNode client(io);
  auto body = [&]() -> Task<void> {
    co_await connect(client, server);
    auto request = dial_body(client.peer, {client.address.to_string()});
    for (int i = 0; i < 4; ++i) {
      auto answer = co_await raw_request(client, server.peer, request);
      EXPECT_TRUE(answer);
      if (!answer) co_return;
      EXPECT_EQ(answer->status, i < 3 ? ResponseStatus::kOk : ResponseStatus::kDialRefused) << i;
    }
    clock.advance(std::chrono::seconds(1));
    auto again = co_await raw_request(client, server.peer, request);
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_EQ(again->status, ResponseStatus::kOk) << again->status_text;
    EXPECT_EQ(again->address, client.address);
  };
  run(io, body());
}

// A connected peer without AutoNAT ends the probe as a failed request and leaves
// the status alone; with no connection at all there is no server.
TEST(Autonat, ProbeWithoutServer) {
  asio::io_context io;
  ManualClock clock;
  AutonatNode client(io, loopback_config(&clock));
  TestNode plain(io);
  auto body = [&]() -> Task<void> {
    client.autonat->probe_now();
    auto none = co_await next_alternative<Event, OutboundProbe>(*client.swarm, "autonat");
    EXPECT_EQ(none.failure, OutboundProbe::Failure::kNoServer);
    co_await connect(client, plain);
    client.autonat->probe_now();
    auto sent = co_await next_alternative<Event, OutboundProbe>(*client.swarm, "autonat");
    EXPECT_EQ(sent.kind, OutboundProbe::Kind::kRequest);
    auto failed = co_await next_alternative<Event, OutboundProbe>(*client.swarm, "autonat");
    EXPECT_EQ(failed.kind, OutboundProbe::Kind::kError);
    EXPECT_EQ(failed.failure, OutboundProbe::Failure::kOutboundRequest) << failed.to_string();
    EXPECT_EQ(client.autonat->nat_status().kind, NatStatus::Kind::kUnknown);
  };
  run(io, body());
}

}  // namespace
}  // namespace p2p::autonat
