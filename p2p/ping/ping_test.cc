#include "p2p/ping/ping.h"

#include <array>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "p2p/request_response/node_testing.h"
#include "p2p/swarm/echo_behaviour.h"

namespace p2p::ping {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using p2p::testing::connect;
using p2p::testing::next_behaviour_event;
using p2p::testing::TestNode;
using p2p::testing::wait_sleepers;
using p2p::testing::yield_for;
using quorbelle::io::Task;

struct PingNode : TestNode {
  PingNode(asio::io_context& io, quorbelle::runtime::Clock* clock) : TestNode(io) {
    Config c;
    c.clock = clock;
    ping = std::make_shared<Behaviour>(c);
    swarm->add_behaviour(ping);
  }
  std::shared_ptr<Behaviour> ping;
};

// Takes ping streams and never answers them.
class Silent final : public p2p::Behaviour {
 public:
  std::string_view name() const override { return "silent"; }
  std::vector<std::string> protocols() const override { return {kProtocol}; }
  void on_inbound_stream(InboundStream in) override { held.push_back(std::move(in.stream)); }
  std::vector<std::unique_ptr<quorbelle::io::AsyncStream>> held;
};

TEST(Ping, FailureDisplay) {
  EXPECT_EQ((Failure{Failure::Kind::kTimeout, {}}.to_string()), "Timeout");
  EXPECT_EQ((Failure{Failure::Kind::kUnsupported, {}}.to_string()), "Unsupported");
  EXPECT_EQ((Failure{Failure::Kind::kOther, quorbelle::Error(quorbelle::ErrorCode::kClosed, "stream reset")}
                 .to_string()),
            "Other(stream reset)");
  Config defaults;
  EXPECT_EQ(defaults.interval, std::chrono::seconds(15));
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(20));
}

TEST(Ping, BothSidesPingWithRttAndConnectionId) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  PingNode a(io, &clock), b(io, &clock);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto conn = a.swarm->connections_of(b.peer).at(0);
    auto first = co_await next_behaviour_event<Event>(*a.swarm, "ping");
    EXPECT_EQ(first.peer, b.peer);
    EXPECT_EQ(first.connection_id, conn);
    EXPECT_FALSE(first.failure);
    EXPECT_GE(first.rtt.count(), 0);
    auto theirs = co_await next_behaviour_event<Event>(*b.swarm, "ping");
    EXPECT_EQ(theirs.peer, a.peer);
    EXPECT_FALSE(theirs.failure);
    // The next ping waits for the interval.
    co_await wait_sleepers(clock, 2);
    clock.advance(std::chrono::seconds(15));
    auto second = co_await next_behaviour_event<Event>(*a.swarm, "ping");
    EXPECT_FALSE(second.failure);
  };
  run(io, body());
}

// One timeout is kept quiet; the second in a row is reported.
TEST(Ping, SecondTimeoutInARowIsReported) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  PingNode a(io, &clock);
  TestNode b(io);
  auto silent = std::make_shared<Silent>();
  b.swarm->add_behaviour(silent);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    co_await wait_sleepers(clock, 1);  // the first ping's time limit
    clock.advance(std::chrono::seconds(20));
    co_await wait_sleepers(clock, 1);  // the interval
    co_await yield_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p2p::testing::drain_behaviour_events<Event>(*a.swarm, "ping").empty());
    clock.advance(std::chrono::seconds(15));
    co_await wait_sleepers(clock, 1);
    while (silent->held.size() < 2) co_await yield_for();
    clock.advance(std::chrono::seconds(20));
    auto failed = co_await next_behaviour_event<Event>(*a.swarm, "ping");
    EXPECT_TRUE(failed.failure);
    if (failed.failure) {
      EXPECT_EQ(failed.failure->to_string(), "Timeout");
    }
  };
  run(io, body());
}

// A peer without the protocol: Unsupported once, then nothing more.
TEST(Ping, UnsupportedReportedOnceThenIdle) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  PingNode a(io, &clock);
  TestNode b(io);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto event = co_await next_behaviour_event<Event>(*a.swarm, "ping");
    EXPECT_TRUE(event.failure);
    if (event.failure) {
      EXPECT_EQ(event.failure->to_string(), "Unsupported");
    }
    co_await yield_for(std::chrono::milliseconds(10));
    EXPECT_EQ(clock.sleepers(), 0u);  // no further ping scheduled
    clock.advance(std::chrono::seconds(60));
    co_await yield_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p2p::testing::drain_behaviour_events<Event>(*a.swarm, "ping").empty());
  };
  run(io, body());
}

