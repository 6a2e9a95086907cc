// Throughput on loopback, one stream, measured in one run and printed as ratios:
// plain TCP, our PSK + Noise + yamux stack (ours <-> ours, each end on its own
// thread), and js-libp2p <-> js-libp2p over the same stack (two node processes
// running p2p/interop/peer.mjs). Also connections established per second, ours.
// Built with the tree, never run by CI.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "p2p/identify/identify.h"
#include "p2p/noise/chacha_speed.h"
#include "p2p/noise/noise.h"
#include "p2p/ping/ping.h"
#include "p2p/pnet/pnet.h"
#include "p2p/swarm/echo_behaviour.h"
#include "p2p/swarm/secure_upgrader.h"

namespace {

namespace asio = boost::asio;
using quorbelle::io::Task;

constexpr std::size_t kBytes = 256u * 1024 * 1024;

double g_tcp = 0, g_ours = 0, g_js = 0, g_chacha = 0;
// The stream figure per second of CPU of the busier end: what the stream would
// reach with each end on a core of its own, whatever else the machine runs.
double g_ours_per_cpu = 0;
// Where the busier end's CPU went: user space and the kernel, seconds per 256 MiB.
double g_busier_user = 0, g_busier_system = 0;

double mib_per_s(std::size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// One io_context per end, each on its own thread.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// CPU time of the calling thread, user and system apart.
struct ThreadCpu {
  double user = 0, system = 0;
  double total() const { return user + system; }
  ThreadCpu operator-(const ThreadCpu& o) const { return {user - o.user, system - o.system}; }
};
ThreadCpu thread_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_THREAD, &r);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(r.ru_utime), seconds(r.ru_stime)};
}
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Plain TCP echoed, per CPU second of the echoing thread: what the kernel's side
// of one end costs (it sends and receives every byte, as each end of ours does).
double g_tcp_end_per_cpu = 0;

