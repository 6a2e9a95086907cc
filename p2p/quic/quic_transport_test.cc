#include "p2p/quic/quic_transport.h"

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/runtime/clock.h"
#include "p2p/quic/endpoint.h"
#include "p2p/quic/tls.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_transport.h"

namespace p2p::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using quorbelle::ErrorCode;
using quorbelle::crypto::Ed25519KeyPair;
using quorbelle::io::read_to_end;
using tcp::testing::run;

Multiaddr addr(std::string_view text) { return *Multiaddr::from_string(text); }

// Two transports on one single-threaded context, the second listening on
// 127.0.0.1, with the accepted side of each dial handed to `serve`.
struct Pair {
  explicit Pair(QuicConfig config = {}, quorbelle::runtime::Clock* clock = nullptr,
                CertificateOptions server_certificate = {})
      : client_key(Ed25519KeyPair::generate()), server_key(Ed25519KeyPair::generate()) {
    client = *QuicTransport::create(io.get_executor(), client_key, config, clock);
    server = *QuicTransport::create_with_certificate(io.get_executor(), server_key, server_certificate, config, clock);
    auto bound = server->listen(addr("/ip4/127.0.0.1/udp/0/quic-v1"));
    listener = std::move(*bound);
  }
  Multiaddr server_addr() const { return listener->local_address(); }

  // Accepts connections and passes each, once established, to `handler`.
  void serve(std::function<void(std::shared_ptr<Connection>)> handler) {
    asio::co_spawn(
        io,
        [this, handler]() -> Task<void> {
          for (;;) {
            auto connection = co_await listener->accept();
            if (!connection) co_return;
            auto peer = co_await (*connection)->established();
            if (!peer) {
              server_failures.push_back(peer.error().message());
              continue;
            }
            accepted.push_back(*connection);
            handler(*connection);
          }
        },
        asio::detached);
  }

  // Runs the context until `done` holds (or `limit` of real time passed).
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  asio::io_context io;
  Ed25519KeyPair client_key;
  Ed25519KeyPair server_key;
  std::shared_ptr<QuicTransport> client;
  std::shared_ptr<QuicTransport> server;
  std::unique_ptr<QuicListener> listener;
  std::vector<std::shared_ptr<Connection>> accepted;
  std::vector<std::string> server_failures;
};

// Echoes every stream: reads it to the end, writes it back, closes.
void echo_streams(std::shared_ptr<Connection> connection) {
  asio::co_spawn(
      connection->get_executor(),
      [connection]() -> Task<void> {
        for (;;) {
          auto stream = co_await connection->accept_stream();
          if (!stream) co_return;
          asio::co_spawn(
              connection->get_executor(),
              [s = std::shared_ptr<Stream>(std::move(*stream))]() -> Task<void> {
                auto data = co_await read_to_end(*s, 64 * 1024 * 1024);
                if (!data) co_return;
                Status written = co_await s->write_all(*data);
                if (!written) co_return;
                (void)co_await s->close_write();
              },
              asio::detached);
        }
      },
      asio::detached);
}

Task<Result<Bytes>> exchange(std::shared_ptr<Connection> connection, Bytes payload) {
  auto stream = co_await connection->open_stream();
  if (!stream) co_return stream.error();
  Status written = co_await (*stream)->write_all(payload);
  if (!written) co_return written.error();
  Status closed = co_await (*stream)->close_write();
  if (!closed) co_return closed.error();
  co_return co_await read_to_end(**stream, 64 * 1024 * 1024);
}

TEST(QuicAddressTest, OnlyQuicV1AddressesAreTaken) {
  EXPECT_EQ(quic_endpoint(addr("/ip4/127.0.0.1/udp/4001/quic-v1")),
            udp::endpoint(asio::ip::make_address("127.0.0.1"), 4001));
  EXPECT_TRUE(quic_endpoint(addr("/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv")));
  EXPECT_FALSE(quic_endpoint(addr("/ip4/127.0.0.1/udp/4001/quic")));
  EXPECT_FALSE(quic_endpoint(addr("/ip4/127.0.0.1/tcp/4001")));
  EXPECT_FALSE(quic_endpoint(addr("/ip4/127.0.0.1/udp/4001")));
  EXPECT_FALSE(quic_endpoint(addr("/dns4/example.com/udp/4001/quic-v1")));
  EXPECT_EQ(to_quic_multiaddr(udp::endpoint(asio::ip::make_address("10.1.2.3"), 9)).to_string(),
            "/ip4/10.1.2.3/udp/9/quic-v1");
}