// Answers ping streams like a ping peer and records the connection each came on.
class CountingAnswerer final : public p2p::Behaviour {
 public:
  std::string_view name() const override { return "answerer"; }
  std::vector<std::string> protocols() const override { return {kProtocol}; }
  void on_inbound_stream(InboundStream in) override {
    ++streams_on[in.connection_id];
    swarm()->spawn(echo(std::move(in.stream)));
  }
  static Task<void> echo(std::unique_ptr<quorbelle::io::AsyncStream> s) {
    std::array<std::uint8_t, kPingSize> buf{};
    for (;;) {
      auto got = co_await quorbelle::io::read_exact(*s, buf);
      if (!got) co_return;
      auto sent = co_await s->write_all(quorbelle::ByteView(buf.data(), buf.size()));
      if (!sent) co_return;
    }
  }
  std::map<ConnectionId, int> streams_on;
};

// The ping loop of a connection ends when the connection closes, not at the end
// of its 15 s wait.
TEST(Ping, AConnectionsLoopEndsWhenTheConnectionCloses) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  PingNode a(io, &clock), b(io, nullptr);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)co_await next_behaviour_event<Event>(*a.swarm, "ping");
    co_await wait_sleepers(clock, 1);
    EXPECT_TRUE(a.swarm->disconnect_peer_id(b.peer));
    (void)co_await p2p::testing::next_swarm_event<ConnectionClosed>(*a.swarm);
    for (int i = 0; i < 2000 && clock.sleepers() > 0; ++i) co_await yield_for();
    EXPECT_EQ(clock.sleepers(), 0u);
  };
  run(io, body());
}

// With two connections to one peer, each connection is pinged on itself (before,
// every ping went on the newest one and the other was never pinged).
TEST(Ping, EachConnectionIsPingedOnItself) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  PingNode a(io, &clock);
  TestNode b(io);
  auto answerer = std::make_shared<CountingAnswerer>();
  b.swarm->add_behaviour(answerer);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    while (b.swarm->connections_of(a.peer).size() < 2) co_await yield_for();
    std::set<ConnectionId> pinged;
    while (pinged.size() < 2) {
      auto event = co_await next_behaviour_event<Event>(*a.swarm, "ping");
      EXPECT_FALSE(event.failure);
      pinged.insert(event.connection_id);
    }
    auto ours = a.swarm->connections_of(b.peer);
    EXPECT_EQ(pinged, (std::set<ConnectionId>(ours.begin(), ours.end())));
    // b saw one stream on each of its two connections.
    auto theirs = b.swarm->connections_of(a.peer);
    EXPECT_EQ(theirs.size(), 2u);
    if (theirs.size() != 2) co_return;
    EXPECT_EQ(answerer->streams_on[theirs[0]], 1);
    EXPECT_EQ(answerer->streams_on[theirs[1]], 1);
  };
  run(io, body());
}

// Connections waiting for their next ping hold no task or timer of their own: the
// three connections here share one sleeper on the clock, and each is pinged again
// at the interval, on itself.
TEST(Ping, ConnectionsBetweenPingsShareOneTimer) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  PingNode a(io, &clock);
  TestNode b(io);
  auto answerer = std::make_shared<CountingAnswerer>();
  b.swarm->add_behaviour(answerer);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    for (int i = 0; i < 2; ++i) (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    std::map<ConnectionId, int> pinged;
    while (pinged.size() < 3) {
      auto event = co_await next_behaviour_event<Event>(*a.swarm, "ping");
      EXPECT_FALSE(event.failure);
      ++pinged[event.connection_id];
    }
    co_await yield_for(std::chrono::milliseconds(10));
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(std::chrono::seconds(14));
    co_await yield_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p2p::testing::drain_behaviour_events<Event>(*a.swarm, "ping").empty());
    clock.advance(std::chrono::seconds(1));
    for (int i = 0; i < 3; ++i) {
      auto event = co_await next_behaviour_event<Event>(*a.swarm, "ping");
      EXPECT_FALSE(event.failure);
      ++pinged[event.connection_id];
    }
    auto ours = a.swarm->connections_of(b.peer);
    EXPECT_EQ(ours.size(), 3u);
    for (auto id : ours) EXPECT_EQ(pinged[id], 2) << id;
    for (const auto& [id, n] : answerer->streams_on) EXPECT_EQ(n, 2) << id;
  };
  run(io, body());
}