void BM_PlainTcp(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    double echo_cpu = 0;
    std::thread echo([&] {
      auto socket = acceptor.accept();
      std::vector<char> buf(256 * 1024);
      boost::system::error_code ec;
      const double cpu_start = thread_cpu_seconds();
      for (;;) {
        auto n = socket.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        asio::write(socket, asio::buffer(buf.data(), n), ec);
        if (ec) break;
      }
      echo_cpu = thread_cpu_seconds() - cpu_start;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    });
    asio::ip::tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    std::size_t echoed = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
      std::vector<char> buf(256 * 1024);
      boost::system::error_code ec;
      for (;;) {
        auto n = socket.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        echoed += n;
      }
    });
    std::vector<char> buf(256 * 1024, 'x');
    for (std::size_t sent = 0; sent < kBytes; sent += buf.size()) asio::write(socket, asio::buffer(buf));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    reader.join();
    echo.join();
    auto took = std::chrono::steady_clock::now() - start;
    if (echoed != kBytes) state.SkipWithError("echo incomplete");
    g_tcp = mib_per_s(kBytes, took);
    if (echo_cpu > 0) g_tcp_end_per_cpu = static_cast<double>(kBytes) / (1024.0 * 1024.0) / echo_cpu;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["MiB/s"] = g_tcp;
}
BENCHMARK(BM_PlainTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChaCha20Poly1305(benchmark::State& state) {
  for (auto _ : state) g_chacha = p2p::noise::chacha20poly1305_mib_per_second();
  state.counters["MiB/s"] = g_chacha;
}
BENCHMARK(BM_ChaCha20Poly1305)->Iterations(1)->Unit(benchmark::kMillisecond);

// The crypto one end of the echo does for every byte, on one core and with the
// same code: what it sends is sealed (Noise) and then XORed (private network);
// what comes back is XORed and opened. Four full frames at a time, as the stream
// moves them. Echoed MiB/s that one core could carry if it did nothing else.
// Per second of this thread's CPU, so that it is measured in the same unit as the
// stream's figure per CPU second and a loaded machine takes nothing off either.
double crypto_limit_mib_per_second(std::chrono::milliseconds budget) {
  using namespace p2p::noise;
  constexpr std::size_t kFrames = 4;
  constexpr std::size_t kWire = kMaxFrame + 2;
  auto key = *p2p::pnet::PreSharedKey::from_bytes(quorbelle::Bytes(32, 0x42));
  std::array<std::uint8_t, p2p::pnet::kNonceSize> nonce{};
  p2p::pnet::XSalsa20Stream xor_out(key, nonce), xor_in(key, nonce);
  CipherState seal(Key{7}), open(Key{7});
  quorbelle::Bytes plain(kFrames * kMaxPlaintext, 0x61), wire(kFrames * kWire);
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  while (elapsed < budget) {
    for (std::size_t f = 0; f < kFrames; ++f) {
      const quorbelle::ByteView pieces[] = {quorbelle::ByteView(plain).subspan(f * kMaxPlaintext, kMaxPlaintext)};
      if (!seal.seal({}, pieces, wire.data() + f * kWire + 2)) return 0;
    }
    xor_out.apply(wire.data(), wire.size());
    xor_in.apply(wire.data(), wire.size());
    for (std::size_t f = 0; f < kFrames; ++f) {
      std::uint8_t* frame = wire.data() + f * kWire + 2;
      if (!open.decrypt_with_ad({}, quorbelle::ByteView(frame, kMaxFrame), frame)) return 0;
    }
    bytes += plain.size();
    elapsed = std::chrono::steady_clock::now() - start;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / (thread_cpu_seconds() - cpu_start);
}

double g_crypto_limit = 0;

void BM_CryptoLimitOfOneEcho(benchmark::State& state) {
  // The best of three: what one core does when nothing else holds it back.
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      g_crypto_limit = std::max(g_crypto_limit, crypto_limit_mib_per_second(std::chrono::milliseconds(300)));
    }
  }
  state.counters["MiB/s"] = g_crypto_limit;
}
BENCHMARK(BM_CryptoLimitOfOneEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

template <class T>
T on(Loop& loop, Task<T> task) {
  return asio::co_spawn(loop.io, std::move(task), asio::use_future).get();
}

template <class F>
auto on_sync(Loop& loop, F f) {
  std::promise<decltype(f())> p;
  asio::post(loop.io, [&] { p.set_value(f()); });
  return p.get_future().get();
}

// A node with the echo protocol; `like_the_app` adds what every connection of the
// application runs besides: identify and ping.
std::shared_ptr<p2p::Swarm> make_node_on(const asio::any_io_executor& executor, bool like_the_app,
                                         bool nodelay = true) {
  ::setenv("VIVUZUROZU_ALLOW_LOOPBACK", "1", 1);
  p2p::TcpSwarmOptions options;
  options.tcp.nodelay = nodelay;
  options.psk = *p2p::pnet::PreSharedKey::from_bytes(quorbelle::Bytes(32, 0x42));
  // Room for the thousand connections of the memory figure.
  options.swarm.limits.max_established_incoming = 2000;
  options.swarm.limits.max_established_outgoing = 2000;
  auto identity = p2p::Ed25519KeyPair::generate();
  auto swarm = *p2p::build_tcp_swarm(executor, identity, options);
  swarm->add_behaviour(std::make_shared<p2p::EchoBehaviour>(std::vector<std::string>{"/x/sink/1"}));
  if (like_the_app) {
    p2p::identify::Config identify{p2p::PublicKey(identity.public_key())};
    identify.agent_version = "quorbelle-benchmark";
    swarm->add_behaviour(std::make_shared<p2p::identify::Behaviour>(identify));
    swarm->add_behaviour(std::make_shared<p2p::ping::Behaviour>());
  }
  (void)swarm->listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  return swarm;
}

std::shared_ptr<p2p::Swarm> make_node(Loop& loop, bool like_the_app = false, bool nodelay = true) {
  return on_sync(loop, [&] { return make_node_on(loop.io.get_executor(), like_the_app, nodelay); });
}

template <class E>
Task<E> next_of(p2p::Swarm& swarm) {
  for (;;) {
    auto event = co_await swarm.next_event();
    if (auto* e = std::get_if<E>(&event)) co_return std::move(*e);
  }
}

Task<bool> connect(std::shared_ptr<p2p::Swarm> from, p2p::Multiaddr to) {
  if (!from->dial(p2p::DialOpts::address(to))) co_return false;
  for (;;) {
    auto event = co_await from->next_event();
    if (std::holds_alternative<p2p::ConnectionEstablished>(event)) co_return true;
    if (auto* e = std::get_if<p2p::OutgoingConnectionError>(&event)) {
      std::fprintf(stderr, "dial failed: %s\n", e->to_string().c_str());
      co_return false;
    }
  }
}

Task<void> send_all(std::shared_ptr<quorbelle::io::AsyncStream> stream) {
  quorbelle::Bytes chunk(256 * 1024, 0x61);
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
    auto written = co_await stream->write_all(chunk);
    if (!written) co_return;
  }
  auto closed = co_await stream->close_write();
  (void)closed;
}

