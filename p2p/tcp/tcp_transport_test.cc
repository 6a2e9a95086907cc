/*
 * Runs the TCP listener, the dial function and the transport built on them against real loopback
 * sockets. Each network test owns an io_context, binds to port 0 so that the system picks a free
 * port, and reads the chosen port back before it dials. The test body is a coroutine that run()
 * drives to its end, so the lambda and all it captures by reference must outlive that call. EXPECT
 * checks do not stop a body, so a body tests a result before it reads the value or the error in
 * it.
 */
#include "p2p/tcp/tcp_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "p2p/tcp/loopback_testing.h"

namespace p2p::tcp {
namespace {

namespace asio = boost::asio;
using testing::run;

// Dereferences the result unchecked, so the text must parse: this is for literals known to be
// valid, not for testing parse errors.
Multiaddr addr(const char* text) { return *Multiaddr::from_string(text); }

TEST(TcpTransport, EndpointOnlyForPlainTcpAddresses) {
  EXPECT_TRUE(tcp_endpoint(addr("/ip4/127.0.0.1/tcp/4001")));
  EXPECT_TRUE(tcp_endpoint(addr("/ip6/::1/tcp/4001")));
  // A trailing peer id is accepted, while the relay suffix and the DNS name below give nullopt: a
  // name has no socket address until it is resolved.
  EXPECT_TRUE(tcp_endpoint(addr("/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA")));
  EXPECT_FALSE(tcp_endpoint(addr("/ip4/127.0.0.1/udp/4001/quic-v1")));
  EXPECT_FALSE(tcp_endpoint(addr("/dns4/example.com/tcp/4001")));
  EXPECT_FALSE(tcp_endpoint(addr("/ip4/127.0.0.1/tcp/4001/p2p-circuit")));
}

TEST(TcpTransport, ListenDialAndSocketOptions) {
  asio::io_context io;
  auto listener = TcpListener::bind(io.get_executor(), addr("/ip4/127.0.0.1/tcp/0"), {}, 1);
  ASSERT_TRUE(listener) << listener.error().message();
  auto local = (*listener)->local_address();
  ASSERT_NE(local.tcp_port().value_or(0), 0);
  auto body = [&]() -> quorbelle::io::Task<bool> {
    // The dial can finish before accept() is even called, because the kernel completes the
    // handshake for a listening socket and queues the connection until it is taken.
    auto dialed = co_await dial(io.get_executor(), local, {});
    EXPECT_TRUE(dialed);
    auto accepted = co_await (*listener)->accept();
    EXPECT_TRUE(accepted);
    if (!dialed || !accepted) co_return false;
    // The dial leaves from an ephemeral port, not from the listener's.
    EXPECT_NE((*dialed)->local_endpoint().port(), (*listener)->local_endpoint().port());
    auto fd = (*dialed)->socket().native_handle();
    // Each variable starts at a value the checks below reject, so a getsockopt call that fails and
    // leaves its variable alone also fails the test.
    int keepalive = 0, idle = 0, nodelay = 0, dial_reuse = 1;
    socklen_t l = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &l);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &l);
    ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &dial_reuse, &l);
    EXPECT_EQ(keepalive, 1);
    // TCP_KEEPIDLE is in seconds; the 30 comes from the default TcpConfig that the dial was given
    // as {}.
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(nodelay, 1);
    EXPECT_EQ(dial_reuse, 0);
    auto written = co_await (*dialed)->write_all(quorbelle::as_bytes("hi"));
    EXPECT_TRUE(written);
    std::uint8_t buf[2];
    auto read = co_await quorbelle::io::read_exact(**accepted, buf);
    EXPECT_TRUE(read);
    co_return true;
  };
  EXPECT_TRUE(run(io, body()));
}