// A peer gets at most two inbound ping streams answered at once; a third is reset.
TEST(Ping, ThirdInboundStreamOfAPeerIsRefused) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  PingNode b(io, &clock);
  TestNode a(io);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    std::vector<std::unique_ptr<quorbelle::io::AsyncStream>> streams;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> proposals{kProtocol, kProtocol};
      auto negotiated = co_await a.swarm->open_stream(b.peer, std::move(proposals));
      EXPECT_TRUE(negotiated);
      if (!negotiated) co_return;
      streams.push_back(std::move(negotiated->stream));
      // Let b take it before the next one, so the order is the opening order.
      co_await yield_for(std::chrono::milliseconds(5));
    }
    std::array<std::uint8_t, kPingSize> payload{};
    payload.fill(7);
    for (int i = 0; i < 3; ++i) {
      auto written = co_await streams[i]->write_all(quorbelle::ByteView(payload.data(), payload.size()));
      std::array<std::uint8_t, kPingSize> echo{};
      auto read = co_await quorbelle::io::read_exact(*streams[i], echo);
      if (i < 2) {
        EXPECT_TRUE(written && read) << i;
        EXPECT_EQ(echo, payload);
      } else {
        EXPECT_FALSE(read) << "a third stream must not be answered";
      }
    }
    // Once one closes, a new stream is answered again.
    streams[0].reset();
    co_await yield_for(std::chrono::milliseconds(5));
    std::vector<std::string> proposals{kProtocol, kProtocol};
    auto again = co_await a.swarm->open_stream(b.peer, std::move(proposals));
    EXPECT_TRUE(again);
    if (!again) co_return;
    auto written = co_await again->stream->write_all(quorbelle::ByteView(payload.data(), payload.size()));
    std::array<std::uint8_t, kPingSize> echo{};
    auto read = co_await quorbelle::io::read_exact(*again->stream, echo);
    EXPECT_TRUE(written && read);
  };
  run(io, body());
}

// Dropping a swarm while a long stream, a dial to a silent host and pings are in
// flight: every task ends, nothing is used after it is freed (ASan), and nothing
// is left behind (the swarm itself is freed, LeakSanitizer finds no frame).
TEST(Ping, DroppingASwarmWithWorkInFlightEndsEveryTask) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  std::weak_ptr<Swarm> gone;
  std::weak_ptr<Behaviour> ping_gone;
  {
    auto a = std::make_unique<PingNode>(io, &clock);
    PingNode b(io, &clock);
    b.swarm->add_behaviour(std::make_shared<EchoBehaviour>(std::vector<std::string>{"/x/echo/1"}));
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto body = [&]() -> Task<void> {
      co_await connect(*a, b);
      // A ping answered, the next one waiting for its interval.
      (void)co_await next_behaviour_event<Event>(*a->swarm, "ping");
      // A dial that never gets an answer.
      (void)a->swarm->dial(DialOpts::address(Multiaddr::from_tcp(silent.local_endpoint().address(),
                                                                  silent.local_endpoint().port())));
      // A stream in the middle of a transfer.
      std::vector<std::string> protocols{"/x/echo/1"};
      auto negotiated = co_await a->swarm->open_stream(b.peer, std::move(protocols));
      EXPECT_TRUE(negotiated);
      if (negotiated) {
        auto written = co_await negotiated->stream->write_all(Bytes(100000, 1));
        EXPECT_TRUE(written);
        a->swarm->spawn([](std::unique_ptr<quorbelle::io::AsyncStream> s) -> Task<void> {
          Bytes buf(1000);
          for (;;) {
            auto n = co_await s->read_some(buf);
            if (!n || *n == 0) co_return;
          }
        }(std::move(negotiated->stream)));
      }
      co_await yield_for(std::chrono::milliseconds(5));
    };
    run(io, body());
    gone = a->swarm;
    ping_gone = a->ping;
    PeerId a_peer = a->peer;
    // The owner's handle and behaviour go, without shutdown().
    a->swarm.reset();
    a->ping.reset();
    a.reset();
    auto settle = [&]() -> Task<void> {
      // The behaviour's last task may let go of it a turn after the swarm's did.
      for (int i = 0; i < 500 && (!gone.expired() || !ping_gone.expired() || b.swarm->is_connected(a_peer)); ++i) {
        co_await yield_for();
      }
    };
    run(io, settle());
    EXPECT_TRUE(gone.expired()) << "a task still holds the dropped swarm";
    EXPECT_TRUE(ping_gone.expired());
    EXPECT_FALSE(b.swarm->is_connected(a_peer));
  }
}

}  // namespace
}  // namespace p2p::ping
