#include "p2p/ping/ping.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "p2p/request_response/node_testing.h"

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

}  // namespace
}  // namespace p2p::ping
