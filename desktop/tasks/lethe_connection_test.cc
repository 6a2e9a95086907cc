// The connection supervisor and its heartbeat probe: the dials and probes a pass
// queues (counted on a stand-in loop) and, between real nodes on 127.0.0.1, a
// storage peer kept connected and a zombie connection closed and redialled.
#include "desktop/tasks/lethe_connection.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/loop_context.h"
#include "desktop/tasks/testing/stand_in_loop.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::LogCapture;
using state::PeerId;
using testing::eventually;
using testing::StandInLoop;
using C = state::NetworkCommand;

std::uint64_t now_secs() { return static_cast<std::uint64_t>(runtime::unix_seconds()); }

wire::LethePeer storage_peer(const PeerId& peer, std::vector<std::string> addrs) {
  return wire::LethePeer{.peer_id = peer, .capacity_gb = 10, .multiaddrs = std::move(addrs), .last_seen = now_secs()};
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

TEST(RankDialAddresses, LanThenPublicThenTrustedCircuitsEachNamingThePeer) {
  ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  const PeerId peer = PeerId::random(), relay = PeerId::random(), stranger = PeerId::random();
  const std::string me = "/p2p/" + peer.to_base58();
  const auto record = storage_peer(
      peer, {
                "/ip4/172.217.3.4/tcp/4001",                                              // public
                "/ip4/172.20.1.5/tcp/4001" + me,                                          // LAN, already named
                "/ip4/127.0.0.1/tcp/4001",                                                // loopback
                "/ip4/0.0.0.0/tcp/4001",                                                  // unspecified
                "/ip4/9.9.9.9/tcp/1/p2p/" + relay.to_base58() + "/p2p-circuit",          // trusted relay
                "/ip4/8.8.8.8/tcp/1/p2p/" + stranger.to_base58() + "/p2p-circuit",       // unknown relay
                "/ip4/192.168.1.9/tcp/4001/p2p/" + stranger.to_base58(),                  // names another peer
                "/dns4/storage.example/tcp/4001",                                         // public name
                "not an address",
            });
  EXPECT_EQ(texts(rank_dial_addresses(record, {relay})),
            (std::vector<std::string>{"/ip4/172.20.1.5/tcp/4001" + me, "/ip4/172.217.3.4/tcp/4001" + me,
                                      "/dns4/storage.example/tcp/4001" + me,
                                      "/ip4/9.9.9.9/tcp/1/p2p/" + relay.to_base58() + "/p2p-circuit" + me}));
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  const auto with_loopback = texts(rank_dial_addresses(record, {}));
  ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  EXPECT_EQ(with_loopback, (std::vector<std::string>{"/ip4/172.20.1.5/tcp/4001" + me, "/ip4/127.0.0.1/tcp/4001" + me,
                                                     "/ip4/172.217.3.4/tcp/4001" + me,
                                                     "/dns4/storage.example/tcp/4001" + me}));
}

TEST(SupervisorBackoff, Table) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 0}, {1, 15}, {2, 45}, {3, 120}, {4, 300}, {5, 600}, {99, 600}};
  for (const auto& [attempts, secs] : cases) EXPECT_EQ(supervisor_backoff(attempts).count(), secs) << attempts;
}

// A supervisor whose network is a stand-in that reports `connected` and keeps
// every dial.
class StandInSupervisor : public ::testing::Test {
 protected:
  StandInSupervisor() : loop([this](C& cmd) { answer(cmd); }) { (void)LogCapture::instance().take(); }

  void answer(C& cmd) {
    if (auto* q = std::get_if<C::GetConnectedPeers>(&cmd.kind)) {
      ++connected_queries;
      (void)q->reply.send(connected);
    } else if (auto* d = std::get_if<C::Dial>(&cmd.kind)) {
      dials.push_back(d->addr);
    } else if (auto* h = std::get_if<C::HasCids>(&cmd.kind)) {
      ++probes;
      if (answer_probes) (void)h->reply.send(Bytes{});
    } else if (std::holds_alternative<C::CloseZombieConnection>(cmd.kind)) {
      ++closes;
    }
  }
  void list(const PeerId& peer, std::vector<std::string> addrs) {
    auto guard = registry->try_lock();
    ASSERT_TRUE(guard);
    (**guard).insert_or_assign(peer, storage_peer(peer, std::move(addrs)));
  }
  void unlist(const PeerId& peer) {
    auto guard = registry->try_lock();
    ASSERT_TRUE(guard);
    (**guard).erase(peer);
  }
  ConnectionInputs inputs() {
    return ConnectionInputs{.network = *loop.handle, .clock = &loop.clock, .registry = registry,
                            .peer_health = peer_health, .relay_servers = nullptr, .own = own};
  }
  void pass(LetheConnectionSupervisor& s) {
    loop.rt.block_on(s.pass());
    loop.barrier();
  }
  template <class F>
  auto locked(F fn) {
    return loop.with_lock(fn);
  }

