#include "p2p/swarm/swarm.h"

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "p2p/swarm/echo_behaviour.h"
#include "p2p/swarm/plain_upgrader_testing.h"
#include "p2p/swarm/swarm_testing.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_transport.h"

namespace p2p {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using quorbelle::io::Task;

struct Node {
  Node(asio::io_context& io, SwarmConfig config = {}) : io_context(io), peer(PeerId::random()) {
    swarm = Swarm::create(io.get_executor(), peer, std::make_unique<tcp::TcpTransport>(io.get_executor()),
                          std::make_shared<testing::PlainUpgrader>(peer), config);
    echo = std::make_shared<EchoBehaviour>(std::vector<std::string>{"/x/echo/1"});
    swarm->add_behaviour(echo);
    auto id = swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(id);
    address = swarm->listen_addresses().at(0);
  }
  ~Node() { testing::drop_swarm(io_context, swarm); }
  Multiaddr dial_address() const { return *address.with_p2p(peer); }

  asio::io_context& io_context;
  PeerId peer;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<EchoBehaviour> echo;
  Multiaddr address;
};

// The next event of type E (others are skipped), optionally one that matches.
template <class E>
Task<E> next_of(Swarm& swarm, std::function<bool(const E&)> match = nullptr) {
  for (;;) {
    auto event = co_await swarm.next_event();
    if (auto* e = std::get_if<E>(&event); e && (!match || match(*e))) co_return std::move(*e);
  }
}

Task<Result<Bytes>> echo_once(Swarm& swarm, const PeerId& peer, Bytes data) {
  auto payload = std::make_shared<const Bytes>(std::move(data));
  std::vector<std::string> protocols{std::string("/x/echo/1")};
  auto negotiated = co_await swarm.open_stream(peer, std::move(protocols));
  if (!negotiated) co_return negotiated.error();
  co_return co_await send_and_collect(std::move(negotiated->stream), payload, payload->size() + 1);
}

TEST(Swarm, DialEstablishesOnBothSidesAndEchoes) {
  asio::io_context io;
  Node a(io), b(io);
  auto body = [&]() -> Task<void> {
    auto listen = co_await next_of<NewListenAddr>(*a.swarm);
    EXPECT_EQ(listen.address, a.address);
    auto id = a.swarm->dial(DialOpts::address(b.dial_address()));
    EXPECT_TRUE(id);
    auto dialing = co_await next_of<Dialing>(*a.swarm);
    EXPECT_EQ(dialing.peer, b.peer);
    auto out = co_await next_of<ConnectionEstablished>(*a.swarm);
    auto in = co_await next_of<ConnectionEstablished>(*b.swarm);
    EXPECT_EQ(out.peer, b.peer);
    EXPECT_EQ(out.connection_id, *id);
    EXPECT_TRUE(out.endpoint.is_dialer());
    EXPECT_EQ(out.endpoint.address, b.dial_address());
    EXPECT_EQ(out.num_established, 1u);
    EXPECT_EQ(in.peer, a.peer);
    EXPECT_FALSE(in.endpoint.is_dialer());
    EXPECT_EQ(in.endpoint.local_addr, b.address);
    EXPECT_TRUE(a.swarm->is_connected(b.peer));
    Bytes payload(300000, 0x5A);
    auto echoed = co_await echo_once(*a.swarm, b.peer, payload);
    EXPECT_TRUE(echoed);
    if (echoed) {
      EXPECT_EQ(*echoed, payload);
    }
    EXPECT_EQ(b.echo->streams_served(), 1u);

    // A second connection counts as such; closing ours is reported without cause
    // here and with one on the other side.
    auto second = a.swarm->dial(DialOpts::address(b.dial_address()));
    EXPECT_TRUE(second);
    auto again = co_await next_of<ConnectionEstablished>(*a.swarm);
    EXPECT_EQ(again.num_established, 2u);
    EXPECT_TRUE(a.swarm->close_connection(*second));
    auto closed = co_await next_of<ConnectionClosed>(*a.swarm);
    EXPECT_EQ(closed.connection_id, *second);
    EXPECT_EQ(closed.num_established, 1u);
    EXPECT_FALSE(closed.cause);
    auto remote_closed = co_await next_of<ConnectionClosed>(*b.swarm);
    EXPECT_TRUE(remote_closed.cause);
    EXPECT_EQ(optional_text(closed.cause), "None");

    EXPECT_TRUE(a.swarm->disconnect_peer_id(b.peer));
    auto last = co_await next_of<ConnectionClosed>(*a.swarm);
    EXPECT_EQ(last.num_established, 0u);
    EXPECT_FALSE(a.swarm->is_connected(b.peer));
    EXPECT_FALSE(a.swarm->disconnect_peer_id(b.peer));
  };
  run(io, body());
}

TEST(Swarm, HundredConcurrentStreamsEachWay) {
  asio::io_context io;
  Node a(io), b(io);
  auto body = [&]() -> Task<int> {
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    (void)co_await next_of<ConnectionEstablished>(*a.swarm);
    (void)co_await next_of<ConnectionEstablished>(*b.swarm);
    int ok = 0, done = 0;
    quorbelle::runtime::Notify finished;
    auto one = [](std::shared_ptr<Swarm> sw, PeerId peer, int i, int& oks, int& dones,
                  quorbelle::runtime::Notify& all_done) -> Task<void> {
      Bytes payload(5000 + i * 31, static_cast<std::uint8_t>(i));
      auto got = co_await echo_once(*sw, peer, payload);
      if (got && *got == payload) ++oks;
      if (++dones == 200) all_done.notify_one();
    };
    for (int i = 0; i < 200; ++i) {
      Node& from = i % 2 ? a : b;
      Node& to = i % 2 ? b : a;
      from.swarm->spawn(one(from.swarm, to.peer, i, ok, done, finished));
    }
    (void)co_await finished.notified();
    co_return ok;
  };
  EXPECT_EQ(run(io, body()), 200);
  EXPECT_EQ(a.echo->streams_served() + b.echo->streams_served(), 200u);
}

TEST(Swarm, LivesOnAStrandOfItsOwnOrTheOneGiven) {
  asio::io_context io;
  Node a(io);
  EXPECT_TRUE(a.swarm->get_executor().target<asio::strand<asio::any_io_executor>>() != nullptr);
  asio::any_io_executor strand = asio::make_strand(io);
  auto b = Swarm::create(strand, PeerId::random(), std::make_unique<tcp::TcpTransport>(strand),
                         std::make_shared<testing::PlainUpgrader>(PeerId::random()));
  EXPECT_TRUE(b->get_executor() == strand);
}

TEST(Swarm, StreamsOpenOnTheConnectionAsked) {
  asio::io_context io;
  Node a(io), b(io);
  auto body = [&]() -> Task<void> {
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    auto first = co_await next_of<ConnectionEstablished>(*a.swarm);
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    auto second = co_await next_of<ConnectionEstablished>(*a.swarm);
    EXPECT_EQ(a.swarm->peer_of(first.connection_id), b.peer);
    std::vector<std::string> protocols{"/x/echo/1", "/x/other/1"};
    auto negotiated = co_await a.swarm->open_stream(first.connection_id, protocols);
    EXPECT_TRUE(negotiated);
    if (negotiated) {
      EXPECT_EQ(negotiated->protocol, "/x/echo/1");
    }
    auto none = co_await a.swarm->open_stream(ConnectionId{999999}, protocols);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
    }
    EXPECT_TRUE(a.swarm->close_connection(second.connection_id));
    auto closing = co_await a.swarm->open_stream(second.connection_id, protocols);
    EXPECT_FALSE(closing);
    if (!closing) {
      EXPECT_EQ(closing.error().code(), ErrorCode::kClosed);
    }
    std::vector<std::string> unknown{"/x/nobody/1", "/x/nobody/2"};
    auto refused = co_await a.swarm->open_stream(first.connection_id, unknown);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().code(), ErrorCode::kUnsupported);
    }
  };
  run(io, body());
}

