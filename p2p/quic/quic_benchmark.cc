// Single-stream throughput on loopback, ours <-> ours, measured in one run: QUIC
// (TLS 1.3 inside QUIC, one QUIC stream) beside TCP + Noise + yamux (no private
// network key, so both stacks encrypt each byte once). Each end runs on its own
// thread; the far end echoes, so every byte crosses both stacks twice. Built with
// the tree, never run by CI.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/quic/quic_transport.h"
#include "p2p/swarm/echo_behaviour.h"
#include "p2p/swarm/secure_upgrader.h"
#include "p2p/tcp/loopback_testing.h"

namespace {

namespace asio = boost::asio;
using quorbelle::io::Task;
using Loop = p2p::tcp::testing::ThreadLoop;
using p2p::tcp::testing::call_on;
using p2p::tcp::testing::run_on;

// A multiple of the 256 KiB chunk used by `send_all()`, which sends whole chunks: 1024 of them.
// Otherwise more than kBytes would be sent and the comparison with the echoed count would fail.
constexpr std::size_t kBytes = 256u * 1024 * 1024;

// Kept for the summary in `main()`. A value stays 0 if its benchmark was filtered out or ended
// before measuring.
double g_quic = 0, g_tcp = 0;

// Takes the payload of one direction: 256 MiB echoed in 2 seconds counts as 128 MiB/s, although
// the bytes crossed the connection twice.
double mib_per_s(std::size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

Task<void> send_all(std::shared_ptr<quorbelle::io::AsyncStream> stream) {
  quorbelle::Bytes chunk(256 * 1024, 0x61);
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
    auto written = co_await stream->write_all(chunk);
    if (!written) co_return;
  }
  // Closing the write side is what ends the run: `echo()` reads the end of the stream and closes
  // its own side, and that ends the read loop in `pump()`.
  auto closed = co_await stream->close_write();
  (void)closed;
}

// Writes kBytes on `stream` while counting what comes back.
Task<std::size_t> pump(std::shared_ptr<quorbelle::io::AsyncStream> stream, asio::any_io_executor executor) {
  // Sending runs beside the reading below. If everything were written first, the unread echo could
  // fill the buffers in both directions and stall both ends. The detached coroutine holds its own
  // reference to the stream.
  asio::co_spawn(executor, send_all(stream), asio::detached);
  quorbelle::Bytes buf(256 * 1024);
  std::size_t echoed = 0;
  for (;;) {
    auto n = co_await stream->read_some(buf);
    // An error and a normal end both stop the count; the caller tells them apart by comparing the
    // total with kBytes.
    if (!n || *n == 0) break;
    echoed += *n;
  }
  co_return echoed;
}

// Writes back each piece before reading the next, so a slow reader at the other end also slows the
// reading here.
Task<void> echo(std::shared_ptr<quorbelle::io::AsyncStream> stream) {
  quorbelle::Bytes buf(256 * 1024);
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) break;
    auto written = co_await stream->write_all(quorbelle::ByteView(buf).first(*n));
    if (!written) co_return;
  }
  (void)co_await stream->close_write();
}

