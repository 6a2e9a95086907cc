#include "p2p/swarm/swarm.h"

#include <algorithm>
#include <any>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/io/block_cache.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "p2p/swarm/echo_behaviour.h"
#include "p2p/swarm/plain_upgrader_testing.h"
#include "p2p/swarm/swarm_testing.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_transport.h"
#include "p2p/yamux/frame.h"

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

// A behaviour's task that throws while serving a stream: the exception reaches the
// runtime's uncaught-task hook, only that task ends, and the
// connection and the swarm serve on.
class ThrowingBehaviour final : public Behaviour {
 public:
  std::string_view name() const override { return "throwing"; }
  std::vector<std::string> protocols() const override { return {"/x/throw/1"}; }
  void on_inbound_stream(InboundStream stream) override {
    if (auto swarm = this->swarm()) swarm->spawn(fail(std::move(stream.stream)));
  }

 private:
  static Task<void> fail(std::unique_ptr<quorbelle::io::AsyncStream> stream) {
    std::array<std::uint8_t, 1> byte{};
    auto read = co_await quorbelle::io::read_exact(*stream, byte);
    (void)read;
    throw std::runtime_error("behaviour task failed");
  }
};

TEST(Swarm, ExceptionInABehaviourTaskReachesTheHookAndTheSwarmServesOn) {
  int hooked = 0;
  quorbelle::runtime::set_uncaught_task_handler([&](std::exception_ptr) { ++hooked; });
  struct Unhook {
    ~Unhook() { quorbelle::runtime::set_uncaught_task_handler(nullptr); }
  } unhook;
  asio::io_context io;
  {
    Node a(io), b(io);
    b.swarm->add_behaviour(std::make_shared<ThrowingBehaviour>());
    auto body = [&]() -> Task<void> {
      (void)a.swarm->dial(DialOpts::address(b.dial_address()));
      auto out = co_await next_of<ConnectionEstablished>(*a.swarm);
      std::vector<std::string> protocols{std::string("/x/throw/1")};
      auto negotiated = co_await a.swarm->open_stream(out.connection_id, std::move(protocols));
      EXPECT_TRUE(negotiated);
      if (!negotiated) co_return;
      auto written = co_await negotiated->stream->write_all(quorbelle::as_bytes("x"));
      EXPECT_TRUE(written);
      // The failed task's stream ends (how is not the point here).
      auto ended = co_await quorbelle::io::read_to_end(*negotiated->stream, 16);
      (void)ended;
      auto echoed = co_await echo_once(*a.swarm, b.peer, Bytes(1000, 0x33));
      EXPECT_TRUE(echoed);
      EXPECT_TRUE(a.swarm->is_connected(b.peer));
      EXPECT_EQ(hooked, 1);
    };
    run(io, body());
  }
  EXPECT_EQ(hooked, 1);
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
    auto none = co_await a.swarm->open_stream(ConnectionId(999999), protocols);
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

// Offers the addresses it is given for every peer, as an address cache does.
class AddressBook final : public p2p::Behaviour {
 public:
  std::string_view name() const override { return "address-book"; }
  std::vector<Multiaddr> addresses_of_peer(const PeerId&) override { return known; }
  std::vector<Multiaddr> known;
};

// An address is dialled once whichever form it came in: with the dialled peer's
// own id at its end or without it (the form address caches keep). Addresses that
// differ otherwise (a relay's own address, a relayed one, one naming another
// peer) are each their own attempt.
TEST(Swarm, EachAddressOfADialIsTriedOnce) {
  asio::io_context io;
  Node a(io);
  auto book = std::make_shared<AddressBook>();
  a.swarm->add_behaviour(book);
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string closed = fmt::format("/ip4/127.0.0.1/tcp/{}", probe.local_endpoint().port());
  probe.close();
  const PeerId target = PeerId::random();
  const PeerId relay = PeerId::random();
  const PeerId other = PeerId::random();
  auto at = [](const std::string& text) { return *Multiaddr::from_string(text); };
  const std::string relayed = closed + "/p2p/" + relay.to_string() + "/p2p-circuit";
  struct Case {
    std::string what;
    std::vector<Multiaddr> given;
    std::vector<Multiaddr> known;
    std::vector<Multiaddr> tried;
  };
  const std::vector<Case> cases{
      {"given with the id, known without", {at(closed + "/p2p/" + target.to_string())}, {at(closed)},
       {at(closed + "/p2p/" + target.to_string())}},
      {"given without the id, known with", {at(closed)}, {at(closed + "/p2p/" + target.to_string())}, {at(closed)}},
      {"the same form twice", {at(closed)}, {at(closed)}, {at(closed)}},
      {"relayed, with and without the id", {at(relayed + "/p2p/" + target.to_string())}, {at(relayed)},
       {at(relayed + "/p2p/" + target.to_string())}},
      {"the relay's own address is another", {at(relayed + "/p2p/" + target.to_string())},
       {at(closed + "/p2p/" + relay.to_string())},
       {at(relayed + "/p2p/" + target.to_string()), at(closed + "/p2p/" + relay.to_string())}},
      {"an address naming another peer is another", {at(closed + "/p2p/" + other.to_string())}, {at(closed)},
       {at(closed + "/p2p/" + other.to_string()), at(closed)}},
  };
  for (const auto& c : cases) {
    book->known = c.known;
    DialOpts opts = DialOpts::peer_id(target);
    opts.addresses = c.given;
    ASSERT_TRUE(a.swarm->dial(opts)) << c.what;
    auto failed = run(io, next_of<OutgoingConnectionError>(*a.swarm));
    std::vector<std::string> tried, expected;
    for (const auto& [address, error] : failed.error.transport_errors) tried.push_back(address.to_string());
    for (const auto& address : c.tried) expected.push_back(address.to_string());
    std::sort(tried.begin(), tried.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tried, expected) << c.what;
  }
}

// A transport whose dials give up on a time limit of their own, well inside the
// upgrade's.
class TimingOutTransport final : public Transport {
 public:
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t) override {
    return multiaddr_not_supported(address);
  }
  Task<Result<RawConnection>> dial(const Multiaddr&) override {
    co_return Error(ErrorCode::kTimeout, "QUIC handshake timed out after 5000 ms");
  }
};

