/*
 * Runs pairs of complete nodes over loopback in one process, driving them from coroutines that
 * dial, wait for particular swarm events and echo data. The tests compare QUIC with TCP as the
 * swarm's owner sees them, put load on QUIC with several threads, and check how a wrong peer id
 * and a filtered address are reported. Both nodes of a test share one io_context. The loopback
 * permission is an environment variable, hence state shared by the whole process, and each node's
 * constructor switches it on.
 */
#include "p2p/swarm/quic_adapter.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "p2p/swarm/echo_behaviour.h"
#include "p2p/swarm/secure_upgrader.h"
#include "p2p/tcp/dial_filter.h"
#include "p2p/tcp/loopback_testing.h"

namespace p2p {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using quorbelle::io::Task;

// A node on TCP (with the private-network key) and QUIC, listening on both.
struct DualNode {
  explicit DualNode(asio::io_context& io) : identity(Ed25519KeyPair::generate()) {
    ::setenv(tcp::kAllowLoopbackEnv, "1", 1);
    TcpSwarmOptions options;
    // Both nodes get the same key, since the TCP upgrade cannot succeed between different ones.
    // The QUIC path does not use it.
    options.psk = *pnet::PreSharedKey::from_bytes(Bytes(32, 9));
    options.quic = true;
    swarm = *build_tcp_swarm(io.get_executor(), identity, std::move(options));
    swarm->add_behaviour(std::make_shared<EchoBehaviour>(std::vector<std::string>{"/x/echo/1"}));
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; the port
    // chosen is read back from listen_addresses() below.
    EXPECT_TRUE(swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
    EXPECT_TRUE(swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1")));
    // Sorts the bound addresses by transport and appends the node's peer id, so a dial to either
    // one also states whom it expects to find.
    for (const auto& a : swarm->listen_addresses()) {
      (a.has(proto::kQuicV1) ? quic : tcp) = *a.with_p2p(swarm->local_peer_id());
    }
  }
  ~DualNode() { swarm->shutdown(); }

  Ed25519KeyPair identity;
  std::shared_ptr<Swarm> swarm;
  Multiaddr tcp;
  Multiaddr quic;
};

// Waits for the next event of type E and discards the others on the way. Tests must therefore ask
// for events in the order they occur: waiting for a close first would swallow the establishment
// before it. If no such event comes, the wait does not end.
template <class E>
Task<E> next_of(Swarm& swarm) {
  for (;;) {
    auto event = co_await swarm.next_event();
    if (auto* e = std::get_if<E>(&event)) co_return std::move(*e);
  }
}

// The peer id and payload are taken by value because the coroutine suspends; the swarm is a
// reference and must outlive it.
Task<Result<Bytes>> echo_over(Swarm& from, PeerId to, std::shared_ptr<const Bytes> payload) {
  std::vector<std::string> protocols{std::string("/x/echo/1")};
  auto negotiated = co_await from.open_stream(to, std::move(protocols));
  if (!negotiated) co_return negotiated.error();
  co_return co_await send_and_collect(std::move(negotiated->stream), payload, payload->size() + 1);
}

TEST(QuicSwarm, BothTransportsCarryTheSameBehaviourAndEvents) {
  asio::io_context io;
  DualNode a(io), b(io);
  // Confirms that the address filed as QUIC really is a UDP one: "/udp/" has to start at index 14,
  // right after the IP part.
  ASSERT_EQ(a.quic.to_string().find("/udp/"), std::string("/ip4/127.0.0.1").size());
  auto body = [&]() -> Task<void> {
    Bytes data(2 * 1024 * 1024 + 3);
    // The shifted term changes every 2048 bytes, so neighbouring blocks differ and a lost or
    // swapped block shows up. Byte 0 is 0 and byte 2048 is 1. The odd length leaves a partial
    // block at the end.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    auto payload = std::make_shared<const Bytes>(std::move(data));
    // Each round ends with the connection closed on both sides, so the TCP round cannot run over
    // the QUIC connection left from the first.
    for (const Multiaddr* target : {&b.quic, &b.tcp}) {
      EXPECT_TRUE(a.swarm->dial(DialOpts::address(*target)));
      auto out = co_await next_of<ConnectionEstablished>(*a.swarm);
      auto in = co_await next_of<ConnectionEstablished>(*b.swarm);
      EXPECT_EQ(out.peer, b.swarm->local_peer_id());
      EXPECT_EQ(in.peer, a.swarm->local_peer_id());
      EXPECT_EQ(out.endpoint.address, *target);
      // The accepting side knows the transport just from the address the peer came from, so the
      // QUIC component must be present exactly in the QUIC round.
      EXPECT_EQ(in.endpoint.send_back_addr.has(proto::kQuicV1), target == &b.quic);
      auto echoed = co_await echo_over(*a.swarm, b.swarm->local_peer_id(), payload);
      EXPECT_TRUE(echoed) << target->to_string();
      if (echoed) {
        EXPECT_TRUE(*echoed == *payload) << target->to_string();
      }
      // Closing ends it on both sides, with the remote's side told why.
      EXPECT_TRUE(a.swarm->disconnect_peer_id(b.swarm->local_peer_id()));
      auto closed_here = co_await next_of<ConnectionClosed>(*a.swarm);
      auto closed_there = co_await next_of<ConnectionClosed>(*b.swarm);
      EXPECT_FALSE(closed_here.cause.has_value());
      EXPECT_TRUE(closed_there.cause.has_value());
      EXPECT_EQ(closed_there.num_established, 0u);
    }
  };
  run(io, body());
}

// The network loop's io_context may run on many threads: the swarm keeps to its
// strand, and QUIC's socket reads, timers and flushes must keep to the same one
// (an ngtcp2 connection used from two threads at once aborts the process or
// garbles its packets).
TEST(QuicSwarm, QuicKeepsToTheSwarmsStrandOnAManyThreadedLoop) {
  asio::io_context io;
  // Keeps io.run() from returning in the threads should the loop be briefly without work.
  auto work = asio::make_work_guard(io);
  // Built before any thread starts, so the constructors can call into the swarms directly.
  DualNode a(io), b(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // Failure is reported as -1 because gtest's ASSERT macros use a plain return, which a coroutine
  // does not allow.
  auto body = [&]() -> Task<int> {
    Bytes data(1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
    auto payload = std::make_shared<const Bytes>(std::move(data));
    if (!a.swarm->dial(DialOpts::address(b.quic))) co_return -1;
    auto out = co_await next_of<ConnectionEstablished>(*a.swarm);
    if (out.peer != b.swarm->local_peer_id()) co_return -1;
    int good = 0;
    for (int i = 0; i < 12; ++i) {
      auto echoed = co_await echo_over(*a.swarm, b.swarm->local_peer_id(), payload);
      if (echoed && *echoed == *payload) ++good;
    }
    co_return good;
  };
  // Started on the swarm's own executor, so that its calls into the dialing swarm run on that
  // swarm's strand.
  auto outcome = asio::co_spawn(a.swarm->get_executor(), body(), asio::use_future);
  const bool finished = outcome.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  work.reset();
  // Stops the loop even if work is pending. The threads must be joined before the ASSERT, which
  // may return early: destroying a joinable std::thread terminates the process.
  io.stop();
  for (auto& t : threads) t.join();
  // Checked before get(), which would block on a result that the stopped loop can no longer
  // deliver.
  ASSERT_TRUE(finished);
  EXPECT_EQ(outcome.get(), 12);
}

TEST(QuicSwarm, DialUnderAnotherPeerIdIsAWrongPeerId) {
  asio::io_context io;
  DualNode a(io), b(io);
  auto body = [&]() -> Task<void> {
    // The same socket address with a random id in place of the real one, so the handshake
    // completes against a node the dialer did not ask for.
    auto address = *b.quic.without_p2p().with_p2p(PeerId::random());
    EXPECT_TRUE(a.swarm->dial(DialOpts::address(address)));
    auto out = co_await next_of<OutgoingConnectionError>(*a.swarm);
    EXPECT_EQ(out.error.kind, DialError::Kind::kWrongPeerId);
    EXPECT_EQ(out.error.obtained, b.swarm->local_peer_id());
    EXPECT_EQ(a.swarm->num_connections(), 0u);
  };
  run(io, body());
}

TEST(QuicSwarm, TheDialFilterStandsInFrontOfQuic) {
  asio::io_context io;
  // Built before the variable is cleared, because each constructor sets it. It is set again at the
  // end for later tests.
  DualNode a(io), b(io);
  ::unsetenv(tcp::kAllowLoopbackEnv);
  auto body = [&]() -> Task<void> {
    auto dialed = a.swarm->dial(DialOpts::address(b.quic));
    // The refusal may come at once from dial() or later as an event; either will do, as long as no
    // connection results.
    if (dialed) {
      auto out = co_await next_of<OutgoingConnectionError>(*a.swarm);
      EXPECT_EQ(out.error.kind, DialError::Kind::kTransport);
      EXPECT_EQ(out.error.transport_errors.size(), 1u);
      // EXPECT_EQ lets the test go on after a failure, so the index needs its own guard.
      if (!out.error.transport_errors.empty()) {
        EXPECT_EQ(out.error.transport_errors[0].second.code(), ErrorCode::kUnsupported)
            << out.error.transport_errors[0].second.message();
      }
    }
    EXPECT_EQ(a.swarm->num_connections(), 0u);
  };
  run(io, body());
  ::setenv(tcp::kAllowLoopbackEnv, "1", 1);
}

}  // namespace
}  // namespace p2p