// Two accepts waiting on one listener both wake for one connection; the one
// that finds it taken waits again for the next (before, it failed with EAGAIN,
// which the swarm takes as a listener error and pauses accepting for).
TEST(TcpTransport, AcceptThatFindsTheConnectionTakenWaitsAgain) {
  asio::io_context io;
  auto listener = TcpListener::bind(io.get_executor(), addr("/ip4/127.0.0.1/tcp/0"), {}, 1);
  ASSERT_TRUE(listener) << listener.error().message();
  const auto endpoint = (*listener)->local_endpoint();
  std::vector<Result<std::unique_ptr<TcpStream>>> accepted;
  auto accept_one = [&]() -> quorbelle::io::Task<void> { accepted.push_back(co_await (*listener)->accept()); };
  auto pause = [&](int ms) -> quorbelle::io::Task<void> {
    asio::steady_timer t(io, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
  };
  auto body = [&]() -> quorbelle::io::Task<void> {
    // accept_one has to stay a named object: its coroutine reaches the captures through the lambda
    // itself, which would be gone if a temporary had been spawned.
    asio::co_spawn(io, accept_one(), asio::detached);
    asio::co_spawn(io, accept_one(), asio::detached);
    co_await pause(20);  // both wait for the listener now
    asio::ip::tcp::socket first(io);
    first.connect(endpoint);
    // Polls for about a second at most (200 pauses of 5 ms) and stops at the first result. The
    // further 50 ms give the other accept time to finish wrongly, which the size check would then
    // show.
    for (int i = 0; i < 200 && accepted.empty(); ++i) co_await pause(5);
    co_await pause(50);
    EXPECT_EQ(accepted.size(), 1u) << "one connection, one accept";
    if (accepted.size() != 1) co_return;
    EXPECT_TRUE(accepted[0]) << accepted[0].error().message();
    asio::ip::tcp::socket second(io);
    second.connect(endpoint);
    for (int i = 0; i < 200 && accepted.size() < 2; ++i) co_await pause(5);
    EXPECT_EQ(accepted.size(), 2u);
    if (accepted.size() != 2) co_return;
    EXPECT_TRUE(accepted[1]) << accepted[1].error().message();
  };
  run(io, body());
}

// Inbound IPv6: the accepted socket is connected, so it must not be given
// IPV6_V6ONLY (Linux refuses that with EINVAL and the accept failed); the listening
// socket is IPv6-only, and a listener on :: reports IPv6 addresses.
TEST(TcpTransport, IPv6ListenAcceptAndDial) {
  asio::io_context io;
  TcpTransport transport(io.get_executor());
  auto listener = transport.listen(addr("/ip6/::1/tcp/0"), 1);
  if (!listener) GTEST_SKIP() << "no IPv6 loopback here: " << listener.error().message();
  auto local = (*listener)->addresses().at(0);
  // rfind with position 0 can match at the start only, so this is a prefix test: 0 for a match,
  // npos otherwise.
  EXPECT_EQ(local.to_string().rfind("/ip6/::1/tcp/", 0), 0u) << local.to_string();
  auto body = [&]() -> quorbelle::io::Task<bool> {
    auto dialed = co_await transport.dial(local);
    EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error().message());
    auto accepted = co_await (*listener)->accept();
    EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().message());
    if (!dialed || !accepted) co_return false;
    EXPECT_EQ(accepted->remote_addr, dialed->local_addr);
    auto written = co_await dialed->stream->write_all(quorbelle::as_bytes("v6"));
    EXPECT_TRUE(written);
    std::uint8_t buf[2];
    auto read = co_await quorbelle::io::read_exact(*accepted->stream, buf);
    EXPECT_TRUE(read);
    co_return true;
  };
  EXPECT_TRUE(run(io, body()));

  auto any = transport.listen(addr("/ip6/::/tcp/0"), 2);
  ASSERT_TRUE(any) << any.error().message();
  auto addresses = (*any)->addresses();
  ASSERT_FALSE(addresses.empty());
  for (const auto& a : addresses) EXPECT_EQ(a.to_string().rfind("/ip6/", 0), 0u) << a.to_string();
}

TEST(TcpTransport, UnsupportedAndRefusedDials) {
  asio::io_context io;
  auto body = [&]() -> quorbelle::io::Task<bool> {
    auto zero = co_await dial(io.get_executor(), addr("/ip4/127.0.0.1/tcp/0"), {});
    EXPECT_FALSE(zero);
    if (!zero) {
      EXPECT_EQ(zero.error().code(), quorbelle::ErrorCode::kUnsupported);
    }
    auto unspecified = co_await dial(io.get_executor(), addr("/ip4/0.0.0.0/tcp/5"), {});
    EXPECT_FALSE(unspecified);
    auto quic = co_await dial(io.get_executor(), addr("/ip4/127.0.0.1/udp/5/quic-v1"), {});
    EXPECT_FALSE(quic);
    if (!quic) {
      EXPECT_EQ(quic.error().message(), "multiaddr not supported: /ip4/127.0.0.1/udp/5/quic-v1");
    }
    // A port nobody listens on: find one by binding and closing.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    // The port is read before the close, since a closed acceptor has no local endpoint to ask for.
    auto port = probe.local_endpoint().port();
    probe.close();
    auto refused = co_await dial(io.get_executor(), Multiaddr::from_tcp(asio::ip::make_address_v4("127.0.0.1"), port), {});
    EXPECT_FALSE(refused);
    if (!refused) {
      // Only the one word is compared, because the rest of the message is not fixed by this test.
      EXPECT_NE(refused.error().message().find("refused"), std::string::npos);
    }
    co_return true;
  };
  EXPECT_TRUE(run(io, body()));
}

}  // namespace
}  // namespace p2p::tcp