// A time limit inside the dial keeps its own words; only the upgrade's own limit
// is reported as the upgrade's.
TEST(Swarm, ATransportsOwnTimeoutIsReportedAsItself) {
  asio::io_context io;
  auto peer = PeerId::random();
  auto swarm = Swarm::create(io.get_executor(), peer, std::make_unique<TimingOutTransport>(),
                             std::make_shared<p2p::testing::PlainUpgrader>(peer));
  auto to = *Multiaddr::from_string("/ip4/127.0.0.1/udp/5/quic-v1")->with_p2p(PeerId::random());
  EXPECT_TRUE(swarm->dial(DialOpts::address(to)));
  auto failed = run(io, next_of<OutgoingConnectionError>(*swarm));
  ASSERT_EQ(failed.error.transport_errors.size(), 1u);
  EXPECT_EQ(failed.error.transport_errors[0].second.code(), ErrorCode::kTimeout);
  EXPECT_EQ(failed.error.transport_errors[0].second.message(), "QUIC handshake timed out after 5000 ms");
  p2p::testing::drop_swarm(io, swarm);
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

// A transport whose one listener reports whatever addresses the test holds, as a
// listener on 0.0.0.0 does while interfaces come and go.
class ShiftingTransport final : public Transport {
 public:
  ShiftingTransport(quorbelle::runtime::Clock& clock, std::shared_ptr<std::vector<Multiaddr>> addresses)
      : clock_(clock), addresses_(std::move(addresses)) {}
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr&, std::uint64_t) override {
    return std::unique_ptr<TransportListener>(new Listener(clock_, addresses_));
  }
  Task<Result<RawConnection>> dial(const Multiaddr& address) override {
    co_return multiaddr_not_supported(address);
  }

 private:
  class Listener final : public TransportListener {
   public:
    Listener(quorbelle::runtime::Clock& clock, std::shared_ptr<std::vector<Multiaddr>> addresses)
        : clock_(clock), addresses_(std::move(addresses)) {}
    Task<Result<RawConnection>> accept() override {
      Status slept = co_await clock_.sleep(std::chrono::hours(24 * 365));
      if (!slept) co_return slept.error();
      co_return Error(ErrorCode::kClosed, "listener closed");
    }
    std::vector<Multiaddr> addresses() const override { return *addresses_; }
    void close() override {}

   private:
    quorbelle::runtime::Clock& clock_;
    std::shared_ptr<std::vector<Multiaddr>> addresses_;
  };
  quorbelle::runtime::Clock& clock_;
  std::shared_ptr<std::vector<Multiaddr>> addresses_;
};

// Interfaces that appear or go after listen_on reach the owner (before, the
// addresses read at listen_on were announced for ever).
TEST(Swarm, ListenAddressChangesAreAnnouncedOnThePollInterval) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  SwarmConfig config;
  config.clock = &clock;
  auto addr = [](const char* text) { return *Multiaddr::from_string(text); };
  auto addresses = std::make_shared<std::vector<Multiaddr>>(
      std::vector<Multiaddr>{addr("/ip4/10.0.0.2/tcp/4001"), addr("/ip4/192.168.1.5/tcp/4001")});
  PeerId peer = PeerId::random();
  auto swarm = Swarm::create(io.get_executor(), peer, std::make_unique<ShiftingTransport>(clock, addresses),
                             std::make_shared<testing::PlainUpgrader>(peer), config);
  auto body = [&]() -> Task<void> {
    auto id = swarm->listen_on(addr("/ip4/0.0.0.0/tcp/4001"));
    EXPECT_TRUE(id);
    (void)co_await next_of<NewListenAddr>(*swarm);
    (void)co_await next_of<NewListenAddr>(*swarm);
    // The idle sweeper, the poller and the listener's accept.
    auto settle = [&]() -> Task<void> {
      while (clock.sleepers() < 3) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    co_await settle();
    // Unchanged: nothing to tell.
    clock.advance(config.listen_address_poll_interval);
    co_await settle();
    *addresses = {addr("/ip4/192.168.1.5/tcp/4001"), addr("/ip4/172.16.0.9/tcp/4001")};
    EXPECT_EQ(swarm->listen_addresses().size(), 2u);
    clock.advance(config.listen_address_poll_interval);
    auto expired = co_await next_of<ExpiredListenAddr>(*swarm);
    EXPECT_EQ(expired.address, addr("/ip4/10.0.0.2/tcp/4001"));
    auto added = co_await next_of<NewListenAddr>(*swarm);
    EXPECT_EQ(added.address, addr("/ip4/172.16.0.9/tcp/4001"));
    EXPECT_EQ(added.listener_id, *id);
    EXPECT_EQ(swarm->listen_addresses(), *addresses);
    // Asked for at once, without waiting for the interval.
    addresses->clear();
    swarm->refresh_listen_addresses();
    auto first = co_await next_of<ExpiredListenAddr>(*swarm);
    auto second = co_await next_of<ExpiredListenAddr>(*swarm);
    EXPECT_EQ(first.address, addr("/ip4/192.168.1.5/tcp/4001"));
    EXPECT_EQ(second.address, addr("/ip4/172.16.0.9/tcp/4001"));
    EXPECT_TRUE(swarm->listen_addresses().empty());
  };
  run(io, body());
  testing::drop_swarm(io, swarm);
}