TEST(Swarm, ImmediateDialErrors) {
  asio::io_context io;
  Node a(io), b(io);
  auto local = a.swarm->dial(DialOpts::peer_id(a.peer));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind, DialError::Kind::kLocalPeerId);
  auto none = a.swarm->dial(DialOpts::peer_id(b.peer));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, DialError::Kind::kNoAddresses);
  EXPECT_EQ(none.error().to_string(), "Dial error: no addresses for peer.");

  auto body = [&]() -> Task<void> {
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    (void)co_await next_of<ConnectionEstablished>(*a.swarm);
    DialOpts opts = DialOpts::peer_id(b.peer);
    opts.addresses = {b.dial_address()};
    auto refused = a.swarm->dial(opts);  // condition: disconnected
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind, DialError::Kind::kDialConditionFalse);
    }
  };
  run(io, body());
}

TEST(Swarm, AsynchronousDialErrorsCarryTheirKind) {
  asio::io_context io;
  Node a(io), b(io);
  auto body = [&]() -> Task<void> {
    // b's address under another peer id: authenticated as b, so a wrong peer id.
    PeerId other = PeerId::random();
    auto wrong = a.swarm->dial(DialOpts::address(*b.address.with_p2p(other)));
    EXPECT_TRUE(wrong);
    auto e1 = co_await next_of<OutgoingConnectionError>(*a.swarm);
    EXPECT_EQ(e1.error.kind, DialError::Kind::kWrongPeerId);
    EXPECT_EQ(e1.error.obtained, b.peer);
    EXPECT_EQ(e1.peer, other);

    // A closed port, and an address TCP cannot dial, in one dial.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto port = probe.local_endpoint().port();
    probe.close();
    DialOpts opts = DialOpts::peer_id(b.peer);
    opts.addresses = {Multiaddr::from_tcp(asio::ip::make_address_v4("127.0.0.1"), port),
                      *Multiaddr::from_string("/ip4/127.0.0.1/udp/5/quic-v1")};
    EXPECT_TRUE(a.swarm->dial(opts));
    auto e2 = co_await next_of<OutgoingConnectionError>(*a.swarm);
    EXPECT_EQ(e2.error.kind, DialError::Kind::kTransport);
    EXPECT_EQ(e2.error.transport_errors.size(), 2u);
    auto text = e2.error.to_string();
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
    EXPECT_NE(text.find("multiaddr not supported"), std::string::npos) << text;
  };
  run(io, body());
}