TEST(QuicTransportTest, HandshakeNamesBothPeers) {
  Pair pair;
  pair.serve([](auto) {});
  auto connection = run(pair.io, pair.client->dial(pair.server_addr()));
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_EQ((*connection)->remote_peer(), PeerId::from_ed25519(pair.server_key.public_key()));
  ASSERT_TRUE(pair.run_until([&] { return !pair.accepted.empty(); }));
  EXPECT_EQ(pair.accepted[0]->remote_peer(), PeerId::from_ed25519(pair.client_key.public_key()));
  EXPECT_EQ(pair.accepted[0]->remote_address().components().back().code, proto::kQuicV1);
  (*connection)->close();
  ASSERT_TRUE(pair.run_until([&] { return pair.accepted[0]->is_closed(); }));
  EXPECT_EQ(pair.accepted[0]->close_reason()->message(), "connection closed by the remote");
}

TEST(QuicTransportTest, UnsupportedAddressesAreRefusedAtOnce) {
  Pair pair;
  for (const char* text : {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/127.0.0.1/tcp/4001",
                           "/ip4/127.0.0.1/udp/4001/quic"}) {
    auto connection = run(pair.io, pair.client->dial(addr(text)));
    ASSERT_FALSE(connection) << text;
    EXPECT_EQ(connection.error().code(), quorbelle::ErrorCode::kUnsupported) << text << ": " << connection.error().message();
  }
  EXPECT_FALSE(pair.server->listen(addr("/ip4/127.0.0.1/tcp/0")));
}

TEST(QuicTransportTest, StreamsCarryDataBothWays) {
  Pair pair;
  pair.serve(echo_streams);
  auto connection = run(pair.io, pair.client->dial(pair.server_addr()));
  ASSERT_TRUE(connection) << connection.error().message();
  // Empty, small, and larger than both receive windows (so flow control has to
  // move the data along), on one connection.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{24 * 1024 * 1024}}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + size);
    auto echoed = run(pair.io, exchange(*connection, payload));
    ASSERT_TRUE(echoed) << size << ": " << echoed.error().message();
    EXPECT_EQ(echoed->size(), size);
    EXPECT_TRUE(*echoed == payload) << size;
  }
}

TEST(QuicTransportTest, ManyStreamsAtOnceBeyondTheStreamLimit) {
  QuicConfig config;
  config.max_concurrent_streams = 16;
  Pair pair(config);
  pair.serve(echo_streams);
  auto connection = run(pair.io, pair.client->dial(pair.server_addr()));
  ASSERT_TRUE(connection) << connection.error().message();
  constexpr int kStreams = 100;
  int done = 0;
  int good = 0;
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        pair.io,
        [&, i, c = *connection]() -> Task<void> {
          Bytes payload(1000 + i, static_cast<std::uint8_t>(i));
          auto echoed = co_await exchange(c, payload);
          if (echoed && *echoed == payload) ++good;
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(pair.run_until([&] { return done == kStreams; }));
  EXPECT_EQ(good, kStreams);
  // Closed streams give their slots back: none is left open at the end.
  ASSERT_TRUE(pair.run_until([&] { return (*connection)->num_streams() == 0; }));
}

TEST(QuicTransportTest, ACertificateThatDoesNotVerifyFailsTheHandshake) {
  CertificateOptions bad;
  bad.extension = CertificateOptions::Extension::kSignedByOtherKey;
  Pair pair({}, nullptr, bad);
  pair.serve([](auto) {});
  auto connection = run(pair.io, pair.client->dial(pair.server_addr()));
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().message().find("peer certificate refused"), std::string::npos)
      << connection.error().message();
  // The server learns that the handshake ended, and the listener stays usable.
  ASSERT_TRUE(pair.run_until([&] { return !pair.server_failures.empty(); }));
  auto good = *QuicTransport::create(pair.io.get_executor(), Ed25519KeyPair::generate());
  auto second = run(pair.io, good->dial(pair.server_addr()));
  EXPECT_FALSE(second);  // the server's certificate is still bad
}