// A listener that reports the changes the test sends it, as one on 0.0.0.0 does
// when the kernel tells of an interface coming or going.
class WatchingTransport final : public Transport {
 public:
  WatchingTransport(quorbelle::runtime::Clock& clock, std::vector<Multiaddr> present,
                    quorbelle::runtime::Receiver<std::optional<ListenAddressChange>> changes)
      : clock_(clock), present_(std::move(present)), changes_(std::move(changes)) {}
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr&, std::uint64_t) override {
    return std::unique_ptr<TransportListener>(new Listener(clock_, present_, std::move(changes_)));
  }
  Task<Result<RawConnection>> dial(const Multiaddr& address) override {
    co_return multiaddr_not_supported(address);
  }

 private:
  class Listener final : public TransportListener {
   public:
    Listener(quorbelle::runtime::Clock& clock, std::vector<Multiaddr> present,
             quorbelle::runtime::Receiver<std::optional<ListenAddressChange>> changes)
        : clock_(clock), present_(std::move(present)), changes_(std::move(changes)) {}
    Task<Result<RawConnection>> accept() override {
      Status slept = co_await clock_.sleep(std::chrono::hours(24 * 365));
      if (!slept) co_return slept.error();
      co_return Error(ErrorCode::kClosed, "listener closed");
    }
    std::vector<Multiaddr> addresses() const override { return present_; }
    void close() override {}
    Task<Result<ListenAddressChange>> next_address_change() override {
      // An empty change is the watcher failing.
      auto change = co_await changes_.recv();
      if (!change) co_return change.error();
      if (!*change) co_return quorbelle::io_error("netlink gone");
      co_return std::move(**change);
    }

   private:
    quorbelle::runtime::Clock& clock_;
    std::vector<Multiaddr> present_;
    quorbelle::runtime::Receiver<std::optional<ListenAddressChange>> changes_;
  };
  quorbelle::runtime::Clock& clock_;
  std::vector<Multiaddr> present_;
  quorbelle::runtime::Receiver<std::optional<ListenAddressChange>> changes_;
};

// Changes that the listener watches for reach the owner at once, each address once
// however many times it is reported; a watcher that fails is a listener error and
// leaves the interval's re-reading in charge.
TEST(Swarm, WatchedListenAddressChangesAreAnnouncedAtOnceAndOnlyOnce) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  SwarmConfig config;
  config.clock = &clock;
  auto addr = [](const char* text) { return *Multiaddr::from_string(text); };
  auto channel = quorbelle::runtime::unbounded_channel<std::optional<ListenAddressChange>>();
  auto& changes = channel.first;
  auto& receiver = channel.second;
  PeerId peer = PeerId::random();
  auto swarm = Swarm::create(
      io.get_executor(), peer,
      std::make_unique<WatchingTransport>(clock, std::vector<Multiaddr>{addr("/ip4/10.0.0.2/tcp/4001")},
                                          std::move(receiver)),
      std::make_shared<testing::PlainUpgrader>(peer), config);
  auto body = [&]() -> Task<void> {
    auto id = swarm->listen_on(addr("/ip4/0.0.0.0/tcp/4001"));
    EXPECT_TRUE(id);
    auto first = co_await next_of<NewListenAddr>(*swarm);
    EXPECT_EQ(first.address, addr("/ip4/10.0.0.2/tcp/4001"));
    // The watcher starts with what is there already: no second announcement.
    (void)changes.send(ListenAddressChange{true, addr("/ip4/10.0.0.2/tcp/4001")});
    (void)changes.send(ListenAddressChange{true, addr("/ip4/192.168.7.1/tcp/4001")});
    auto added = co_await next_of<NewListenAddr>(*swarm);
    EXPECT_EQ(added.address, addr("/ip4/192.168.7.1/tcp/4001"));
    EXPECT_EQ(added.listener_id, *id);
    (void)changes.send(ListenAddressChange{false, addr("/ip4/172.16.0.1/tcp/4001")});  // never held
    (void)changes.send(ListenAddressChange{false, addr("/ip4/10.0.0.2/tcp/4001")});
    auto expired = co_await next_of<ExpiredListenAddr>(*swarm);
    EXPECT_EQ(expired.address, addr("/ip4/10.0.0.2/tcp/4001"));
    EXPECT_EQ(swarm->listen_addresses(), std::vector<Multiaddr>{addr("/ip4/192.168.7.1/tcp/4001")});
    (void)changes.send(std::nullopt);
    auto failed = co_await next_of<ListenerError>(*swarm);
    EXPECT_EQ(failed.listener_id, *id);
    EXPECT_EQ(failed.error.message(), "netlink gone");
  };
  run(io, body());
  testing::drop_swarm(io, swarm);
}

// ---------------------------------------------------------------- misbehaving peers