// Sends kBytes on one stream; the far end echoes and the echo is counted (not
// kept), so the figure is the round trip of every byte through both stacks.
Task<std::size_t> send_one_stream(std::shared_ptr<p2p::Swarm> from, p2p::PeerId to) {
  std::vector<std::string> protocols{std::string("/x/sink/1")};
  auto negotiated = co_await from->open_stream(to, std::move(protocols));
  if (!negotiated) co_return 0;
  std::shared_ptr<quorbelle::io::AsyncStream> stream(std::move(negotiated->stream));
  from->spawn(send_all(stream));
  quorbelle::Bytes buf(256 * 1024);
  std::size_t echoed = 0;
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) break;
    echoed += *n;
  }
  co_return echoed;
}

void BM_OursPskNoiseYamux(benchmark::State& state) {
  for (auto _ : state) {
    Loop la, lb;
    auto a = make_node(la);
    auto b = make_node(lb);
    auto b_addr = on_sync(lb, [&] { return *b->listen_addresses().at(0).with_p2p(b->local_peer_id()); });
    if (!on(la, connect(a, b_addr))) {
      state.SkipWithError("connect failed");
      return;
    }
    const ThreadCpu cpu_a = on_sync(la, thread_cpu), cpu_b = on_sync(lb, thread_cpu);
    auto start = std::chrono::steady_clock::now();
    auto echoed = on(la, send_one_stream(a, b->local_peer_id()));
    auto took = std::chrono::steady_clock::now() - start;
    const ThreadCpu used_a = on_sync(la, thread_cpu) - cpu_a, used_b = on_sync(lb, thread_cpu) - cpu_b;
    const ThreadCpu& busier_end = used_a.total() >= used_b.total() ? used_a : used_b;
    const double busier = busier_end.total();
    g_busier_user = busier_end.user;
    g_busier_system = busier_end.system;
    if (echoed != kBytes) state.SkipWithError("echo incomplete");
    g_ours = mib_per_s(kBytes, took);
    if (busier > 0) g_ours_per_cpu = static_cast<double>(kBytes) / (1024.0 * 1024.0) / busier;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    on_sync(la, [&] { a->shutdown(); return 0; });
    on_sync(lb, [&] { b->shutdown(); return 0; });
  }
  state.counters["MiB/s"] = g_ours;
}
BENCHMARK(BM_OursPskNoiseYamux)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct Churn {
  double conns_per_s = 0;
  double setup_p50 = 0, setup_p90 = 0;  // dial until the connection is established, ms
  double echo_p50 = 0, echo_p90 = 0;    // then a 100-byte echo on a new stream, ms
  double setup_max = 0, echo_max = 0;
  int stalls = 0;  // set-ups or echoes of 30 ms or more
  // Of those, the ones of 38 to 48 ms: a write held by Nagle's algorithm until the
  // peer's delayed acknowledgement (40 ms on Linux).
  int ack_stalls = 0;
  // Set-ups by how long they took: under 2, 5, 10, 30, 100, 150 and 250 ms, and
  // the rest. A lone slow one is the machine; a share near one figure is a cause.
  std::array<int, 8> setup_spread{};
  // Errors of the listening end's accepts, each of which pauses its accepts for
  // 200 ms.
  int accept_errors = 0;
  // The kernel's recoveries of lost TCP segments in this network namespace over
  // the run (other processes' traffic included). A handshake message is a flight
  // of one segment, and Linux waits at least 200 ms before it probes or resends
  // such a flight, so each loss in a set-up makes a set-up of about 200 ms.
  long loss_probes = 0, timeouts = 0, retransmits = 0;
};