// Sets up a server on one loop and a client on the other, dials, times one echoed stream and then
// takes both ends down. Objects are created, used and released through `call_on()` or `run_on()`
// on the loop they belong to.
void BM_OursQuic(benchmark::State& state) {
  for (auto _ : state) {
    Loop la, lb;
    auto server = call_on(lb, [&] {
      return *p2p::quic::QuicTransport::create(lb.io.get_executor(), p2p::Ed25519KeyPair::generate());
    });
    auto listener = call_on(lb, [&] {
      auto bound = server->listen(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1"));
      return std::move(*bound);
    });
    auto address = listener->local_address();
    asio::co_spawn(
        lb.io,
        [&]() -> Task<void> {
          auto connection = co_await listener->accept();
          if (!connection) co_return;
          auto c = *connection;
          // `accept()` hands out the connection while its handshake runs, so the server waits here
          // before it takes a stream.
          auto peer = co_await c->established();
          if (!peer) co_return;
          auto stream = co_await c->accept_stream();
          if (!stream) co_return;
          co_await echo(std::shared_ptr<quorbelle::io::AsyncStream>(std::move(*stream)));
          // Held until the benchmark ends.
          co_await c->wait_closed();
        },
        asio::detached);
    auto client = call_on(la, [&] {
      return *p2p::quic::QuicTransport::create(la.io.get_executor(), p2p::Ed25519KeyPair::generate());
    });
    auto connection = run_on(la, client->dial(address));
    if (!connection) {
      state.SkipWithError(("dial failed: " + connection.error().message()).c_str());
      return;
    }
    // Dialing is already done and stays out of the measurement; opening the stream is part of it.
    auto start = std::chrono::steady_clock::now();
    // The connection and executor are passed as parameters, so the coroutine frame holds its own
    // copies.
    auto echoed = run_on(la, [](std::shared_ptr<p2p::quic::Connection> c, asio::any_io_executor ex) -> Task<std::size_t> {
      auto stream = co_await c->open_stream();
      if (!stream) co_return 0;
      co_return co_await pump(std::shared_ptr<quorbelle::io::AsyncStream>(std::move(*stream)), ex);
    }(*connection, la.io.get_executor()));
    auto took = std::chrono::steady_clock::now() - start;
    // A short count covers a failed stream opening as well, which returns 0.
    if (echoed != kBytes) state.SkipWithError("echo incomplete");
    g_quic = mib_per_s(kBytes, took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    call_on(la, [&] {
      (*connection)->close();
      return 0;
    });
    call_on(lb, [&] {
      listener->close();
      return 0;
    });
    // Gives both loops time to process the closing before the objects are released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Released on the client's loop, so that destructors do not run on this thread while the loop
    // may still be using the same objects.
    call_on(la, [&] {
      connection->reset();
      client.reset();
      return 0;
    });
    call_on(lb, [&] {
      listener.reset();
      server.reset();
      return 0;
    });
  }
  state.counters["MiB/s"] = g_quic;
}
// One iteration moves the full amount. Manual time makes the report use the interval measured
// around the echo, without setup and teardown.
BENCHMARK(BM_OursQuic)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Builds either end of the TCP comparison; both nodes listen and both can echo, though just one is
// dialed. Port 0 lets two nodes share the host, and the real address is read from
// `listen_addresses()` later.
std::shared_ptr<p2p::Swarm> make_tcp_node(Loop& loop) {
  ::setenv("VIVUZUROZU_ALLOW_LOOPBACK", "1", 1);
  p2p::TcpSwarmOptions options;  // no private-network key
  return call_on(loop, [&] {
    auto swarm = *p2p::build_tcp_swarm(loop.io.get_executor(), p2p::Ed25519KeyPair::generate(), options);
    swarm->add_behaviour(std::make_shared<p2p::EchoBehaviour>(std::vector<std::string>{"/x/sink/1"}));
    (void)swarm->listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    return swarm;
  });
}

// Reads swarm events until the dial succeeds or fails and discards the others. It takes the first
// established connection as its own, which holds for a fresh node that has made a single dial.
Task<bool> connect(std::shared_ptr<p2p::Swarm> from, p2p::Multiaddr to) {
  if (!from->dial(p2p::DialOpts::address(to))) co_return false;
  for (;;) {
    auto event = co_await from->next_event();
    if (std::holds_alternative<p2p::ConnectionEstablished>(event)) co_return true;
    if (std::holds_alternative<p2p::OutgoingConnectionError>(event)) co_return false;
  }
}

Task<std::size_t> swarm_stream(std::shared_ptr<p2p::Swarm> from, p2p::PeerId to) {
  // Must match the protocol registered in `make_tcp_node()`, or negotiation fails and the result
  // is 0 bytes.
  std::vector<std::string> protocols{std::string("/x/sink/1")};
  auto negotiated = co_await from->open_stream(to, std::move(protocols));
  if (!negotiated) co_return 0;
  co_return co_await pump(std::shared_ptr<quorbelle::io::AsyncStream>(std::move(negotiated->stream)),
                          from->get_executor());
}

void BM_OursTcpNoiseYamux(benchmark::State& state) {
  for (auto _ : state) {
    Loop la, lb;
    auto a = make_tcp_node(la);
    auto b = make_tcp_node(lb);
    // The address includes the peer id of `b`, so the dial names the peer it expects as well as
    // the place.
    auto b_addr = call_on(lb, [&] { return *b->listen_addresses().at(0).with_p2p(b->local_peer_id()); });
    if (!run_on(la, connect(a, b_addr))) {
      state.SkipWithError("connect failed");
      return;
    }
    // As in the QUIC run, the clock starts with the connection in place, so the measurement covers
    // negotiating the stream and echoing the data.
    auto start = std::chrono::steady_clock::now();
    auto echoed = run_on(la, swarm_stream(a, b->local_peer_id()));
    auto took = std::chrono::steady_clock::now() - start;
    if (echoed != kBytes) state.SkipWithError("echo incomplete");
    g_tcp = mib_per_s(kBytes, took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    call_on(la, [&] {
      a->shutdown();
      return 0;
    });
    call_on(lb, [&] {
      b->shutdown();
      return 0;
    });
  }
  state.counters["MiB/s"] = g_tcp;
}
BENCHMARK(BM_OursTcpNoiseYamux)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Replaces the library's usual main so that both results can be printed side by side after the
// runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nsingle stream, 256 MiB echoed over loopback, ours <-> ours, MiB/s:\n");
  std::printf("  QUIC (TLS 1.3)              %10.1f\n", g_quic);
  std::printf("  TCP + Noise + yamux         %10.1f\n", g_tcp);
  // Guards the division when the TCP benchmark gave no result. With 300 for QUIC and 400 for TCP
  // the ratio printed is 0.75.
  if (g_tcp > 0) std::printf("QUIC / TCP+Noise+yamux        %10.2f\n", g_quic / g_tcp);
  return 0;
}
