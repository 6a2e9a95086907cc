#include "desktop/network/connection_strategies.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "core/wire/framing.h"
#include "p2p/request_response/behaviour.h"
#include "p2p/request_response/node_testing.h"
#include "p2p/swarm/plain_upgrader_testing.h"
#include "p2p/swarm/swarm.h"
#include "p2p/swarm/swarm_testing.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_transport.h"

namespace quorbelle::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TimePoint at(Duration since_start) { return TimePoint{} + std::chrono::hours(1) + since_start; }

TEST(StrategyStatusTest, UpdatedInPlaceAppendedOnceAndBounded) {
  ui::NetworkStatus status;
  set_strategy_status(status, "UPnP", "pending", "Buscando gateway...");
  set_strategy_status(status, "AutoNAT", "pending", "Detectando NAT...");
  set_strategy_status(status, "UPnP", "fail", "Gateway no encontrado");
  ASSERT_EQ(status.strategies.size(), 2u);
  EXPECT_EQ(status.strategies[0].name, "UPnP");
  EXPECT_EQ(status.strategies[0].status, "fail");
  EXPECT_EQ(status.strategies[0].detail, "Gateway no encontrado");
  EXPECT_EQ(status.strategies[1].name, "AutoNAT");
  // Names compare byte for byte.
  set_strategy_status(status, "upnp", "ok", "");
  EXPECT_EQ(status.strategies.size(), 3u);

  // Per-peer entries make room for each other; the named ones stay.
  for (std::size_t i = 0; i < kMaxStrategies + 10; ++i) {
    set_strategy_status(status, "DIRECT → peer" + std::to_string(i), "ok", "[inbound] /ip4/1.2.3.4/tcp/1");
  }
  EXPECT_EQ(status.strategies.size(), kMaxStrategies);
  EXPECT_EQ(status.strategies[0].name, "UPnP");
  EXPECT_EQ(status.strategies[1].name, "AutoNAT");
  EXPECT_EQ(status.strategies[2].name, "upnp");
  EXPECT_EQ(status.strategies.back().name, "DIRECT → peer" + std::to_string(kMaxStrategies + 9));
}