// A counter of /proc/net/netstat or /proc/net/snmp: a line of names after
// `prefix`, then a line of values.
long kernel_counter(const char* file, const std::string& prefix, const std::string& name) {
  std::ifstream in(file);
  for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
    if (!names.starts_with(prefix) || !values.starts_with(prefix)) continue;
    std::istringstream n(names.substr(prefix.size())), v(values.substr(prefix.size()));
    std::string key;
    long value = 0;
    while (n >> key && v >> value) {
      if (key == name) return value;
    }
  }
  return 0;
}

struct LossCounters {
  long loss_probes = kernel_counter("/proc/net/netstat", "TcpExt:", "TCPLossProbes");
  long timeouts = kernel_counter("/proc/net/netstat", "TcpExt:", "TCPTimeouts");
  long retransmits = kernel_counter("/proc/net/snmp", "Tcp:", "RetransSegs");
};
constexpr std::array<double, 7> kSpreadBounds{2, 5, 10, 30, 100, 150, 250};
Churn g_churn, g_churn_nodelay;

Task<std::size_t> echo_once(std::shared_ptr<p2p::Swarm> from, p2p::PeerId to,
                            std::shared_ptr<const quorbelle::Bytes> data) {
  std::vector<std::string> protocols{std::string("/x/sink/1")};
  auto negotiated = co_await from->open_stream(to, std::move(protocols));
  if (!negotiated) co_return 0;
  auto got = co_await p2p::send_and_collect(std::move(negotiated->stream), data, data->size() + 1);
  co_return got ? got->size() : 0;
}