// Lets other tasks run for a little real time (no timing is asserted on it).
Task<void> pause(std::chrono::milliseconds d = std::chrono::milliseconds(1)) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A peer that speaks only the plain test handshake and then handles the raw yamux
// bytes itself: it can stop reading, or read the frames and count new streams.
struct RawPeer {
  explicit RawPeer(asio::io_context& io) : acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0}), socket(io) {}
  Multiaddr address() const {
    return *Multiaddr::from_tcp(acceptor.local_endpoint().address(), acceptor.local_endpoint().port()).with_p2p(id);
  }
  Task<void> accept_and_handshake() {
    socket = co_await acceptor.async_accept(asio::use_awaitable);
    const auto& bytes = id.to_bytes();
    Bytes hello(bytes.size() + 1, static_cast<std::uint8_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), hello.begin() + 1);
    co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
    std::uint8_t len = 0;
    co_await asio::async_read(socket, asio::buffer(&len, 1), asio::use_awaitable);
    Bytes remote(len);
    co_await asio::async_read(socket, asio::buffer(remote), asio::use_awaitable);
  }
  // Reads frames for ever, counting the streams the other side opens.
  Task<void> count_streams() {
    std::array<std::uint8_t, yamux::kHeaderSize> head{};
    Bytes payload;
    for (;;) {
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto header = yamux::parse_header(head);
      if (!header) co_return;
      if (header->has(yamux::flag::kSyn)) ++opened;
      if (header->type == yamux::FrameType::kData && header->length > 0) {
        payload.resize(header->length);
        auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
      }
    }
  }
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket socket;
  PeerId id = PeerId::random();
  int opened = 0;
};

// Returns once `unread` bytes wait at `socket` and neither they nor `progress` have
// changed for 200 ms of real time (given up after 20 s; the caller's checks then
// tell what went wrong).
Task<void> until_stalled(asio::ip::tcp::socket& socket, const std::size_t& progress) {
  std::size_t last_unread = 0, last_progress = 0;
  int still = 0;
  for (int polls = 0; polls < 1000 && still < 10; ++polls) {
    co_await pause(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    std::size_t unread = socket.available(ec);
    bool moved = ec || unread == 0 || unread != last_unread || progress != last_progress;
    still = moved ? 0 : still + 1;
    last_unread = unread;
    last_progress = progress;
  }
}

// A connection we close to a peer that has stopped reading mid-transfer: the
// go-away cannot be sent, and after the close limit the socket is shut and the
// connection removed (before, it stayed in the tables for ever).
// After a burst of closed connections, once none has closed for the quiet time,
// the cached buffers go back to the system, once for the whole burst; a swarm
// configured not to release never does.
TEST(Swarm, MemoryIsReleasedOnceABurstOfClosesIsOver) {
  using Cache = quorbelle::io::BlockCache<4096, 4>;
  struct Case {
    std::chrono::milliseconds quiet;
    std::uint64_t releases;
  };
  for (const Case c : {Case{std::chrono::seconds(1), 1}, Case{std::chrono::milliseconds(0), 0}}) {
    SCOPED_TRACE(c.quiet.count());
    asio::io_context io;
    quorbelle::runtime::ManualClock clock;
    SwarmConfig config;
    config.clock = &clock;
    config.release_memory_after = c.quiet;
    SwarmConfig quiet_b;
    quiet_b.release_memory_after = std::chrono::milliseconds(0);
    Node a(io, config), b(io, quiet_b);
    auto body = [&]() -> Task<void> {
      auto cycle = [&]() -> Task<void> {
        (void)b.swarm->dial(DialOpts::address(a.dial_address()));
        (void)co_await next_of<ConnectionEstablished>(*b.swarm);
        EXPECT_TRUE(b.swarm->disconnect_peer_id(a.peer));
        (void)co_await next_of<ConnectionClosed>(*a.swarm);
      };
      auto spares = [] {
        std::unique_ptr<std::uint8_t[]> x = Cache::take(), y = Cache::take();
        Cache::give(x);
        Cache::give(y);
      };
      spares();
      EXPECT_EQ(Cache::spare(), 2u);
      co_await cycle();
      clock.advance(std::chrono::milliseconds(600));
      co_await cycle();  // the burst goes on: the quiet time starts again
      clock.advance(std::chrono::milliseconds(600));
      co_await pause(std::chrono::milliseconds(100));
      EXPECT_EQ(a.swarm->memory_releases(), 0u) << "released inside the burst";
      EXPECT_EQ(Cache::spare(), 2u);
      clock.advance(std::chrono::milliseconds(400));
      const std::size_t left = c.releases > 0 ? 0u : 2u;
      for (int i = 0; i < 300 && Cache::spare() != left; ++i) co_await pause(std::chrono::milliseconds(10));
      co_await pause(std::chrono::milliseconds(50));
      EXPECT_EQ(a.swarm->memory_releases(), c.releases);
      EXPECT_EQ(Cache::spare(), left);
      clock.advance(std::chrono::seconds(5));
      co_await pause(std::chrono::milliseconds(50));
      EXPECT_EQ(a.swarm->memory_releases(), c.releases) << "released again with no new close";
      quorbelle::io::release_cached_memory();
    };
    run(io, body());
  }
}

TEST(Swarm, ClosingAConnectionWhosePeerStoppedReadingEndsAtTheLimit) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  SwarmConfig config;
  config.clock = &clock;
  Node a(io, config);
  RawPeer silent(io);
  auto body = [&]() -> Task<void> {
    a.swarm->spawn(silent.accept_and_handshake());
    (void)a.swarm->dial(DialOpts::address(silent.address()));
    auto established = co_await next_of<ConnectionEstablished>(*a.swarm);
    // Far more than the socket buffers hold: 64 streams, each its whole window, in
    // pieces so that `taken` shows how far the writers got.
    auto taken = std::make_shared<std::size_t>(0);
    auto fill = [](std::shared_ptr<Swarm> sw, ConnectionId id, std::shared_ptr<std::size_t> count) -> Task<void> {
      std::vector<std::string> protocols{"/x/sink/1"};
      auto negotiated = co_await sw->open_stream(id, protocols);
      if (!negotiated) co_return;
      for (int piece = 0; piece < 4; ++piece) {
        auto written = co_await negotiated->stream->write_all(Bytes(64 * 1024, 0x33));
        if (!written) co_return;
        *count += 64 * 1024;
      }
      co_await pause(std::chrono::seconds(60));
    };
    for (int i = 0; i < 64; ++i) {
      a.swarm->spawn(fill(a.swarm->shared_from_this(), established.connection_id, taken));
    }
    // The close must find the writer stuck behind full socket buffers. How long the
    // writers take to get there depends on the machine, so wait until neither the
    // silent peer's unread bytes nor what the streams took have moved for a while.
    co_await until_stalled(silent.socket, *taken);
    EXPECT_TRUE(a.swarm->close_connection(established.connection_id));
    co_await pause(std::chrono::milliseconds(50));
    clock.advance(std::chrono::seconds(9));
    co_await pause(std::chrono::milliseconds(50));
    EXPECT_TRUE(a.swarm->is_connected(silent.id)) << "closed before the limit";
    clock.advance(std::chrono::seconds(1));
    auto closed = co_await next_of<ConnectionClosed>(*a.swarm);
    EXPECT_EQ(closed.connection_id, established.connection_id);
    EXPECT_FALSE(closed.cause);  // we closed it
    EXPECT_FALSE(a.swarm->is_connected(silent.id));
    EXPECT_EQ(a.swarm->num_connections(), 0u);
    // And a dial to the peer is no longer refused as "connected".
    DialOpts again = DialOpts::peer_id(silent.id);
    again.addresses = {silent.address()};
    EXPECT_TRUE(a.swarm->dial(again));
  };
  run(io, body());
}