TEST(QuicTransportTest, TheServerRefusesAClientCertificateThatDoesNotVerify) {
  Pair pair;
  pair.serve([](auto) {});
  CertificateOptions bad;
  bad.extension = CertificateOptions::Extension::kMissing;
  auto client = *QuicTransport::create_with_certificate(pair.io.get_executor(), Ed25519KeyPair::generate(), bad);
  auto connection = run(pair.io, client->dial(pair.server_addr()));
  // TLS 1.3 lets the client finish before the server has judged its certificate;
  // the server then closes the connection.
  if (connection) {
    ASSERT_TRUE(pair.run_until([&] { return (*connection)->is_closed(); }));
  }
  ASSERT_TRUE(pair.run_until([&] { return !pair.server_failures.empty(); }));
  EXPECT_NE(pair.server_failures[0].find("libp2p extension missing"), std::string::npos) << pair.server_failures[0];
  EXPECT_TRUE(pair.accepted.empty());
}

TEST(QuicTransportTest, ResetsAndClosesReachTheOtherSide) {
  Pair pair;
  std::shared_ptr<Stream> inbound;
  pair.serve([&](std::shared_ptr<Connection> c) {
    asio::co_spawn(
        pair.io,
        [&, c]() -> Task<void> {
          for (;;) {
            auto s = co_await c->accept_stream();
            if (!s) co_return;
            inbound = std::move(*s);
          }
        },
        asio::detached);
  });
  auto connection = run(pair.io, pair.client->dial(pair.server_addr()));
  ASSERT_TRUE(connection);
  auto outbound = run(pair.io, (*connection)->open_stream());
  ASSERT_TRUE(outbound);
  ASSERT_TRUE(run(pair.io, (*outbound)->write_all(quorbelle::as_bytes("hello"))));
  ASSERT_TRUE(pair.run_until([&] { return inbound != nullptr; }));
  std::uint8_t buffer[16];
  auto got = run(pair.io, inbound->read_some(buffer));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5u);

  // Our reset: the remote's read fails instead of seeing a clean end.
  (*outbound)->reset();
  auto after = run(pair.io, inbound->read_some(buffer));
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("reset"), std::string::npos) << after.error().message();

  // A remote that drops a stream it never finished resets it: our writes fail.
  inbound.reset();
  auto second = run(pair.io, (*connection)->open_stream());
  ASSERT_TRUE(second);
  ASSERT_TRUE(run(pair.io, (*second)->write_all(quorbelle::as_bytes("x"))));
  ASSERT_TRUE(pair.run_until([&] { return inbound != nullptr; }));
  inbound.reset();
  Status failed;
  ASSERT_TRUE(pair.run_until([&] {
    failed = run(pair.io, (*second)->write_all(Bytes(1000, 1)));
    return !failed;
  }));
  EXPECT_FALSE(failed);

  // Closing the connection fails what is still open on both sides.
  (*connection)->close();
  auto read_after_close = run(pair.io, (*second)->read_some(buffer));
  EXPECT_FALSE(read_after_close);
  ASSERT_TRUE(pair.run_until([&] { return pair.accepted[0]->is_closed(); }));
}