// One connection after another: dial, a small echo on a new stream, disconnect.
// Runs with Nagle's algorithm on and with TCP_NODELAY (the node's setting), so
// the delayed-acknowledgement stalls that Nagle's algorithm would bring show
// beside none.
void BM_OursChurn(benchmark::State& state) {
  constexpr int kConnections = 500;
  const bool nodelay = state.range(0) != 0;
  Churn& out = nodelay ? g_churn_nodelay : g_churn;
  for (auto _ : state) {
    out.accept_errors = 0;
    Loop la, lb;
    auto a = make_node(la, true, nodelay);
    auto b = make_node(lb, true, nodelay);
    auto b_addr = on_sync(lb, [&] { return *b->listen_addresses().at(0).with_p2p(b->local_peer_id()); });
    auto payload = std::make_shared<const quorbelle::Bytes>(100, 0x5a);
    std::vector<double> setup, echo;
    const LossCounters before;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!on(la, connect(a, b_addr))) continue;
      auto t1 = std::chrono::steady_clock::now();
      auto echoed = on(la, echo_once(a, b->local_peer_id(), payload));
      auto t2 = std::chrono::steady_clock::now();
      if (echoed == payload->size()) {
        setup.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        echo.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      }
      on_sync(la, [&] { return a->disconnect_peer_id(b->local_peer_id()); });
      // The listening end's events, taken as its owner would; they would otherwise
      // be dropped past its bound before they are counted.
      out.accept_errors += on_sync(lb, [&] {
        int errors = 0;
        while (auto event = b->try_next_event()) errors += std::holds_alternative<p2p::ListenerError>(*event);
        return errors;
      });
    }
    auto took = std::chrono::steady_clock::now() - start;
    const LossCounters after;
    out.loss_probes = after.loss_probes - before.loss_probes;
    out.timeouts = after.timeouts - before.timeouts;
    out.retransmits = after.retransmits - before.retransmits;
    out.conns_per_s = static_cast<double>(setup.size()) / std::chrono::duration<double>(took).count();
    out.setup_p50 = percentile(setup, 0.5);
    out.setup_p90 = percentile(setup, 0.9);
    out.echo_p50 = percentile(echo, 0.5);
    out.echo_p90 = percentile(echo, 0.9);
    out.setup_max = percentile(setup, 1.0);
    out.echo_max = percentile(echo, 1.0);
    out.stalls = static_cast<int>(std::count_if(setup.begin(), setup.end(), [](double ms) { return ms >= 30; }) +
                                      std::count_if(echo.begin(), echo.end(), [](double ms) { return ms >= 30; }));
    auto ack_stall = [](double ms) { return ms >= 38 && ms < 48; };
    out.ack_stalls = static_cast<int>(std::count_if(setup.begin(), setup.end(), ack_stall) +
                                          std::count_if(echo.begin(), echo.end(), ack_stall));
    out.setup_spread = {};
    for (double ms : setup) {
      std::size_t at = 0;
      while (at < kSpreadBounds.size() && ms >= kSpreadBounds[at]) ++at;
      ++out.setup_spread[at];
    }
    if (setup.size() != static_cast<std::size_t>(kConnections)) state.SkipWithError("some connections failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    on_sync(la, [&] { a->shutdown(); return 0; });
    on_sync(lb, [&] { b->shutdown(); return 0; });
  }
  state.counters["conn/s"] = out.conns_per_s;
}
BENCHMARK(BM_OursChurn)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Runs `io` on this thread until `task` is done.
template <class T>
T drive(asio::io_context& io, Task<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return future.get();
}

void settle(asio::io_context& io, std::chrono::milliseconds span) {
  io.restart();
  io.run_for(span);
}

// Takes the events that wait for the owner, as the application's network loop
// does: events left in the connections' buffers would be counted as their memory.
void drain_events(std::initializer_list<p2p::Swarm*> swarms) {
  for (auto* swarm : swarms) {
    while (swarm->try_next_event()) {
    }
  }
}

void settle_draining(asio::io_context& io, std::chrono::milliseconds span, std::initializer_list<p2p::Swarm*> swarms) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    settle(io, std::chrono::milliseconds(20));
    drain_events(swarms);
  }
}

struct IdleMemory {
  double bare = 0;      // heap bytes per idle connection, one end, echo protocol only
  double like_app = 0;  // the same with identify and ping on every connection
};
IdleMemory g_idle;

// Heap held per idle connection: 1,000 connections between two nodes of this
// thread (so that mallinfo2, which sees this thread's arena, sees everything),
// counted once the connections have gone quiet, per end.
double idle_connection_bytes(bool like_the_app) {
  constexpr int kConnections = 1000;
  asio::io_context io;
  auto a = make_node_on(io.get_executor(), like_the_app);
  auto b = make_node_on(io.get_executor(), like_the_app);
  auto b_addr = *b->listen_addresses().at(0).with_p2p(b->local_peer_id());
  // One connection first, so that caches and first-use allocations are not
  // counted as if they belonged to the thousand.
  if (!drive(io, connect(a, b_addr))) return 0;
  settle_draining(io, std::chrono::milliseconds(300), {a.get(), b.get()});
  a->disconnect_peer_id(b->local_peer_id());
  settle_draining(io, std::chrono::milliseconds(300), {a.get(), b.get()});
  ::malloc_trim(0);
  const auto before = ::mallinfo2().uordblks;
  for (int i = 0; i < kConnections; ++i) {
    if (!drive(io, connect(a, b_addr))) return 0;
    drain_events({a.get(), b.get()});
  }
  settle_draining(io, std::chrono::milliseconds(1000), {a.get(), b.get()});
  const auto after = ::mallinfo2().uordblks;
  const double per_end = (static_cast<double>(after) - static_cast<double>(before)) / (2.0 * kConnections);
  a->shutdown();
  b->shutdown();
  settle(io, std::chrono::milliseconds(300));
  return per_end;
}