  StandInLoop loop;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<state::Locked<network::PeerHealthTable>> peer_health =
      std::make_shared<state::Locked<network::PeerHealthTable>>();
  PeerId own = PeerId::random();
  // Guarded by the stand-in's lock.
  std::vector<PeerId> connected;
  std::vector<p2p::Multiaddr> dials;
  std::size_t connected_queries = 0, probes = 0, closes = 0;
  bool answer_probes = false;
};

// At most 32 dials a pass, each naming its peer; the others wait for the next
// pass. A registry of nothing dialable costs no query at all.
TEST_F(StandInSupervisor, DialsAreBoundedAndEachNamesItsPeer) {
  LetheConnectionSupervisor supervisor(inputs());
  list(PeerId::random(), {"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1/p2p/" + PeerId::random().to_base58()});
  list(own, {"/ip4/203.0.113.1/tcp/4001"});
  pass(supervisor);
  EXPECT_EQ(locked([&] { return connected_queries; }), 0u);

  std::set<PeerId> peers;
  for (int i = 0; i < 40; ++i) {
    const PeerId p = PeerId::random();
    peers.insert(p);
    list(p, {fmt::format("/ip4/203.0.113.{}/tcp/4001", i + 2)});
  }
  pass(supervisor);
  auto dialled = [&] {
    return locked([&] {
      std::set<PeerId> out;
      for (const auto& d : dials) {
        auto named = d.peer_id();
        EXPECT_TRUE(named && peers.contains(*named)) << d.to_string();
        if (named) out.insert(*named);
      }
      dials.clear();
      return out;
    });
  };
  const auto first = dialled();
  EXPECT_EQ(first.size(), kMaxDialsPerPass);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE-CONN] 40 Vezuz(s) de respaldo; 32 dial(s)"), 1u);
  loop.clock.advance(10s);
  pass(supervisor);
  const auto second = dialled();
  EXPECT_EQ(second.size(), 8u);
  for (const auto& p : second) EXPECT_FALSE(first.contains(p));
}

// A peer marked dead is not dialled before its back-off ends; a connected one is
// probed every 15 s at most; a probe that fails is a miss, and a peer gone from
// the registry is forgotten after 12 dials together with its heartbeat.
TEST_F(StandInSupervisor, ProbesMissesAndForgetting) {
  LetheConnectionSupervisor supervisor(inputs());
  const PeerId dead = PeerId::random(), gone = PeerId::random();
  list(dead, {"/ip4/203.0.113.7/tcp/4001"});
  list(gone, {"/ip4/203.0.113.8/tcp/4001"});
  peer_health->with([&](network::PeerHealthTable& t) { t.get_or_create(dead, loop.clock.now()).backoff_until = loop.clock.now() + 25s; });
  locked([&] { connected = {gone}; });
  pass(supervisor);
  EXPECT_TRUE(locked([&] { return dials.empty(); }));  // one connected, one dead
  ASSERT_TRUE(eventually([&] {
    return supervisor.heartbeats()->with([&](auto& m) { return m.contains(gone) && m.at(gone).misses == 1; });
  }));
  EXPECT_EQ(locked([&] { return probes; }), 1u);
  loop.clock.advance(10s);
  pass(supervisor);
  EXPECT_EQ(locked([&] { return probes; }), 1u);  // 10 s after the last one
  loop.clock.advance(10s);
  pass(supervisor);
  EXPECT_EQ(locked([&] { return dials.size(); }), 0u);  // the dead peer's back-off still runs
  ASSERT_TRUE(eventually([&] { return locked([&] { return probes; }) == 2; }));
  ASSERT_TRUE(eventually([&] {
    return supervisor.heartbeats()->with([&](auto& m) { return m.at(gone).misses == 2; });
  }));
  loop.clock.advance(10s);
  pass(supervisor);  // a zombie: closed and redialled at once
  EXPECT_EQ(locked([&] { return closes; }), 1u);
  EXPECT_EQ(locked([&] { return dials.size(); }), 2u);  // and the dead peer, now due
  EXPECT_FALSE(supervisor.probe_pending(gone));

  // Gone from the registry and never connected again: forgotten after 12 dials.
  unlist(gone);
  locked([&] { connected.clear(); });
  for (int i = 0; i < 40 && supervisor.states().contains(gone); ++i) {
    loop.clock.advance(600s);
    pass(supervisor);
  }
  EXPECT_FALSE(supervisor.states().contains(gone));
  EXPECT_FALSE(supervisor.heartbeats()->with([&](auto& m) { return m.contains(gone); }));
  EXPECT_TRUE(supervisor.states().contains(dead));
}