// Raw TCP clients that misbehave before the upgrade completes.
TEST(Swarm, GarbageAndStalledHandshakesAreCutOffAndOthersStillServed) {
  asio::io_context io;
  SwarmConfig config;
  config.upgrade_timeout = std::chrono::milliseconds(300);
  Node a(io, config), b(io);
  auto body = [&]() -> Task<void> {
    auto endpoint = *tcp::tcp_endpoint(a.address);
    asio::ip::tcp::socket garbage(io), stalled(io);
    garbage.connect(endpoint);
    stalled.connect(endpoint);
    // A peer id length byte promising more than ever comes, then the end.
    std::uint8_t junk[] = {200, 1, 2, 3};
    asio::write(garbage, asio::buffer(junk));
    garbage.shutdown(asio::ip::tcp::socket::shutdown_send);

    int errors = 0;
    bool timed_out = false;
    while (errors < 2) {
      auto e = co_await next_of<IncomingConnectionError>(*a.swarm);
      ++errors;
      if (e.error.code() == ErrorCode::kTimeout) timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    // Still serving: b connects and echoes.
    (void)b.swarm->dial(DialOpts::address(a.dial_address()));
    auto established = co_await next_of<ConnectionEstablished>(*b.swarm);
    EXPECT_EQ(established.peer, a.peer);
    auto echoed = co_await echo_once(*b.swarm, a.peer, Bytes(1000, 1));
    EXPECT_TRUE(echoed);
  };
  run(io, body());
}

TEST(Swarm, IdleConnectionIsClosedWithKeepAliveTimeout) {
  asio::io_context io;
  SwarmConfig config;
  config.idle_connection_timeout = std::chrono::milliseconds(200);
  Node a(io, config), b(io);
  auto body = [&]() -> Task<void> {
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    (void)co_await next_of<ConnectionEstablished>(*a.swarm);
    auto closed = co_await next_of<ConnectionClosed>(*a.swarm);
    EXPECT_TRUE(closed.cause);
    if (closed.cause) {
      EXPECT_EQ(closed.cause->message(), "KeepAliveTimeout");
    }
  };
  run(io, body());
}

TEST(Swarm, EstablishedIncomingLimitDeniesTheNextConnection) {
  asio::io_context io;
  SwarmConfig config;
  config.limits.max_established_incoming = 1;
  Node a(io, config), b(io), c(io);
  auto body = [&]() -> Task<void> {
    (void)b.swarm->dial(DialOpts::address(a.dial_address()));
    (void)co_await next_of<ConnectionEstablished>(*a.swarm);
    (void)c.swarm->dial(DialOpts::address(a.dial_address()));
    auto denied = co_await next_of<IncomingConnectionError>(*a.swarm);
    EXPECT_EQ(denied.error.message(), "connection denied: established incoming limit 1 reached");
    EXPECT_EQ(a.swarm->num_connections(), 1u);
  };
  run(io, body());
}

TEST(Swarm, RemoveListenerExpiresItsAddresses) {
  asio::io_context io;
  Node a(io);
  auto body = [&]() -> Task<void> {
    auto added = co_await next_of<NewListenAddr>(*a.swarm);
    EXPECT_TRUE(a.swarm->remove_listener(added.listener_id));
    auto expired = co_await next_of<ExpiredListenAddr>(*a.swarm);
    EXPECT_EQ(expired.address, added.address);
    auto closed = co_await next_of<ListenerClosed>(*a.swarm);
    EXPECT_EQ(closed.listener_id, added.listener_id);
    EXPECT_FALSE(a.swarm->remove_listener(added.listener_id));
    EXPECT_TRUE(a.swarm->listen_addresses().empty());
  };
  run(io, body());
}

}  // namespace
}  // namespace p2p