void BM_IdleConnectionMemory(benchmark::State& state) {
  for (auto _ : state) {
    g_idle.bare = idle_connection_bytes(false);
    g_idle.like_app = idle_connection_bytes(true);
  }
  state.counters["bytes"] = g_idle.bare;
  state.counters["bytes_app"] = g_idle.like_app;
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// js <-> js: two peer.mjs processes driven through their JSON lines.
struct JsPeer {
  FILE* in = nullptr;
  FILE* out = nullptr;
  pid_t pid = -1;
  bool start(const std::string& script, const std::string& key) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execlp("node", "node", script.c_str(), "--psk-file", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = ::fdopen(to_child[1], "w");
    out = ::fdopen(from_child[0], "r");
    return true;
  }
  void send(const nlohmann::json& j) {
    std::fputs((j.dump() + "\n").c_str(), in);
    std::fflush(in);
  }
  // Reads events until one named `name` arrives; null json at end of output.
  nlohmann::json wait(const std::string& name) {
    char line[65536];
    while (std::fgets(line, sizeof line, out)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == name) return j;
    }
    return nullptr;
  }
  ~JsPeer() {
    if (in) {
      send({{"cmd", "quit"}});
      std::fclose(in);
    }
    if (out) std::fclose(out);
  }
};

void BM_JsPskNoiseYamux(benchmark::State& state) {
  const char* source = std::getenv("QB_SOURCE_DIR");
  std::filesystem::path root = source ? source : QB_SOURCE_ROOT;
  auto script = (root / "p2p/interop/peer.mjs").string();
  if (!std::filesystem::exists(root / "p2p/interop/node_modules/libp2p")) {
    state.SkipWithError("p2p/interop/node_modules missing (npm ci)");
    return;
  }
  auto key = std::filesystem::temp_directory_path() / ("qb-bench-" + std::to_string(::getpid()) + ".key");
  {
    FILE* f = std::fopen(key.c_str(), "w");
    std::fputs("/key/swarm/psk/1.0.0/\n/base16/\n", f);
    for (int i = 0; i < 32; ++i) std::fputs("42", f);
    std::fclose(f);
  }
  for (auto _ : state) {
    JsPeer a, b;
    a.start(script, key);
    b.start(script, key);
    a.wait("peer_id");
    auto b_id = b.wait("peer_id");
    b.send({{"cmd", "echo_serve"}, {"protocol", "/x/sink/1"}});
    b.send({{"cmd", "listen"}, {"addr", "/ip4/127.0.0.1/tcp/0"}});
    auto listening = b.wait("listening");
    a.send({{"cmd", "dial"}, {"addr", listening["addr"]}});
    a.wait("connected");
    a.send({{"cmd", "stream_send"}, {"peer", b_id["peer"]}, {"protocol", "/x/sink/1"}, {"bytes", kBytes}});
    auto result = a.wait("stream_result");
    if (result.is_null() || !result.value("sha256_match", false)) {
      state.SkipWithError("js stream failed");
      break;
    }
    double seconds = result.value("millis", 1) / 1000.0;
    g_js = static_cast<double>(kBytes) / (1024.0 * 1024.0) / seconds;
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove(key);
  state.counters["MiB/s"] = g_js;
}
BENCHMARK(BM_JsPskNoiseYamux)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nsingle stream, 256 MiB echoed over loopback, MiB/s:\n");
  std::printf("  plain TCP                    %10.1f\n", g_tcp);
  std::printf("  plain TCP per CPU second of the echoing end %6.1f   (the kernel's part of one end)\n",
              g_tcp_end_per_cpu);
  std::printf("  ChaCha20-Poly1305, one core  %10.1f\n", g_chacha);
  std::printf("  crypto limit of one echo end %10.1f   (per CPU second: seal and XOR out, XOR and open in)\n",
              g_crypto_limit);
  std::printf("  ours <-> ours pnet+noise+yamux %8.1f\n", g_ours);
  std::printf("  the same per CPU second of the busier end %5.1f   (its CPU: %.2f s user, %.2f s kernel)\n",
              g_ours_per_cpu, g_busier_user, g_busier_system);
  std::printf("  js <-> js pnet+noise+yamux   %10.1f\n", g_js);
  if (g_js > 0) std::printf("ours / js                     %10.2f   (goal >= 5)\n", g_ours / g_js);
  if (g_crypto_limit > 0) {
    std::printf("ours per CPU second / crypto limit %5.2f   (goal >= 0.8; each end on a core of its own)\n",
                g_ours_per_cpu / g_crypto_limit);
    std::printf("  wall clock / crypto limit    %10.2f   (both ends share this loaded machine)\n",
                g_ours / g_crypto_limit);
    if (g_tcp_end_per_cpu > 0) {
      // An end that did nothing but the crypto and the kernel's TCP work.
      const double ceiling = g_tcp_end_per_cpu / (g_tcp_end_per_cpu + g_crypto_limit);
      std::printf("  ceiling with the kernel's TCP %8.2f   (crypto limit and plain TCP per CPU second, added up)\n",
                  ceiling);
      std::printf("  ours / that ceiling          %10.2f   (goal >= 0.9)\n", g_ours_per_cpu / g_crypto_limit / ceiling);
    }
  }
  std::printf("\nchurn, 500 connections one after another (dial, 100-byte echo, disconnect; identify and ping on):\n");
  for (const auto* c : {&g_churn, &g_churn_nodelay}) {
    std::printf(" %s\n", c == &g_churn ? "Nagle's algorithm on:" : "TCP_NODELAY (the node's setting):");
    std::printf("  connections per second       %10.1f\n", c->conns_per_s);
    std::printf("  set-up p50 / p90, ms         %6.2f / %6.2f   p90/p50 %5.2f   (goal <= 2)\n", c->setup_p50,
                c->setup_p90, c->setup_p50 > 0 ? c->setup_p90 / c->setup_p50 : 0.0);
    std::printf("  echo p50 / p90, ms           %6.2f / %6.2f   p90/p50 %5.2f\n", c->echo_p50, c->echo_p90,
                c->echo_p50 > 0 ? c->echo_p90 / c->echo_p50 : 0.0);
    std::printf("  slowest set-up / echo, ms    %6.2f / %6.2f   stalls of 30 ms or more: %d, of 38-48 ms: %d\n",
                c->setup_max, c->echo_max, c->stalls, c->ack_stalls);
    std::printf("  set-ups under 2/5/10/30/100/150/250 ms, and longer: ");
    for (std::size_t i = 0; i < c->setup_spread.size(); ++i) {
      std::printf("%s%d", i == 0 ? "" : " / ", c->setup_spread[i]);
    }
    std::printf("\n  accept errors at the listening end %d\n", c->accept_errors);
    std::printf("  lost TCP segments recovered meanwhile (whole namespace): %ld tail-loss probes, %ld timeouts, "
                "%ld segments resent\n",
                c->loss_probes, c->timeouts, c->retransmits);
  }
  std::printf("\nidle connections, 1,000 between two nodes, heap per connection and end:\n");
  std::printf("  echo protocol only           %7.1f KiB   (goal <= 24)\n", g_idle.bare / 1024);
  std::printf("  with identify and ping       %7.1f KiB   (goal <= 24)\n", g_idle.like_app / 1024);
  return 0;
}