// Outbound stream negotiations: at most 32 in flight per connection (the rest
// wait their turn), each given up after the 10 s negotiation limit when the
// remote accepts the stream and never answers.
TEST(Swarm, OutboundNegotiationsAreBoundedAndTimedPerConnection) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  SwarmConfig config;
  config.clock = &clock;
  Node a(io, config);
  RawPeer mute(io);
  auto body = [&]() -> Task<void> {
    a.swarm->spawn(mute.accept_and_handshake());
    (void)a.swarm->dial(DialOpts::address(mute.address()));
    auto established = co_await next_of<ConnectionEstablished>(*a.swarm);
    a.swarm->spawn(mute.count_streams());
    int timed_out = 0, finished = 0;
    auto open = [](std::shared_ptr<Swarm> sw, ConnectionId id, int& timeouts, int& done) -> Task<void> {
      std::vector<std::string> protocols{"/x/a/1", "/x/b/1"};
      auto negotiated = co_await sw->open_stream(id, protocols);
      if (!negotiated && negotiated.error().code() == ErrorCode::kTimeout) ++timeouts;
      ++done;
    };
    for (int i = 0; i < 40; ++i) {
      a.swarm->spawn(open(a.swarm->shared_from_this(), established.connection_id, timed_out, finished));
    }
    for (int i = 0; i < 200 && mute.opened < 32; ++i) co_await pause();
    co_await pause(std::chrono::milliseconds(20));
    EXPECT_EQ(mute.opened, 32);
    clock.advance(std::chrono::seconds(10));
    for (int i = 0; i < 200 && mute.opened < 40; ++i) co_await pause();
    EXPECT_EQ(timed_out, 32);
    EXPECT_EQ(mute.opened, 40);
    clock.advance(std::chrono::seconds(10));
    for (int i = 0; i < 200 && finished < 40; ++i) co_await pause();
    EXPECT_EQ(timed_out, 40);
  };
  run(io, body());
}

// Emits one event per inbound stream, as a behaviour serving requests does.
class Announcer final : public Behaviour {
 public:
  std::string_view name() const override { return "announcer"; }
  std::vector<std::string> protocols() const override { return {"/x/announce/1"}; }
  void on_inbound_stream(InboundStream in) override {
    auto swarm = this->swarm();
    swarm->spawn(announce(swarm, in.connection_id, std::shared_ptr<quorbelle::io::AsyncStream>(std::move(in.stream))));
  }
  static Task<void> announce(std::shared_ptr<Swarm> swarm, ConnectionId id,
                             std::shared_ptr<quorbelle::io::AsyncStream> stream) {
    co_await swarm->event_room(id);
    swarm->emit(id, BehaviourEvent{"announcer", std::any(stream)});
  }
};