TEST(QuicTransportTest, DialsLeaveFromTheListeningSocketUnlessFromANewPort) {
  Pair pair;
  pair.serve([](auto) {});
  auto listener = pair.client->listen(addr("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(listener);
  auto connection = run(pair.io, pair.client->dial(pair.server_addr()));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(pair.run_until([&] { return !pair.accepted.empty(); }));
  EXPECT_EQ(pair.accepted[0]->remote_endpoint().port(), (*listener)->local_endpoint().port());

  // Without a listener, dials share one socket on an ephemeral port.
  auto other = *QuicTransport::create(pair.io.get_executor(), Ed25519KeyPair::generate());
  auto first = run(pair.io, other->dial(pair.server_addr()));
  auto second = run(pair.io, other->dial(pair.server_addr()));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(pair.run_until([&] { return pair.accepted.size() == 3; }));
  EXPECT_EQ(pair.accepted[1]->remote_endpoint().port(), pair.accepted[2]->remote_endpoint().port());
  EXPECT_NE(pair.accepted[1]->remote_endpoint().port(), (*listener)->local_endpoint().port());

  // A dial from a new port passes the listening socket by: the remote sees another
  // port, one its NAT has no mapping towards.
  auto fresh = run(pair.io, pair.client->dial_from_new_port(pair.server_addr()));
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE(pair.run_until([&] { return pair.accepted.size() == 4; }));
  EXPECT_NE(pair.accepted[3]->remote_endpoint().port(), (*listener)->local_endpoint().port());
}

TEST(QuicTransportTest, GarbageDatagramsAreIgnored) {
  Pair pair;
  pair.serve(echo_streams);
  udp::socket junk(pair.io, udp::endpoint(udp::v4(), 0));
  auto target = pair.listener->local_endpoint();
  Bytes big(1300, 0xc3);  // looks like a long header of an unknown version
  for (Bytes datagram : {Bytes{}, Bytes{0x40}, Bytes(1200, 0xff), big, Bytes(30, 0x00)}) {
    junk.send_to(asio::buffer(datagram), target);
  }
  for (int i = 0; i < 10; ++i) {
    pair.io.restart();
    pair.io.poll();
  }
  auto connection = run(pair.io, pair.client->dial(pair.server_addr()));
  ASSERT_TRUE(connection) << connection.error().message();
  auto echoed = run(pair.io, exchange(*connection, quorbelle::to_bytes("still here")));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(quorbelle::as_chars(*echoed), "still here");
}

// Forwards datagrams between a client and a server until told to drop them all:
// a remote that goes silent without closing.
class UdpRelay {
 public:
  UdpRelay(asio::io_context& io, udp::endpoint server)
      : front_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server) {
    asio::co_spawn(io, pump_front(), asio::detached);
    asio::co_spawn(io, pump_back(), asio::detached);
  }
  Multiaddr address() const { return to_quic_multiaddr(front_.local_endpoint()); }
  bool silent = false;
  // Datagrams still let through each way; the rest is lost.
  std::size_t to_server_left = std::numeric_limits<std::size_t>::max();
  std::size_t to_client_left = std::numeric_limits<std::size_t>::max();
  std::size_t to_client_seen = 0;

 private:
  Task<void> pump_front() {
    std::uint8_t buffer[2048];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      client_ = from;
      if (silent || to_server_left == 0) continue;
      --to_server_left;
      back_.send_to(asio::buffer(buffer, n), server_);
    }
  }
  Task<void> pump_back() {
    std::uint8_t buffer[2048];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await back_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++to_client_seen;
      if (silent || !client_ || to_client_left == 0) continue;
      --to_client_left;
      front_.send_to(asio::buffer(buffer, n), *client_);
    }
  }
  udp::socket front_;
  udp::socket back_;
  udp::endpoint server_;
  std::optional<udp::endpoint> client_;
};

// ---- time limits, on a manual clock

struct ManualPair {
  ManualPair() : pair(QuicConfig{}, &clock) {}
  // Moves time on in steps, letting the packets of each step be exchanged.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(500)) {
    for (auto passed = std::chrono::milliseconds(0); passed < total; passed += step) {
      clock.advance(step);
      for (int i = 0; i < 20; ++i) {
        pair.io.restart();
        pair.io.poll();
      }
    }
  }
  // Moves time on a millisecond at a time (pacing spaces packets out in time)
  // until `done` holds; false when a simulated minute passed first.
  bool advance_until(const std::function<bool()>& done) {
    for (int i = 0; i < 60000 && !done(); ++i) advance(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    return done();
  }
  quorbelle::runtime::ManualClock clock;
  Pair pair;
};

TEST(QuicTimeLimitTest, HandshakeGivesUpAfterFiveSeconds) {
  ManualPair m;
  udp::socket silent(m.pair.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto target = to_quic_multiaddr(silent.local_endpoint());
  std::optional<Result<std::shared_ptr<Connection>>> outcome;
  asio::co_spawn(
      m.pair.io, [&]() -> Task<void> { outcome = co_await m.pair.client->dial(target); }, asio::detached);
  m.advance(std::chrono::milliseconds(4500));
  EXPECT_FALSE(outcome.has_value());
  m.advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code(), ErrorCode::kTimeout);
  EXPECT_EQ(outcome->error().message(), "QUIC handshake timed out after 5000 ms");
}