TEST_F(StandInSupervisor, AProbeAnswerOpensTwoMissesClose) {
  const PeerId peer = PeerId::random(), unlisted = PeerId::random();
  list(peer, {"/ip4/203.0.113.9/tcp/4001"});
  auto beats = std::make_shared<HeartbeatMap>();
  auto reachability = [&] {
    auto guard = registry->try_lock();
    return (**guard).at(peer).reachability;
  };
  auto probe = [&](const PeerId& p) {
    return loop.rt.block_on(lethe_heartbeat_probe(*loop.handle, p, beats, registry, &loop.clock));
  };
  locked([&] { answer_probes = true; });
  EXPECT_TRUE(probe(peer));
  EXPECT_EQ(reachability(), wire::Reachability::kOpen);
  locked([&] { answer_probes = false; });
  loop.clock.advance(15s);
  EXPECT_FALSE(probe(peer));
  EXPECT_EQ(reachability(), wire::Reachability::kOpen);
  loop.clock.advance(15s);
  EXPECT_FALSE(probe(peer));
  EXPECT_EQ(reachability(), wire::Reachability::kClosed);
  const auto lines = LogCapture::instance().take();
  const std::string id = peer.to_base58();
  EXPECT_EQ(count_containing(lines, "[LETHE-CONN] latido perdido a " + id + " (zombi=false, \u00faltimo OK hace 15s)"), 1u);
  EXPECT_EQ(count_containing(lines, "[LETHE-CONN] latido perdido a " + id + " (zombi=true, \u00faltimo OK hace 30s)"), 1u);
  // Not in the registry: only the heartbeat changes.
  EXPECT_FALSE(probe(unlisted));
  EXPECT_EQ(beats->with([&](auto& m) { return m.at(unlisted).misses; }), 1u);
}