// An owner that does not take events: one connection's events stop at the
// buffer (7), the connection takes no new streams meanwhile, and every event still
// arrives once the owner reads (before, the queue grew with each stream).
TEST(Swarm, EventsOfOneConnectionWaitWithinTheirBuffer) {
  asio::io_context io;
  Node a(io), b(io);
  b.swarm->add_behaviour(std::make_shared<Announcer>());
  auto body = [&]() -> Task<void> {
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    (void)co_await next_of<ConnectionEstablished>(*a.swarm);
    std::vector<std::unique_ptr<quorbelle::io::AsyncStream>> streams;
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> protocols{"/x/announce/1"};
      auto negotiated = co_await a.swarm->open_stream(b.peer, protocols);
      EXPECT_TRUE(negotiated);
      if (!negotiated) co_return;
      auto written = co_await negotiated->stream->write_all(Bytes(1, 1));
      EXPECT_TRUE(written);
      streams.push_back(std::move(negotiated->stream));
    }
    co_await pause(std::chrono::milliseconds(100));
    int queued = 0, total = 0;
    while (auto event = b.swarm->try_next_event()) {
      if (std::holds_alternative<BehaviourEvent>(*event)) ++queued;
    }
    EXPECT_EQ(queued, 7);
    total = queued;
    for (int i = 0; i < 200 && total < 20; ++i) {
      co_await pause();
      while (auto event = b.swarm->try_next_event()) {
        if (std::holds_alternative<BehaviourEvent>(*event)) ++total;
      }
    }
    EXPECT_EQ(total, 20);
  };
  run(io, body());
}

// Connections from one address beyond the 8 that may upgrade at once wait for
// a turn instead of being closed (people behind one NAT who connect together);
// a turn frees as an upgrade ends. The wait has its own bound (24): past it the
// address is refused, counted, while other addresses still get in. Before, the
// ninth connection of an address was closed at once.
TEST(Swarm, InboundConnectionsOfOneAddressWaitTheirTurn) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;  // upgrades never time out here
  SwarmConfig config;
  config.clock = &clock;
  Node a(io, config), b(io);
  auto body = [&]() -> Task<void> {
    auto endpoint = *tcp::tcp_endpoint(a.address);
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
    auto from = [&](const char* ip) {
      auto s = std::make_unique<asio::ip::tcp::socket>(io);
      s->open(asio::ip::tcp::v4());
      s->bind({asio::ip::make_address_v4(ip), 0});
      s->connect(endpoint);
      return s;
    };
    auto incoming = [&](int n) -> Task<void> {
      for (int seen = 0; seen < n;) {
        auto event = co_await a.swarm->next_event();
        seen += std::holds_alternative<IncomingConnection>(event);
      }
    };
    for (int i = 0; i < 8; ++i) silent.push_back(from("127.0.0.2"));
    co_await incoming(8);
    // The ninth waits: the listener's hello (the first step of its upgrade) does
    // not come, and the connection stays open.
    auto ninth = from("127.0.0.2");
    co_await incoming(1);
    std::uint8_t byte = 0;
    ninth->non_blocking(true);
    co_await pause(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    ninth->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block) << ec.message();
    ninth->non_blocking(false);
    EXPECT_EQ(a.swarm->refused_incoming(), 0u);
    // Up to 24 wait; one more from that address is refused.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> waiting;
    for (int i = 0; i < 23; ++i) waiting.push_back(from("127.0.0.2"));
    co_await incoming(23);
    auto over = from("127.0.0.2");
    auto [over_ec, over_n] = co_await over->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(over_ec) << "past the queue an address is closed at once";
    EXPECT_EQ(a.swarm->refused_incoming(), 1u);
    // Another address is not held up by them.
    (void)b.swarm->dial(DialOpts::address(a.dial_address()));
    auto established = co_await next_of<ConnectionEstablished>(*b.swarm);
    EXPECT_EQ(established.peer, a.peer);
    // One of the eight goes: its turn passes to the ninth, whose upgrade starts.
    silent.front()->close();
    auto [hello_ec, hello_n] =
        co_await ninth->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(hello_ec) << hello_ec.message();
    EXPECT_EQ(hello_n, 1u);
    EXPECT_EQ(a.swarm->refused_incoming(), 1u);
  };
  run(io, body());
}

// The pending slots are shared among source addresses: two hosts that hold
// every one of them give up slots, newest waiting first, to a third, until no
// address holds two more than another. Before, the third was refused until
// their upgrades timed out.
TEST(Swarm, PendingSlotsAreSharedAmongSourceAddresses) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;  // upgrades never time out here
  SwarmConfig config;
  config.clock = &clock;
  config.limits.max_pending_incoming = 8;
  config.limits.max_pending_incoming_per_address = 2;
  config.limits.max_queued_incoming_per_address = 6;
  Node a(io, config);
  auto body = [&]() -> Task<void> {
    auto endpoint = *tcp::tcp_endpoint(a.address);
    auto from = [&](const char* ip) {
      auto s = std::make_unique<asio::ip::tcp::socket>(io);
      s->open(asio::ip::tcp::v4());
      s->bind({asio::ip::make_address_v4(ip), 0});
      s->connect(endpoint);
      return s;
    };
    auto incoming = [&](int n) -> Task<void> {
      for (int seen = 0; seen < n;) {
        auto event = co_await a.swarm->next_event();
        seen += std::holds_alternative<IncomingConnection>(event);
      }
    };
    // Whether the swarm has closed the socket: its end has come (a hello before
    // it is read past).
    auto closed = [&](asio::ip::tcp::socket& s) {
      s.non_blocking(true);
      std::array<std::uint8_t, 64> bytes{};
      boost::system::error_code ec;
      while (!ec) s.read_some(asio::buffer(bytes), ec);
      s.non_blocking(false);
      return ec != asio::error::would_block;
    };
    // Two upgrading and two waiting from each of two hosts: all eight slots.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> second, third;
    for (int i = 0; i < 4; ++i) second.push_back(from("127.0.0.2"));
    co_await incoming(4);
    for (int i = 0; i < 4; ++i) third.push_back(from("127.0.0.3"));
    co_await incoming(4);
    // A third host gets two of them, one from each, and then no more.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fourth;
    for (int i = 0; i < 3; ++i) fourth.push_back(from("127.0.0.4"));
    for (int given = 0; given < 2;) {
      auto event = co_await a.swarm->next_event();
      given += std::holds_alternative<IncomingConnectionError>(event);
    }
    for (int i = 0; i < 1000 && a.swarm->refused_incoming() == 0; ++i) co_await pause();
    co_await pause(std::chrono::milliseconds(20));  // the closes' ends cross the loopback
    EXPECT_TRUE(closed(*second.back())) << "the newest waiting of the first host gave way";
    EXPECT_TRUE(closed(*third.back())) << "the newest waiting of the second host gave way";
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(closed(*second[i])) << i;
      EXPECT_FALSE(closed(*third[i])) << i;
    }
    EXPECT_FALSE(closed(*fourth[0]));
    EXPECT_FALSE(closed(*fourth[1]));
    EXPECT_TRUE(closed(*fourth[2])) << "3, 3 and 2 slots: the third host is refused its third";
    EXPECT_EQ(a.swarm->refused_incoming(), 1u);
  };
  run(io, body());
}