TEST(QuicTimeLimitTest, KeepAliveHoldsAnIdleConnectionAndSilenceEndsIt) {
  ManualPair m;
  m.pair.serve([](auto) {});
  UdpRelay relay(m.pair.io, m.pair.listener->local_endpoint());
  std::optional<Result<std::shared_ptr<Connection>>> dialed;
  asio::co_spawn(
      m.pair.io, [&]() -> Task<void> { dialed = co_await m.pair.client->dial(relay.address()); }, asio::detached);
  ASSERT_TRUE(m.advance_until([&] { return dialed && !m.pair.accepted.empty(); }));
  ASSERT_TRUE(*dialed);
  auto connection = **dialed;
  // Well past the 90 s idle limit with no stream: the 5 s pings keep it open.
  m.advance(std::chrono::seconds(200), std::chrono::seconds(1));
  EXPECT_FALSE(connection->is_closed());
  EXPECT_FALSE(m.pair.accepted[0]->is_closed());

  // The server goes silent (no packet gets through either way, nothing is
  // closed): each side gives up once 90 s pass without hearing from the other.
  relay.silent = true;
  m.advance(std::chrono::seconds(80), std::chrono::seconds(1));
  EXPECT_FALSE(connection->is_closed());
  m.advance(std::chrono::seconds(20), std::chrono::seconds(1));
  ASSERT_TRUE(connection->is_closed());
  EXPECT_EQ(connection->close_reason()->code(), ErrorCode::kTimeout);
  EXPECT_EQ(connection->close_reason()->message(), "QUIC idle timeout");
  EXPECT_TRUE(m.pair.accepted[0]->is_closed());
}

// Closing a connection whose handshake is still running tells the remote in the
// packets of the handshake, as far as anything may be sent; it never brings the
// process down. The cases stop the handshake at its stages by losing packets:
// the server after the client's first Initial (at once, and after its resends
// used up what it may send to an unvalidated address), the client with nothing
// back.
TEST(QuicTimeLimitTest, ClosingDuringTheHandshakeEndsTheConnectionOnEitherSide) {
  struct Case {
    const char* name;
    bool close_server;
    std::size_t to_server;
    std::size_t to_client;
    std::chrono::milliseconds wait;
    bool abort;
  };
  const Case cases[] = {
      {"server, first flight sent", true, 1, 0, std::chrono::milliseconds(0), false},
      {"server, amplification limit reached", true, 1, 0, std::chrono::milliseconds(3500), false},
      {"server aborts, amplification limit reached", true, 1, 0, std::chrono::milliseconds(3500), true},
      {"client, nothing heard", false, 0, 0, std::chrono::milliseconds(1500), false},
      {"client aborts, its Initial taken and not answered", false, 1, 0, std::chrono::milliseconds(1500), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualPair m;
    UdpRelay relay(m.pair.io, m.pair.listener->local_endpoint());
    relay.to_server_left = c.to_server;
    relay.to_client_left = c.to_client;
    auto context = std::make_shared<QuicContext>();
    context->tls = *TlsIdentity::create(m.pair.client_key);
    context->clock = &m.clock;
    auto endpoint = Endpoint::bind(m.pair.io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   context);
    ASSERT_TRUE(endpoint);
    auto client = (*endpoint)->connect(*quic_endpoint(relay.address()));
    ASSERT_TRUE(client) << client.error().message();
    std::shared_ptr<Connection> server;
    asio::co_spawn(
        m.pair.io,
        [&]() -> Task<void> {
          auto accepted = co_await m.pair.listener->accept();
          if (accepted) server = *accepted;
        },
        asio::detached);
    if (c.to_server > 0) {
      ASSERT_TRUE(m.advance_until([&] { return server != nullptr; }));
    }
    if (c.to_client > 0) {
      ASSERT_TRUE(m.advance_until([&] { return relay.to_client_seen > 0; }));
    }
    m.advance(c.wait, std::chrono::milliseconds(1));
    auto& closing = c.close_server ? server : *client;
    ASSERT_TRUE(closing);
    ASSERT_FALSE(closing->is_established());
    ASSERT_FALSE(closing->is_closed());
    if (c.abort) {
      closing->abort(Error(ErrorCode::kCancelled, "given up"));
    } else {
      closing->close();
    }
    ASSERT_TRUE(closing->is_closed());
    EXPECT_EQ(closing->close_reason()->message(), c.abort ? "given up" : "connection closed");
    // The other side ends too: told where a packet got through, else by its own
    // handshake time limit.
    auto& other = c.close_server ? *client : server;
    if (other) {
      m.advance(std::chrono::seconds(6), std::chrono::milliseconds(100));
      EXPECT_TRUE(other->is_closed());
    }
  }
}

}  // namespace
}  // namespace p2p::quic