// Missed ticks are skipped: 35 s at once give one pass, then the 10 s grid.
TEST_F(StandInSupervisor, MissedTicksAreSkipped) {
  list(PeerId::random(), {"/ip4/203.0.113.10/tcp/4001"});
  runtime::spawn(loop.rt.executor(), run_lethe_connection_supervisor(inputs()));
  auto passes = [&] { return locked([&] { return connected_queries; }); };
  ASSERT_TRUE(eventually([&] { return loop.clock.sleepers() == 1; }));
  loop.clock.advance(3s);
  ASSERT_TRUE(eventually([&] { return passes() == 1 && loop.clock.sleepers() == 1; }));
  loop.clock.advance(35s);
  ASSERT_TRUE(eventually([&] { return passes() == 2 && loop.clock.sleepers() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(passes(), 2u);
  loop.clock.advance(5s);  // the grid point 40 s after the first pass
  ASSERT_TRUE(eventually([&] { return passes() == 3 && loop.clock.sleepers() == 1; }));
}

// ---- Real nodes on 127.0.0.1.

class ConnectionNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    (void)LogCapture::instance().take();
  }
  // The tasks the test started on the runtime stop before the manual clock they
  // sleep on goes (it is destroyed first): one that woke up to find it gone would
  // sleep on freed memory.
  void TearDown() override {
    runtime.stop();
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }

  bool connected(network::testing::LoopNode& from, const PeerId& to) {
    const auto peers = runtime.block_on(from.network().get_connected_peers());
    return std::find(peers.begin(), peers.end(), to) != peers.end();
  }

  runtime::Runtime runtime{4};
  runtime::ManualClock clock;
};

// A storage peer that answers stays "open"; one whose requests all fail (it has
// no Vezuz protocol) turns "closed" at its second missed probe, is closed as a
// zombie and redialled at once by its next address.
TEST_F(ConnectionNodes, AnAnsweringPeerStaysOpenAZombieIsRedialledByItsNextAddress) {
  using network::testing::LoopNode;
  using network::testing::on_strand;
  // mDNS on ports of their own: only the supervisor's dials connect the nodes.
  LoopNode user(runtime, {.mdns_port = 0});
  events::testing::EventNode storage(runtime);
  LoopNode silent(runtime, {.mdns_port = 0, .lethe_query = false});
  auto addresses_of = [&](LoopNode& n) {
    std::vector<std::string> tcp, quic;
    for (const auto& a : on_strand(n.strand(), [&] { return n.node().swarm->listen_addresses(); })) {
      const std::string t = a.without_p2p().to_string();
      (t.find("/quic-v1") != std::string::npos ? quic : tcp).push_back(t);
    }
    return std::make_pair(tcp, quic);
  };
  auto registry = std::make_shared<Registry>();
  {
    auto guard = registry->try_lock();
    (**guard).insert_or_assign(storage.peer(), storage_peer(storage.peer(), addresses_of(storage.loop_node()).first));
    auto [tcp, quic] = addresses_of(silent);
    ASSERT_EQ(tcp.size(), 1u);
    ASSERT_EQ(quic.size(), 1u);
    (**guard).insert_or_assign(silent.peer(), storage_peer(silent.peer(), {tcp[0], quic[0]}));
  }
  auto reachability = [&](const PeerId& p) {
    auto guard = registry->try_lock();
    return guard ? (**guard).at(p).reachability : wire::Reachability::kUnknown;
  };
  LetheConnectionSupervisor supervisor(
      {.network = user.network(), .clock = &clock, .registry = registry, .peer_health = nullptr,
       .relay_servers = nullptr, .own = user.peer()});
  auto pass = [&] { runtime.block_on(supervisor.pass()); };

  pass();
  EXPECT_EQ(supervisor.last_dials(), 2u);
  ASSERT_TRUE(eventually([&] { return connected(user, storage.peer()) && connected(user, silent.peer()); }));
  clock.advance(10s);
  pass();  // both probed
  ASSERT_TRUE(eventually([&] { return reachability(storage.peer()) == wire::Reachability::kOpen; }));
  ASSERT_TRUE(eventually([&] {
    return supervisor.heartbeats()->with([&](auto& m) { return m.contains(silent.peer()) && m.at(silent.peer()).misses == 1; });
  }));
  EXPECT_EQ(reachability(silent.peer()), wire::Reachability::kUnknown);
  clock.advance(10s);
  pass();  // 10 s after the probes: none
  clock.advance(10s);
  pass();
  ASSERT_TRUE(eventually([&] { return reachability(silent.peer()) == wire::Reachability::kClosed; }));
  EXPECT_EQ(supervisor.heartbeats()->with([&](auto& m) { return m.at(storage.peer()).misses; }), 0u);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "conexi\u00f3n zombi"), 0u);

  auto connections = [&] {
    return on_strand(user.strand(), [&] { return user.node().swarm->connections_of(silent.peer()); });
  };
  const auto before = connections();
  ASSERT_FALSE(before.empty());
  clock.advance(10s);
  pass();
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-CONN] conexi\u00f3n zombi a " + silent.peer().to_base58()), 1u);
  EXPECT_EQ(count_containing(lines, "conexi\u00f3n zombi a " + storage.peer().to_base58()), 0u);
  const LetheConnState& st = supervisor.states().at(silent.peer());
  EXPECT_EQ(st.attempts, 1u);
  EXPECT_EQ(st.addr_cursor, 2u);  // redialled by the second address, the QUIC one
  // The old connection is closed and a new one made.
  ASSERT_TRUE(eventually([&] {
    const auto now = connections();
    return !now.empty() && std::none_of(now.begin(), now.end(), [&](p2p::ConnectionId id) {
      return std::find(before.begin(), before.end(), id) != before.end();
    });
  }));
  clock.advance(10s);
  pass();
  EXPECT_EQ(supervisor.states().at(silent.peer()).attempts, 0u);
  EXPECT_EQ(reachability(storage.peer()), wire::Reachability::kOpen);
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