// Twenty peers on one machine (one source address) dial one node at once: all
// of them get in. Before, past the eighth pending upgrade of the address the
// rest were aborted.
TEST(Swarm, TwentyPeersOfOneAddressDialingAtOnceAllGetIn) {
  asio::io_context io;
  Node hub(io);
  std::vector<std::unique_ptr<Node>> peers;
  for (int i = 0; i < 20; ++i) peers.push_back(std::make_unique<Node>(io));
  auto body = [&]() -> Task<void> {
    for (auto& p : peers) (void)p->swarm->dial(DialOpts::address(hub.dial_address()));
    auto connected = [&] {
      return std::count_if(peers.begin(), peers.end(), [&](const auto& p) { return hub.swarm->is_connected(p->peer); });
    };
    for (int i = 0; i < 500 && connected() < 20; ++i) {
      while (hub.swarm->try_next_event()) {
      }
      co_await pause(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(connected(), 20);
    EXPECT_EQ(hub.swarm->refused_incoming(), 0u);
  };
  run(io, body());
}

// Peers that connect and fail in a loop, with an owner not taking events: at most
// the unsolicited buffer of their events waits; the rest are only counted.
TEST(Swarm, EventsPeersCauseWithoutAConnectionAreBounded) {
  asio::io_context io;
  SwarmConfig config;
  config.unsolicited_event_buffer = 4;
  config.limits.max_pending_incoming_per_address = std::nullopt;  // all come from 127.0.0.1
  Node a(io, config);
  auto body = [&]() -> Task<void> {
    auto endpoint = *tcp::tcp_endpoint(a.address);
    (void)a.swarm->try_next_event();  // the listen address
    for (int i = 0; i < 10; ++i) {
      asio::ip::tcp::socket s(io);
      s.connect(endpoint);
      s.close();
    }
    for (int i = 0; i < 500 && a.swarm->dropped_events() < 16; ++i) co_await pause();
    EXPECT_EQ(a.swarm->dropped_events(), 16u);
    int queued = 0;
    while (auto e = a.swarm->try_next_event()) {
      queued += std::holds_alternative<IncomingConnection>(*e) || std::holds_alternative<IncomingConnectionError>(*e);
    }
    EXPECT_EQ(queued, 4);
  };
  run(io, body());
}

// A dial with several addresses: as soon as one attempt wins, the others are
// cancelled (before, a slower attempt ran on until its own upgrade ended).
TEST(Swarm, LosingDialAttemptsAreCancelledWhenOneWins) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;  // the loser's upgrade never times out
  SwarmConfig config;
  config.clock = &clock;
  config.upgrade_timeout = std::chrono::minutes(5);
  Node a(io, config), b(io);
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto body = [&]() -> Task<void> {
    DialOpts opts = DialOpts::peer_id(b.peer);
    opts.addresses = {Multiaddr::from_tcp(silent.local_endpoint().address(), silent.local_endpoint().port()),
                      b.dial_address()};
    EXPECT_TRUE(a.swarm->dial(opts));
    auto loser = co_await silent.async_accept(asio::use_awaitable);
    auto established = co_await next_of<ConnectionEstablished>(*a.swarm);
    EXPECT_EQ(established.peer, b.peer);
    // The silent address's socket is closed by us: its read ends.
    Bytes buf(64);
    for (;;) {
      auto [ec, n] = co_await loser.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    EXPECT_FALSE(a.swarm->is_dialing(b.peer));
  };
  run(io, body());
}

// An IPv6 listener accepts (the accepted socket used to be refused IPV6_V6ONLY).
TEST(Swarm, ConnectionsOverIPv6Loopback) {
  asio::io_context io;
  Node a(io), b(io);
  auto listener = b.swarm->listen_on(*Multiaddr::from_string("/ip6/::1/tcp/0"));
  if (!listener) GTEST_SKIP() << "no IPv6 loopback here";
  Multiaddr v6;
  for (const auto& addr : b.swarm->listen_addresses()) {
    if (addr.to_string().starts_with("/ip6/")) v6 = addr;
  }
  auto body = [&]() -> Task<void> {
    (void)a.swarm->dial(DialOpts::address(*v6.with_p2p(b.peer)));
    auto out = co_await next_of<ConnectionEstablished>(*a.swarm);
    auto in = co_await next_of<ConnectionEstablished>(*b.swarm);
    EXPECT_EQ(out.peer, b.peer);
    EXPECT_EQ(in.peer, a.peer);
    EXPECT_EQ(in.endpoint.send_back_addr.to_string().rfind("/ip6/::1/tcp/", 0), 0u);
    auto echoed = co_await echo_once(*a.swarm, b.peer, Bytes(5000, 6));
    EXPECT_TRUE(echoed);
  };
  run(io, body());
}

// Keeps every inbound stream of its protocol open; whether those streams keep
// their connection is the test's to choose.
class Holder final : public Behaviour {
 public:
  explicit Holder(bool keeps) : keeps_(keeps) {}
  std::string_view name() const override { return "holder"; }
  std::vector<std::string> protocols() const override { return {"/x/hold/1"}; }
  bool streams_keep_alive() const override { return keeps_; }
  void on_inbound_stream(InboundStream stream) override { held.push_back(std::move(stream.stream)); }
  std::vector<std::unique_ptr<quorbelle::io::AsyncStream>> held;

 private:
  bool keeps_;
};

// What keeps a connection past the idle timeout, on the clock of both ends: its
// streams that keep it (open, or opened and closed since the last look), a
// keep-alive hold at both ends; not streams opened as not keeping it, nor a
// hold at one end only (the other end closes it).
TEST(Swarm, OnlyWhatKeepsAConnectionKeepsItPastTheIdleTimeout) {
  enum class Use { kNothing, kKeepingStream, kNonKeepingStreams, kHolds, kHoldAtOneEnd, kShortExchanges };
  struct Case {
    const char* what;
    Use use;
    bool stays;
  };
  const Case cases[] = {
      {"nothing", Use::kNothing, false},
      {"a stream that keeps it, held open", Use::kKeepingStream, true},
      {"long-lived streams that do not keep it", Use::kNonKeepingStreams, false},
      {"a keep-alive hold at each end", Use::kHolds, true},
      {"a keep-alive hold at one end", Use::kHoldAtOneEnd, false},
      {"an echo every 100 s, each over between two looks", Use::kShortExchanges, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    quorbelle::runtime::ManualClock clock;
    SwarmConfig config;
    config.clock = &clock;
    Node a(io, config), b(io, config);
    const bool keeping = c.use != Use::kNonKeepingStreams;
    auto a_holder = std::make_shared<Holder>(keeping), b_holder = std::make_shared<Holder>(keeping);
    a.swarm->add_behaviour(a_holder);
    b.swarm->add_behaviour(b_holder);
    auto body = [&]() -> Task<void> {
      (void)a.swarm->dial(DialOpts::address(b.dial_address()));
      auto up = co_await next_of<ConnectionEstablished>(*a.swarm);
      while (!b.swarm->is_connected(a.peer)) co_await pause(std::chrono::milliseconds(1));
      const ConnectionId b_side = b.swarm->connections_of(a.peer).at(0);
      std::vector<std::unique_ptr<quorbelle::io::AsyncStream>> mine;
      std::shared_ptr<void> a_hold, b_hold;
      if (c.use == Use::kKeepingStream || c.use == Use::kNonKeepingStreams) {
        const auto keep = keeping ? StreamKeepAlive::kYes : StreamKeepAlive::kNo;
        std::vector<std::string> protocols{"/x/hold/1"};
        auto opened = co_await a.swarm->open_stream(up.connection_id, std::move(protocols), keep);
        if (!opened) co_return ADD_FAILURE() << opened.error().message();
        const Bytes byte(1, 1);
        EXPECT_TRUE(co_await opened->stream->write_all(byte));
        mine.push_back(std::move(opened->stream));
        while (b_holder->held.empty()) co_await pause(std::chrono::milliseconds(1));
      }
      if (c.use == Use::kHolds || c.use == Use::kHoldAtOneEnd) a_hold = a.swarm->keep_alive(up.connection_id);
      if (c.use == Use::kHolds) b_hold = b.swarm->keep_alive(b_side);
      EXPECT_EQ(a.swarm->keep_alive(up.connection_id + 1000), nullptr) << "a hold on no connection";
      // Past twice the timeout, the idle checks running every 30 s on the way.
      for (int step = 1; step <= 42 && a.swarm->num_connections() > 0; ++step) {
        clock.advance(std::chrono::seconds(30));
        co_await pause(std::chrono::milliseconds(2));
        if (c.use == Use::kShortExchanges && step % 3 == 0) {
          auto echoed = co_await echo_once(*a.swarm, b.peer, Bytes(10, 7));
          EXPECT_TRUE(echoed);
        }
      }
      for (int i = 0; i < 200 && !c.stays && a.swarm->num_connections() > 0; ++i) {
        co_await pause(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(a.swarm->num_connections(), c.stays ? 1u : 0u);
      if (c.stays) {
        // Once the last reason goes, the connection closes one timeout later.
        mine.clear();
        b_holder->held.clear();
        a_hold.reset();
        b_hold.reset();
        for (int step = 1; step <= 22 && a.swarm->num_connections() > 0; ++step) {
          clock.advance(std::chrono::seconds(30));
          co_await pause(std::chrono::milliseconds(2));
        }
        for (int i = 0; i < 200 && a.swarm->num_connections() > 0; ++i) co_await pause(std::chrono::milliseconds(5));
        EXPECT_EQ(a.swarm->num_connections(), 0u) << "kept once nothing kept it";
      }
    };
    run(io, body());
  }
}

}  // namespace
}  // namespace p2p