TEST(PeerHealthTest, EvictionsAndBackOff) {
  // Failures at the given seconds; the expected answer of each.
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> failures;
    std::uint32_t evictions;
  };
  const std::vector<Case> cases = {
      {"the fourth failure in a row evicts", {{0, false}, {400, false}, {800, false}, {1200, true}}, 1},
      // Back-off of 300 s from 1200: at 1499 not yet, at exactly 1500 again (then 600 s).
      {"back-off, then again at its end",
       {{0, false}, {400, false}, {800, false}, {1200, true}, {1499, false}, {1500, true}, {2099, false}, {2100, true}},
       3},
      {"three failures evict nothing", {{0, false}, {300, false}, {600, false}}, 0},
      {"a window restarts after more than 300 s", {{0, false}, {301, false}, {302, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerHealth health;
    for (const auto& [second, evict] : c.failures) {
      EXPECT_EQ(health.should_evict(at(std::chrono::seconds(second))), evict) << "at " << second;
    }
    EXPECT_EQ(health.evictions, c.evictions);
  }

  // Window counting: 300 s apart stays in one window; 301 s opens another.
  PeerHealth w;
  (void)w.should_evict(at(0s));
  (void)w.should_evict(at(300s));
  EXPECT_EQ(w.window_failures, 2u);
  (void)w.should_evict(at(601s));
  EXPECT_EQ(w.window_failures, 1u);

  // The back-off doubles to 2,400 s and then stays at 3,600 s.
  PeerHealth h;
  h.consecutive_failures = 10;
  h.window_start = at(0s);
  std::vector<Duration> backoffs;
  auto now = at(0s);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(h.should_evict(now));
    backoffs.push_back(*h.backoff_until - now);
    now = *h.backoff_until;
  }
  EXPECT_EQ(backoffs, (std::vector<Duration>{300s, 600s, 1200s, 2400s, 3600s, 3600s}));

  // A connection clears the failures; a running back-off and its count survive it.
  h.on_connected(now - 1s);
  EXPECT_EQ(h.consecutive_failures, 0u);
  EXPECT_EQ(h.window_failures, 0u);
  EXPECT_FALSE(h.window_start);
  EXPECT_EQ(h.evictions, 6u);
  ASSERT_TRUE(h.backoff_until);
  h.on_connected(now);
  EXPECT_FALSE(h.backoff_until);
  EXPECT_EQ(h.evictions, 0u);
}

TEST(ConnectionCapTest, RanksAgeAndTies) {
  const auto now = at(100s);
  auto conns = [&](std::vector<std::tuple<ConnectionId, std::string, int>> list) {
    PeerConnectionLabels out;
    for (auto& [id, label, age] : list) out[id] = ConnectionRecord{label, now - std::chrono::seconds(age)};
    return out;
  };
  struct Case {
    const char* name;
    PeerConnectionLabels connections;
    unsigned limit;
    std::vector<ConnectionId> keep;
    std::vector<ConnectionId> close;
  };
  const std::vector<Case> cases = {
      {"private direct beats public direct beats relay",
       conns({{1, "RELAY:/ip4/1.2.3.4/tcp/1/p2p-circuit", 60}, {2, "DIRECT:/ip4/8.8.8.8/tcp/1", 60},
              {3, "DIRECT:/ip4/192.168.1.5/tcp/1", 60}}),
       1, {3}, {2, 1}},
      {"ties by the id's text, greater first", conns({{1, "RELAY:x", 9}, {9, "RELAY:x", 9}, {12, "RELAY:x", 9}}), 1,
       {9}, {12, 1}},
      {"younger than 8 s neither closes nor counts",
       conns({{1, "DIRECT:/ip4/8.8.8.8/tcp/1", 7}, {2, "DIRECT:/ip4/8.8.8.8/tcp/1", 60},
              {3, "RELAY:x", 8}}),
       1, {2}, {3}},
      {"only one old enough: nothing", conns({{1, "RELAY:x", 7}, {2, "RELAY:x", 60}}), 1, {}, {}},
      {"an opening in the future counts as 0 s", conns({{1, "RELAY:x", -50}, {2, "RELAY:x", 60}}), 1, {}, {}},
      {"within the limit", conns({{1, "RELAY:x", 60}, {2, "RELAY:x", 60}}), 2, {}, {}},
      {"a limit of 0 is 1", conns({{1, "RELAY:x", 60}, {2, "DIRECT:/ip4/8.8.8.8/tcp/1", 60}}), 0, {2}, {1}},
      {"DIRECT: alone is a public direct connection", conns({{1, "DIRECT:", 60}, {2, "RELAY:x", 60}}), 1, {1}, {2}},
      {"among equals opened together TCP before QUIC, then the older",
       conns({{1, "DIRECT:/ip4/8.8.8.8/udp/1/quic-v1", 40}, {2, "DIRECT:/ip4/8.8.8.8/tcp/1", 40},
              {3, "DIRECT:/ip4/8.8.8.8/tcp/1", 41}}),
       1, {3}, {2, 1}},
      {"among equals the newest, then the next newest",
       conns({{1, "DIRECT:/ip4/8.8.8.8/tcp/1", 40}, {2, "DIRECT:/ip4/8.8.8.8/udp/1/quic-v1", 20},
              {3, "DIRECT:/ip4/8.8.8.8/tcp/1", 30}}),
       1, {2}, {3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_connection_cap(c.connections, c.limit, now);
    EXPECT_EQ(plan.keep, c.keep);
    EXPECT_EQ(plan.close, c.close);
  }
}

// A peer that restarted, or whose machine vanished, leaves an older connection
// that answers no more pings beside the new one: the cap keeps the new one. An
// older connection is kept only when it has answered since the newest opened
// and the newest has not.
TEST(ConnectionCapTest, KeepsTheLiveConnection) {
  const auto now = at(1000s);
  // Age of the connection, and how long ago it last answered a ping (-1: never).
  auto conns = [&](std::vector<std::tuple<ConnectionId, int, int>> list) {
    PeerConnectionLabels out;
    for (auto& [id, age, alive] : list) {
      ConnectionRecord r{"DIRECT:/ip4/8.8.8.8/tcp/1", now - std::chrono::seconds(age)};
      if (alive >= 0) r.last_alive = now - std::chrono::seconds(alive);
      out[id] = r;
    }
    return out;
  };
  struct Case {
    const char* name;
    PeerConnectionLabels connections;
    std::vector<ConnectionId> keep;
  };
  const std::vector<Case> cases = {
      {"the old one silent since the new one opened", conns({{1, 600, 30}, {2, 20, 5}}), {2}},
      {"the old one silent, the new one not pinged yet", conns({{1, 600, 30}, {2, 20, -1}}), {2}},
      {"both answer: the newest", conns({{1, 600, 3}, {2, 20, 5}}), {2}},
      {"only the old one answers since", conns({{1, 600, 3}, {2, 20, -1}}), {1}},
      {"the newest answers, an older one only before it opened", conns({{5, 600, 25}, {7, 300, 2}, {9, 20, 4}}), {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_connection_cap(c.connections, 1, now);
    EXPECT_EQ(plan.keep, c.keep);
    EXPECT_EQ(plan.keep.size() + plan.close.size(), c.connections.size());
  }
}

// One connection as both ends see it: who dialled, its transport, its age, and
// how long ago each end last heard a ping answered on it (-1: not yet).
struct CapLink {
  bool lower_dialed;
  const char* transport;
  int age;
  int answered_ours = -1;
  int answered_theirs = -1;
};

// Each end numbers the links its own way, one in order and the other backwards,
// and each runs the cap alone; the two must keep the same connection.
void expect_both_ends_keep_the_same(const std::vector<CapLink>& links, TimePoint now) {
  auto view = [&](bool theirs) {
    PeerConnectionLabels out;
    for (std::size_t i = 0; i < links.size(); ++i) {
      const ConnectionId id = theirs ? 100 - i : i + 1;
      ConnectionRecord r{std::string("DIRECT:/ip4/8.8.8.8/") + links[i].transport,
                         now - std::chrono::seconds(links[i].age)};
      r.lower_peer_dialed = links[i].lower_dialed;
      const int answered = theirs ? links[i].answered_theirs : links[i].answered_ours;
      if (answered >= 0) r.last_alive = now - std::chrono::seconds(answered);
      out[id] = r;
    }
    return out;
  };
  auto ours = plan_connection_cap(view(false), 1, now);
  auto theirs = plan_connection_cap(view(true), 1, now);
  ASSERT_EQ(ours.keep.size(), 1u);
  ASSERT_EQ(theirs.keep.size(), 1u);
  EXPECT_EQ(100 - theirs.keep[0], ours.keep[0] - 1);
}

// Both ends of two duplicate connections keep the same one, whatever ids and
// order of arrival each end gave them; before, each end kept its own greater id
// and the two could close both connections between them.
TEST(ConnectionCapTest, BothEndsKeepTheSameConnection) {
  const std::vector<std::vector<CapLink>> worlds = {
      {{true, "tcp/1", 60}, {false, "tcp/1", 60}},
      {{false, "tcp/1", 60}, {true, "udp/1", 60}},
      {{true, "udp/1", 50}, {true, "tcp/1", 60}, {false, "tcp/1", 70}},
      {{false, "tcp/1", 20}, {false, "tcp/1", 60}},
  };
  for (std::size_t w = 0; w < worlds.size(); ++w) {
    SCOPED_TRACE(w);
    expect_both_ends_keep_the_same(worlds[w], at(100s));
  }
}

// Connections opened together (both ends dialling at once, over TCP and QUIC) are
// pinged by each end on its own timers, so at the cap's first look one end may have
// heard an answer on one of them and the other end on another. Both still keep the
// same one.
TEST(ConnectionCapTest, BothEndsKeepTheSameConnectionWhicheverAnsweredFirst) {
  const std::vector<std::vector<CapLink>> worlds = {
      // Seen on a slow machine: a QUIC connection each way and a TCP one.
      {{true, "udp/1/quic-v1", 9, 2, -1}, {false, "udp/1/quic-v1", 9, -1, -1}, {true, "tcp/1", 9, -1, 1}},
      {{true, "tcp/1", 10, -1, 3}, {false, "tcp/1", 9, 4, -1}},
      {{false, "udp/1/quic-v1", 10, 1, 1}, {true, "udp/1/quic-v1", 11, -1, 2}, {false, "tcp/1", 10, 3, -1}},
  };
  for (std::size_t w = 0; w < worlds.size(); ++w) {
    SCOPED_TRACE(w);
    expect_both_ends_keep_the_same(worlds[w], at(100s));
  }
}

// The cap closes through the node, skips connections already gone and logs once.
TEST(ConnectionCapTest, ClosesThroughTheNodeAndLogs) {
  asio::io_context io;
  auto make = [&](const PeerId& peer) {
    return p2p::Swarm::create(io.get_executor(), peer, std::make_unique<p2p::tcp::TcpTransport>(io.get_executor()),
                              std::make_shared<p2p::testing::PlainUpgrader>(peer), p2p::SwarmConfig{});
  };
  const PeerId a_id = PeerId::random();
  const PeerId b_id = PeerId::random();
  auto a = make(a_id);
  auto b = make(b_id);
  ASSERT_TRUE(b->listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
  const auto address = *b->listen_addresses().at(0).with_p2p(b_id);
  std::vector<ConnectionId> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = a->dial(p2p::DialOpts::address(address));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto established = [&]() -> quorbelle::io::Task<void> {
    for (int n = 0; n < 3;) {
      auto event = co_await a->next_event();
      if (std::holds_alternative<p2p::ConnectionEstablished>(event)) ++n;
    }
  };
  p2p::tcp::testing::run(io, established());

  const auto now = at(100s);
  PeerConnectionLabels labels;
  labels[ids[0]] = {"RELAY:/ip4/1.2.3.4/tcp/1/p2p-circuit", now - 60s};
  labels[ids[1]] = {"DIRECT:/ip4/127.0.0.1/tcp/1", now - 60s};
  labels[ids[2]] = {"DIRECT:/ip4/8.8.8.8/tcp/1", now - 60s};
  labels[ids.back() + 100] = {"RELAY:gone", now - 60s};  // closed meanwhile
  auto& lines = testing::LogCapture::instance();
  lines.take();
  enforce_connection_cap(*a, labels, b_id, 1, now);
  auto closed = [&]() -> quorbelle::io::Task<std::vector<ConnectionId>> {
    std::vector<ConnectionId> out;
    while (out.size() < 2) {
      auto event = co_await a->next_event();
      if (auto* c = std::get_if<p2p::ConnectionClosed>(&event)) out.push_back(c->connection_id);
    }
    co_return out;
  };
  auto gone = p2p::tcp::testing::run(io, closed());
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<ConnectionId>{ids[0], ids[2]}));
  auto logged = lines.take();
  EXPECT_EQ(testing::count_containing(logged, "[DEDUP] Closed 2 duplicate connection(s) to " + short_peer_id(b_id) +
                                                  ", keeping [ConnectionId(" + std::to_string(ids[1]) + ")]"),
            1);
  p2p::testing::drop_swarm(io, a);
  p2p::testing::drop_swarm(io, b);
}

// Text request, text answer.
struct TextCodec {
  static quorbelle::io::Task<Result<std::string>> read_request(std::string_view, quorbelle::io::AsyncStream& s) {
    co_return co_await wire::read_string(s, 64, "request too long");
  }
  static quorbelle::io::Task<Result<std::string>> read_response(std::string_view, quorbelle::io::AsyncStream& s) {
    co_return co_await wire::read_string(s, 64, "response too long");
  }
  static quorbelle::io::Task<Status> write_request(std::string_view, quorbelle::io::AsyncStream& s, std::string r) {
    if (auto w = co_await wire::write_string(s, r); !w) co_return w;
    co_return co_await s.close_write();
  }
  static quorbelle::io::Task<Status> write_response(std::string_view, quorbelle::io::AsyncStream& s, std::string r) {
    if (auto w = co_await wire::write_string(s, r); !w) co_return w;
    co_return co_await s.close_write();
  }
};
using Text = p2p::request_response::Behaviour<TextCodec>;

struct TextNode : p2p::testing::TestNode {
  explicit TextNode(asio::io_context& io) : TestNode(io) {
    p2p::request_response::Config config;
    config.protocols = {"/x/text/1.0.0"};
    config.request_timeout = std::chrono::seconds(30);
    text = std::make_shared<Text>("text", config);
    swarm->add_behaviour(text);
  }
  std::shared_ptr<Text> text;
};

// Both ends cap a peer's two connections alike: the older direct one to a private
// address is kept over the newer relayed one.
PeerConnectionLabels older_kept(const std::vector<ConnectionId>& oldest_first, TimePoint now) {
  PeerConnectionLabels labels;
  labels[oldest_first.at(0)] = {"DIRECT:/ip4/127.0.0.1/tcp/1", now - 60s};
  labels[oldest_first.at(1)] = {"RELAY:/ip4/1.2.3.4/tcp/1/p2p-circuit", now - 60s};
  return labels;
}

// A request in flight on the connection the cap lets go gets its answer: the
// connection stays until the exchange ends, and the next pass closes it, at both
// ends, leaving the one both keep.
TEST(ConnectionCapTest, SparesAConnectionUntilItsExchangeEnds) {
  using p2p::testing::next_alternative;
  using p2p::testing::yield_for;
  asio::io_context io;
  TextNode a(io), b(io);
  auto body = [&]() -> quorbelle::io::Task<void> {
    // One after the other, so that the second is the newest at both ends.
    for (std::size_t n = 1; n <= 2; ++n) {
      (void)a.swarm->dial(p2p::DialOpts::address(b.dial_address()));
      (void)co_await p2p::testing::next_swarm_event<p2p::ConnectionEstablished>(*a.swarm);
      while (b.swarm->connections_of(a.peer).size() < n) co_await yield_for();
    }
    const auto ours = a.swarm->connections_of(b.peer);
    const auto theirs = b.swarm->connections_of(a.peer);
    if (ours.size() != 2 || theirs.size() != 2) co_return ADD_FAILURE() << "not two connections";

    const auto request = a.text->send_request(b.peer, "hold");
    auto in = co_await next_alternative<Text::Event, Text::Message>(*b.swarm, "text");
    auto* inbound = std::get_if<Text::InboundRequest>(&in.message);
    if (!inbound) co_return ADD_FAILURE() << "no request";
    EXPECT_EQ(in.connection_id, theirs[1]);

    const auto now = at(100s);
    enforce_connection_cap(*a.swarm, older_kept(ours, now), b.peer, 1, now);
    enforce_connection_cap(*b.swarm, older_kept(theirs, now), a.peer, 1, now);
    // Time for a close, had one been sent, to reach the other end.
    co_await yield_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(b.text->send_response(inbound->channel, "answer"));
    for (;;) {
      auto event = co_await a.swarm->next_event();
      auto* of = std::get_if<p2p::BehaviourEvent>(&event);
      if (!of || of->behaviour != "text") continue;
      const auto& e = std::any_cast<const Text::Event&>(of->event);
      if (const auto* failed = std::get_if<Text::OutboundFailureEvent>(&e)) {
        ADD_FAILURE() << "the request failed: " << failed->error.to_string();
        break;
      }
      if (const auto* m = std::get_if<Text::Message>(&e)) {
        const auto* answer = std::get_if<Text::OutboundResponse>(&m->message);
        if (!answer) continue;
        EXPECT_EQ(answer->request_id, request);
        EXPECT_EQ(answer->response, "answer");
        EXPECT_EQ(m->connection_id, ours[1]);
        break;
      }
    }
    while (b.text->streams_on(theirs[1]) != 0) co_await yield_for();
    EXPECT_FALSE(a.swarm->carries_exchange(ours[1]));
    EXPECT_FALSE(b.swarm->carries_exchange(theirs[1]));

    // Exchange over: the usual rule closes it, and both ends keep the older one.
    enforce_connection_cap(*a.swarm, older_kept(ours, now), b.peer, 1, now);
    enforce_connection_cap(*b.swarm, older_kept(theirs, now), a.peer, 1, now);
    while (a.swarm->connections_of(b.peer).size() > 1 || b.swarm->connections_of(a.peer).size() > 1) {
      co_await yield_for();
    }
    EXPECT_EQ(a.swarm->connections_of(b.peer), std::vector<ConnectionId>{ours[0]});
    EXPECT_EQ(b.swarm->connections_of(a.peer), std::vector<ConnectionId>{theirs[0]});
  };
  p2p::tcp::testing::run(io, body());
}

TEST(ShortPeerIdTest, LongIdsAreShortened) {
  const PeerId peer = PeerId::random();
  const std::string text = peer.to_base58();
  ASSERT_EQ(text.size(), 52u);
  EXPECT_EQ(short_peer_id(peer), text.substr(0, 8) + "..." + text.substr(46));
  EXPECT_EQ(short_peer_id(peer).size(), 17u);
}

TEST(MultiaddrPartsTest, LastIpAndLastTransport) {
  struct Case {
    std::string address;
    std::optional<MultiaddrParts> parts;
  };
  const std::vector<Case> cases = {
      {"/ip4/1.2.3.4/tcp/4001", MultiaddrParts{"1.2.3.4", "tcp", 4001}},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", MultiaddrParts{"1.2.3.4", "udp", 4001}},
      {"/ip6/2001:db8::1/tcp/9", MultiaddrParts{"2001:db8::1", "tcp", 9}},
      {"/dns4/example.org/tcp/4001", std::nullopt},
      {"/ip4/1.2.3.4", std::nullopt},
      {"/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWRBhwfeP2Y7TCx1Q6YJ3JX6xTyxL2eRdwwwPw5EV2Ue2f/p2p-circuit",
       MultiaddrParts{"5.6.7.8", "tcp", 4001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = p2p::Multiaddr::from_string(c.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(multiaddr_ip_and_transport(*address), c.parts);
  }
}

}  // namespace
}  // namespace quorbelle::network
