#include "p2p/mdns/mdns.h"

#include <atomic>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "p2p/transport/netns_testing.h"
#include "p2p/swarm/plain_upgrader_testing.h"
#include "p2p/swarm/swarm_testing.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_transport.h"

namespace p2p::mdns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct MdnsNode;
Task<void> collect(std::vector<MdnsNode*> nodes, std::function<bool()> done);

struct MdnsNode {
  // `system_interface`: the system picks the interface, as the application has it.
  MdnsNode(asio::io_context& io, const char* ip, bool system_interface = false)
      : io_context(io), peer(PeerId::random()) {
    swarm = Swarm::create(io.get_executor(), peer, std::make_unique<tcp::TcpTransport>(io.get_executor()),
                          std::make_shared<p2p::testing::PlainUpgrader>(peer));
    EXPECT_TRUE(swarm->listen_on(*Multiaddr::from_string(std::string("/ip4/") + ip + "/tcp/0")));
    Config config;
    if (!system_interface) config.interface = asio::ip::make_address_v4(ip);
    // Queries far apart: what is found here comes from the query at start.
    config.query_interval = 600s;
    auto created = Behaviour::create(io.get_executor(), config);
    EXPECT_TRUE(created) << created.error().message();
    mdns = *created;
    swarm->add_behaviour(mdns);
  }
  ~MdnsNode() { p2p::testing::drop_swarm(io_context, swarm); }

  // Takes the swarm's waiting events, keeping the mDNS discoveries.
  void take_events() {
    while (auto event = swarm->try_next_event()) {
      auto* b = std::get_if<BehaviourEvent>(&*event);
      if (!b || b->behaviour != "mdns") continue;
      const auto& e = std::any_cast<const Event&>(b->event);
      if (e.kind != Event::Kind::kDiscovered) continue;
      for (const auto& [p, address] : e.peers) {
        found.insert(p);
        addresses.insert(address);
      }
    }
  }

  asio::io_context& io_context;
  PeerId peer;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Behaviour> mdns;
  std::set<PeerId> found;
  std::set<Multiaddr> addresses;
};

// The nodes' events until `done`.
Task<void> collect(std::vector<MdnsNode*> nodes, std::function<bool()> done) {
  while (!done()) {
    for (auto* node : nodes) node->take_events();
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Runs `task` on `io`; false when it did not finish in time.
bool run_for(asio::io_context& io, Task<void> task, std::chrono::seconds limit) {
  try {
    p2p::tcp::testing::run(io, std::move(task), limit);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Two nodes on one LAN find each other at their listen addresses; a node on
// another LAN (namespace), with the same address, hears nothing of them.
TEST(Mdns, NodesOnOneLanFindEachOtherAndNoneElse) {
  if (!p2p::testing::NetNamespace::available()) GTEST_SKIP() << "needs root and network namespaces";
  std::string tag = std::to_string(::getpid());
  p2p::testing::NetNamespace lan("qb-mdns-a-" + tag, "10.77.0.1/24");
  p2p::testing::NetNamespace other("qb-mdns-b-" + tag, "10.77.0.1/24");
  // Root without the right to make namespaces (some containers) cannot run it.
  if (!lan.ok() || !other.ok()) GTEST_SKIP() << "network namespaces cannot be created here";
  std::atomic<bool> lan_done{false};
  bool a_found_b = false, b_found_a = false, a_found_only_b = false, addresses_ok = false;
  bool lone_found_nothing = false;
  auto first = lan.start([&] {
    asio::io_context io;
    MdnsNode a(io, "10.77.0.1"), b(io, "10.77.0.1");
    run_for(io, collect({&a, &b}, [&] { return a.found.count(b.peer) && b.found.count(a.peer); }), 20s);
    a_found_b = a.found.count(b.peer) == 1;
    b_found_a = b.found.count(a.peer) == 1;
    a_found_only_b = a.found.size() == 1;
    addresses_ok = !a.addresses.empty();
    for (const auto& address : a.addresses) {
      addresses_ok = addresses_ok && *address.peer_id() == b.peer &&
                     address.without_p2p() == b.swarm->listen_addresses().at(0);
    }
    lan_done = true;
  });
  auto second = other.start([&] {
    asio::io_context io;
    MdnsNode lone(io, "10.77.0.1");
    run_for(io, collect({&lone}, [&] { return lan_done.load(); }), 30s);
    lone_found_nothing = lone.found.empty();
  });
  first.join();
  second.join();
  EXPECT_TRUE(a_found_b);
  EXPECT_TRUE(b_found_a);
  EXPECT_TRUE(a_found_only_b);
  EXPECT_TRUE(addresses_ok);
  EXPECT_TRUE(lone_found_nothing);
}

// On a link whose routing table knows no way to the group (only the subnet's
// own route: a cable between two machines), the system finds no interface for
// it: the nodes join and send on the interface itself, and find each other.
TEST(Mdns, NodesOnALinkWithoutAMulticastRouteFindEachOther) {
  if (!p2p::testing::NetNamespace::available()) GTEST_SKIP() << "needs root and network namespaces";
  p2p::testing::NetNamespace link("qb-mdns-c-" + std::to_string(::getpid()), "10.78.0.1/24", false);
  if (!link.ok()) GTEST_SKIP() << "network namespaces cannot be created here";
  bool joined = false, a_found_b = false, b_found_a = false;
  auto inside = link.start([&] {
    asio::io_context io;
    MdnsNode a(io, "10.78.0.1", true), b(io, "10.78.0.1", true);
    joined = a.mdns->joined() && b.mdns->joined();
    run_for(io, collect({&a, &b}, [&] { return a.found.count(b.peer) && b.found.count(a.peer); }), 20s);
    a_found_b = a.found.count(b.peer) == 1;
    b_found_a = b.found.count(a.peer) == 1;
  });
  inside.join();
  EXPECT_TRUE(joined);
  EXPECT_TRUE(a_found_b);
  EXPECT_TRUE(b_found_a);
}

// Where the group cannot be joined (here an interface address that no interface
// has), the join is tried again 5 s, 10 s and 30 s later, then every 300 s, and
// no query goes out meanwhile.
TEST(Mdns, AFailedJoinIsRetriedSoonThenRarely) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  const PeerId peer = PeerId::random();
  auto swarm = Swarm::create(io.get_executor(), peer, std::make_unique<tcp::TcpTransport>(io.get_executor()),
                             std::make_shared<p2p::testing::PlainUpgrader>(peer));
  Config config;
  config.interface = asio::ip::make_address_v4("192.0.2.77");
  config.port = 0;
  config.clock = &clock;
  auto created = Behaviour::create(io.get_executor(), config);
  ASSERT_TRUE(created) << created.error().message();
  auto mdns = *created;
  EXPECT_FALSE(mdns->joined());
  EXPECT_EQ(mdns->join_attempts(), 1u);
  swarm->add_behaviour(mdns);
  io.poll();
  // Seconds since the start, and the attempts made by then.
  const std::vector<std::pair<int, std::size_t>> expected = {{4, 1},   {5, 2},   {14, 2},  {15, 3}, {44, 3},
                                                             {45, 4},  {344, 4}, {345, 5}, {644, 5}, {645, 6}};
  int now = 0;
  for (const auto& [second, attempts] : expected) {
    for (; now < second; ++now) {
      clock.advance(1s);
      io.poll();
    }
    EXPECT_EQ(mdns->join_attempts(), attempts) << "at " << second << " s";
  }
  EXPECT_FALSE(mdns->joined());
  p2p::testing::drop_swarm(io, swarm);
}

}  // namespace
}  // namespace p2p::mdns
