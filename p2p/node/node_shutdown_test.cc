// A node stopped by SIGTERM the way the application stops: the signal's handler
// only writes a pipe, and the thread that reads it closes every connection on the
// swarm's strand while the node's tasks go on running. The node listens on every
// interface over TCP and QUIC, as the application does, so each listener is
// waiting for interface changes when it closes, and it is connected to a second
// node over both. The tests build the whole node; CI's sanitizer stage, which runs
// this under AddressSanitizer so that a task outliving what it waits on fails it,
// builds the node's transports with its settings and the members that hold sockets
// of their own (QB_STAGE_NODE): the other members' libraries, and the message
// formats they need, would more than double the stage's cold build.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "p2p/identify/identify.h"
#include "p2p/mdns/mdns.h"
#include "p2p/swarm/swarm_testing.h"
#include "p2p/tcp/dial_filter.h"
#if QB_STAGE_NODE
#include "p2p/ping/ping.h"
#include "p2p/swarm/node_settings.h"
#include "p2p/swarm/secure_upgrader.h"
#else
#include "p2p/node/node.h"
#endif

namespace p2p::node {
namespace {

namespace asio = boost::asio;
using quorbelle::io::Task;

int g_stop_pipe[2] = {-1, -1};

extern "C" void write_stop_signal(int sig) {
  const unsigned char number = static_cast<unsigned char>(sig);
  (void)!::write(g_stop_pipe[1], &number, 1);
}

// mDNS on the loopback only, on a port no other test uses.
mdns::Config loopback_mdns() {
  mdns::Config config;
  config.interface = asio::ip::address_v4::loopback();
  config.port = 45367;
  return config;
}

#if QB_STAGE_NODE
Result<std::shared_ptr<Swarm>> build_node(asio::io_context& io, const Ed25519KeyPair& identity) {
  TcpSwarmOptions options;
  options.psk = pnet::PreSharedKey::compiled_default();
  options.swarm = node_swarm_settings();
  options.yamux.max_streams = 1024;
  options.quic = true;
  options.dial_filter = [](const Multiaddr& address) { return tcp::dial_filter_allows(address); };
  auto swarm = build_tcp_swarm(io.get_executor(), identity, std::move(options));
  if (!swarm) return swarm.error();
  auto discovery = mdns::Behaviour::create(io.get_executor(), loopback_mdns());
  if (!discovery) return discovery.error();
  (*swarm)->add_behaviour(*discovery);
  (*swarm)->add_behaviour(std::make_shared<identify::Behaviour>(identify::Config{PublicKey(identity.public_key())}));
  (*swarm)->add_behaviour(std::make_shared<ping::Behaviour>(ping::Config{}));
  return swarm;
}
#else
Result<std::shared_ptr<Swarm>> build_node(asio::io_context& io, const Ed25519KeyPair& identity) {
  NodeOptions options{pnet::PreSharedKey::compiled_default()};
  options.mdns = loopback_mdns();
  options.autonat_only_global_ips = false;
  auto built = build_swarm_with_agent(io.get_executor(), identity, std::string("shutdown-test"), false, false, true,
                                      std::move(options));
  if (!built) return built.error();
  return built->swarm;
}
#endif

struct Counts {
  int established = 0;
  int closed = 0;
  int identified = 0;
};

struct Running {
  explicit Running(asio::io_context& io) {
    auto built = build_node(io, Ed25519KeyPair::generate());
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    if (built) swarm = std::move(*built);
  }
  void watch() {
    auto loop = [](Swarm* swarm, Counts* into) -> Task<void> {
      for (;;) {
        SwarmEvent event = co_await swarm->next_event();
        into->established += std::holds_alternative<ConnectionEstablished>(event);
        into->closed += std::holds_alternative<ConnectionClosed>(event);
        auto* raw = std::get_if<BehaviourEvent>(&event);
        auto* id = raw && raw->behaviour == "identify" ? std::any_cast<identify::Event>(&raw->event) : nullptr;
        into->identified += id != nullptr && std::holds_alternative<identify::Received>(*id);
      }
    };
    swarm->spawn(loop(swarm.get(), &seen));
  }
  // The listen address of `kind` ("/tcp/", "/quic-v1") on the loopback.
  std::optional<Multiaddr> loopback_address(std::string_view kind) const {
    for (const auto& a : swarm->listen_addresses()) {
      const std::string text = a.to_string();
      if (text.starts_with("/ip4/127.0.0.1/") && text.find(kind) != std::string::npos) {
        return *a.with_p2p(swarm->local_peer_id());
      }
    }
    return std::nullopt;
  }
  std::shared_ptr<Swarm> swarm;
  Counts seen;
};

// Runs `io` until `done` holds or `limit` passes; whether it holds.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(NodeShutdown, ASigtermClosesANodeWhoseListenersWatchTheInterfaces) {
  ::setenv(tcp::kAllowLoopbackEnv, "", 1);
  asio::io_context io;
  Running a(io);
  Running b(io);
  ASSERT_TRUE(a.swarm && b.swarm);
  EXPECT_TRUE(a.swarm->listen_on(*Multiaddr::from_string("/ip4/0.0.0.0/tcp/0")));
  EXPECT_TRUE(a.swarm->listen_on(*Multiaddr::from_string("/ip4/0.0.0.0/udp/0/quic-v1")));
  EXPECT_TRUE(b.swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
  a.watch();
  b.watch();
  // The interfaces' addresses come from the listeners' watchers.
  ASSERT_TRUE(run_until(io, [&] { return a.loopback_address("/tcp/") && a.loopback_address("/quic-v1"); }));
  for (std::string_view kind : {"/tcp/", "/quic-v1"}) {
    EXPECT_TRUE(b.swarm->dial(DialOpts::address(*a.loopback_address(kind))));
  }
  ASSERT_TRUE(run_until(io, [&] { return a.seen.established >= 2 && a.seen.identified >= 2 && b.seen.identified >= 2; }))
      << a.seen.established << " connections, " << a.seen.identified << " and " << b.seen.identified << " identified";

  ASSERT_EQ(::pipe2(g_stop_pipe, O_CLOEXEC), 0);
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = write_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGTERM, &action, &before), 0);
  std::atomic<bool> closed = false;
  std::thread stopper([swarm = a.swarm, &closed] {
    unsigned char number = 0;
    while (::read(g_stop_pipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    asio::post(swarm->get_executor(), [swarm, done] {
      swarm->shutdown();
      done->set_value();
    });
    closed = ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  const bool stopped = run_until(io, [&] { return closed.load(); });
  stopper.join();
  ::sigaction(SIGTERM, &before, nullptr);
  ::close(g_stop_pipe[0]);
  ::close(g_stop_pipe[1]);
  EXPECT_TRUE(stopped);

  // The other node sees both connections end, and the stopped node's tasks all end.
  EXPECT_TRUE(run_until(io, [&] { return !b.swarm->is_connected(a.swarm->local_peer_id()); }));
  EXPECT_TRUE(p2p::testing::drop_swarm(io, a.swarm));
  EXPECT_TRUE(p2p::testing::drop_swarm(io, b.swarm));
  ::unsetenv(tcp::kAllowLoopbackEnv);
}

}  // namespace
}  // namespace p2p::node
