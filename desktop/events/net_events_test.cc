/*
 * Drives the network event handlers in two ways: real nodes joined over the loopback, whose swarms
 * raise the events, and made-up events handed straight to a handler on the node's loop strand.
 * Results are read back from the shared status record, the peer sets, the routing table and the
 * captured log, so the wording of many log lines is part of what is checked. What a handler does
 * itself is checked at once; what its tasks do later is polled for. Where a time limit matters the
 * node runs on a manual clock, which a test moves once something sleeps on it. The pure helpers
 * are tested without a node.
 */
#include "desktop/events/net_events.h"

#include <fstream>
#include <future>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/events/testing/events_fixture.h"
#include "p2p/swarm/swarm.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using network::short_peer_id;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::EventNode;
using testing::on_strand;
using testing::wait_until;

// Addresses the tests hand the node as "public" are IPv6 documentation addresses:
// the node dials no IPv6 at all, so nothing it learns can send a packet away.
constexpr const char* kPublicV6 = "/ip6/2001:db8::7/tcp/40001";

// The parse result is dereferenced unchecked, so the text must be a well-formed multiaddress.
p2p::Multiaddr addr(const std::string& text) { return *p2p::Multiaddr::from_string(text); }

// The private key is dropped with the key pair, so no running node can prove this identity: a dial
// to it either fails or is answered by some other peer. Each call gives a different id.
PeerId random_peer() { return PeerId::from_ed25519(crypto::Ed25519KeyPair::generate().public_key()); }

// A TCP port on the loopback that nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor holds it just long enough for its
  // number to be read; its end on return closes the port again, so that a connection attempt there
  // is refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Builds the event an identify exchange would raise. The connection id is fixed at 1 whatever
// connections the node has, and listen and observed addresses default to none, so a test names
// just the part it is about.
p2p::identify::Event identified(const PeerId& peer, std::string protocol_version, std::string agent,
                                std::vector<std::string> protocols, std::vector<p2p::Multiaddr> listen = {},
                                std::optional<p2p::Multiaddr> observed = std::nullopt) {
  p2p::identify::Info info;
  info.protocol_version = std::move(protocol_version);
  info.agent_version = std::move(agent);
  info.protocols = std::move(protocols);
  info.listen_addrs = std::move(listen);
  info.observed_addr = std::move(observed);
  return p2p::identify::Received{1, peer, std::move(info)};
}

// The nodes are locals of the test bodies, so they end before the fixture's runtime and clock. A
// test's log lines gather in one vector, which the log helpers search; counts therefore cover the
// whole test so far, not the time since the last check.
class NetEvents : public ::testing::Test {
 protected:
  // The variable has to be set before a test builds its first node, as the nodes here reach each
  // other over the loopback. The capture is one instance for the whole process: taking its lines
  // now and dropping them keeps an earlier test's output out of this test's counts.
  void SetUp() override {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    (void)LogCapture::instance().take();
  }
  // The environment belongs to the process, so without this the setting would carry over into
  // whatever test runs next.
  void TearDown() override { ::unsetenv(p2p::tcp::kAllowLoopbackEnv); }

  // Runs `fn` with the node's handler context on the node's loop strand.
  template <class F>
  auto in_loop(EventNode& n, F fn) {
    // Blocks the test's thread until `fn` has returned on the strand, which is why callers may
    // capture locals by reference and use the result at once. The context is built for this one
    // call, so `fn` must keep no reference to it.
    return on_strand(n.loop_node().strand(), [&] {
      HandlerContext ctx{n.loop_node().loop().context(), n.shared()};
      return fn(ctx);
    });
  }

  // The handler takes the context by reference and may suspend, so the context has to live in this
  // coroutine's frame until the handler ends. The event is taken by value for the same reason; the
  // node and the promise are the caller's and must outlast the task.
  static runtime::Task<void> identify_task(EventNode* n, p2p::identify::Event event, std::promise<void>* done) {
    HandlerContext ctx{n->loop_node().loop().context(), n->shared()};
    co_await handle_identify_event(std::move(event), ctx);
    done->set_value();
  }
  // One task handles the whole list on the strand. As the handler suspends just for a nerve seen
  // for the first time, identifies of other peers run back to back in a single turn, and nothing
  // else of the node can slip in between them.
  static runtime::Task<void> identify_all_task(EventNode* n, std::vector<p2p::identify::Event> events,
                                               std::promise<void>* done) {
    HandlerContext ctx{n->loop_node().loop().context(), n->shared()};
    for (auto& event : events) co_await handle_identify_event(std::move(event), ctx);
    done->set_value();
  }
  // Makes `peer_id` one of the node's nerves: its entry names `url`, and the nerve
  // list holds it.
  void admit_nerve(EventNode& n, const std::string& peer_id, const std::string& url) {
    // The coroutine gets what it needs as parameters, which are kept in its frame. Captures would
    // stay in the lambda object instead, and a coroutine that outlived that object would read
    // freed memory.
    runtime.block_on([](HandlerShared& shared, std::string peer, std::string api) -> runtime::Task<void> {
      auto guard = co_await shared.nerve_infos->lock();
      bool listed = false;
      for (auto& e : **guard) {
        if (e.peer_id == peer) {
          e.http_url = api;
          listed = true;
        }
      }
      // A nerve the node has listed already keeps its one entry and merely gets the new address,
      // so admitting it after it was discovered does not list it twice.
      if (!listed) (**guard).push_back(state::NerveEntry{.peer_id = peer, .http_url = api});
    }(n.shared(), peer_id, url));
    // Admission takes both halves: the entry's address and the same address as a line of the file.
    // The temporary stream is closed at the end of the statement, so the line is on disk before
    // the caller sends the next identify.
    std::ofstream(n.data_dir() / "nerve_nodes.txt", std::ios::app) << url << "\n";
  }
  // Hands a received identify to the node's handler, as the loop would, and waits
  // for it to end.
  void identify(EventNode& n, p2p::identify::Event event) {
    std::promise<void> done;
    // The handler is spawned on the loop's strand, where the node itself would run it, and not on
    // the test's thread. On return the handler has ended, but tasks it started may still be
    // running. A timeout fails the test but leaves just this helper, as ASSERT does in a function
    // of its own.
    runtime::spawn_on(n.loop_node().strand(), identify_task(&n, std::move(event), &done));
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  }
  // Several, one after the other, with no other event of the node in between.
  void identify_all(EventNode& n, std::vector<p2p::identify::Event> events) {
    std::promise<void> done;
    runtime::spawn_on(n.loop_node().strand(), identify_all_task(&n, std::move(events), &done));
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  }

  // Returns a copy, so a test has to ask again to see what a later event changed.
  ui::NetworkStatus status(EventNode& n) { return n.loop_node().loop().context().network_status->get(); }
  std::optional<ui::StrategyStatus> strategy(EventNode& n, const std::string& name) {
    // The loop runs over a member of the returned temporary, which keeps the whole snapshot alive
    // until the loop ends. That holds for a plain data member; with an accessor function in its
    // place the snapshot could be gone before the first entry is read.
    for (auto& s : status(n).strategies) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }
  // This is the swarm's view. The loop's own table, which `records` reads, follows when the loop
  // handles the event, so a test that depends on both waits for both.
  bool connected(EventNode& a, EventNode& b) {
    return on_strand(a.loop_node().strand(), [&] { return a.loop_node().node().swarm->is_connected(b.peer()); });
  }
  // The table may hold no entry for a peer, which counts as 0 connections here. A peer with two
  // connections open at once has one entry of size 2.
  std::size_t records(EventNode& a, const PeerId& b) {
    return on_strand(a.loop_node().strand(), [&] {
      const auto* c = a.loop_node().loop().peers().peer_connections.find(b);
      return c ? c->size() : 0;
    });
  }
  // The shared sets hold peer ids as base58 text, so the id is converted before the lookup.
  bool in_set(state::Locked<state::StringSet>& set, const PeerId& peer) {
    return set.with([&](const state::StringSet& s) { return s.count(peer.to_base58()) != 0; });
  }
  // An empty answer means either that the peer is not in the routing table or that its entry has
  // no address; the tests treat the two alike.
  std::vector<p2p::Multiaddr> kad_addresses(EventNode& n, const PeerId& peer) {
    return on_strand(n.loop_node().strand(), [&] {
      auto entry = n.loop_node().node().behaviour.kademlia->routing_table().entry(peer);
      return entry ? entry->addresses : std::vector<p2p::Multiaddr>{};
    });
  }
  // `from` puts the record of a group named `name` (its id 64 times `id`) into
  // the DHT, and it is stored; what `by` finds of it there, asked until it is
  // found or the wait ends.
  std::optional<wire::Group> put_then_found(EventNode& from, EventNode& by, const std::string& name, char id) {
    wire::Group group;
    group.id = std::string(64, id);
    group.name = name;
    const std::string key = "grp:" + group.id;
    runtime.block_on(from.network().dht_put_record(key, group.encode()));
    // The lookups start after the record is reported stored; a lookup sent earlier could end empty
    // for no other reason than having overtaken the store.
    EXPECT_TRUE(testing::wait_for_log(seen, "[DHT] Record stored: " + key));
    std::optional<wire::Group> found;
    (void)wait_until([&] {
      // A lookup can come to nothing at three points: it is not started, its channel closes
      // without an answer, or the answer holds no group. Each of them leads to another try, as the
      // record may take a moment to reach the asking node.
      auto lookup = runtime.block_on(by.network().dht_get_record(Bytes(key.begin(), key.end())));
      if (!lookup) return false;
      auto answer = runtime.block_on(lookup->recv());
      if (answer && answer->has_value()) found = **answer;
      return found.has_value();
    });
    return found;
  }
  // The search for an empty text is made for its side effect, which is to bring newly captured
  // lines into `seen`; its result is dropped. Without it the count would miss what was logged
  // since the last helper call.
  std::size_t lines(std::string_view text) {
    (void)testing::logged(seen, "");
    return static_cast<std::size_t>(count_containing(seen, text));
  }

  runtime::ManualClock clock;  // outlives the nodes
  // Members are destroyed in reverse order, so the runtime goes before the clock that its tasks
  // may still be sleeping on. Keep it declared after the clock.
  runtime::Runtime runtime{4};
  std::vector<std::string> seen;
};

// ---- connection tables

TEST_F(NetEvents, EachConnectionIsCountedWhileItLastsAndTheDesktopPeerGoesWithItsLastOne) {
  EventNode a(runtime);
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  ASSERT_TRUE(wait_until([&] { return status(a).direct_connections == 1 && status(b).direct_connections == 1; }));
  EXPECT_TRUE(testing::wait_for_log(seen, "[outbound] [DIRECT] [conn="));
  EXPECT_TRUE(testing::logged(seen, "]: peer " + b.peer().to_base58() + " via /ip4/127.0.0.1/tcp/"));
  EXPECT_TRUE(testing::logged(seen, "CONNECTION OK [inbound] [DIRECT] [conn="));
  EXPECT_TRUE(a.shared().connected_peers->with([&](auto& s) { return s.count(b.peer()) == 1; }));
  auto entry = strategy(a, "DIRECT → " + short_peer_id(b.peer()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, "ok");
  EXPECT_TRUE(entry->detail.starts_with("[outbound] /ip4/127.0.0.1/tcp/")) << entry->detail;
  // Identify tells a desktop node by its agent.
  ASSERT_TRUE(wait_until([&] { return in_set(*a.network().desktop_peer_ids, b.peer()); }));
  // Reads the flag and lowers it in one step. The identify raised it; once lowered here, finding
  // it up again at the end of the test can come just from the disconnection.
  EXPECT_TRUE(a.shared().desktop_users_changed->exchange(false));

  on_strand(a.loop_node().strand(), [&] { (void)a.loop_node().node().swarm->disconnect_peer_id(b.peer()); });
  ASSERT_TRUE(wait_until([&] { return status(a).direct_connections == 0 && status(b).direct_connections == 0; }));
  EXPECT_TRUE(testing::wait_for_log(seen, "CONNECTION CLOSED [conn="));
  EXPECT_TRUE(testing::logged(seen, "]: peer " + b.peer().to_base58() + " cause: "));
  EXPECT_TRUE(testing::logged(seen, "(remaining to peer: 0)"));
  EXPECT_EQ(records(a, b.peer()), 0u);
  EXPECT_TRUE(a.shared().connected_peers->with([&](auto& s) { return s.empty(); }));
  // The peer leaves the desktop set because no connection to it remains. With a second one open it
  // would have stayed, which is what the "remaining to peer" figure in the log is about.
  EXPECT_FALSE(in_set(*a.network().desktop_peer_ids, b.peer()));
  EXPECT_TRUE(a.shared().desktop_users_changed->load());
}

TEST_F(NetEvents, ADuplicateConnectionIsClosedOnceOlderThan8sAndItsCountFallsWithIt) {
  EventNode a(runtime, {.clock = &clock});
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  const p2p::Multiaddr address = b.loop_node().tcp_address();
  // Dialling the same address again gives a second connection beside the first. Both are recorded
  // and both count, so the status reads 2 until the duplicate is closed.
  on_strand(a.loop_node().strand(), [&] { (void)a.loop_node().node().swarm->dial(p2p::DialOpts::address(address)); });
  ASSERT_TRUE(wait_until([&] { return records(a, b.peer()) == 2; }));
  EXPECT_EQ(status(a).direct_connections, 2u);
  // The cap looked at the second connection when it opened: both too young.
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
  // At 7 s both connections are still under the 8 s limit and nothing is closed. The later step of
  // 2 s brings them to 9 s, and one of the two goes.
  clock.advance(7s);
  // The clock is moved only when a task is asleep on it. A sleep that began after the move would
  // be measured from the new time and would end later than the test reckons with.
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
  EXPECT_EQ(records(a, b.peer()), 2u);
  EXPECT_FALSE(testing::logged(seen, "[DEDUP]"));
  clock.advance(2s);
  EXPECT_TRUE(testing::wait_for_log(seen, "[DEDUP] Closed 1 duplicate connection(s) to " + short_peer_id(b.peer())));
  ASSERT_TRUE(wait_until([&] { return records(a, b.peer()) == 1; }));
  EXPECT_TRUE(wait_until([&] { return status(a).direct_connections == 1; }));
  EXPECT_TRUE(connected(a, b));
}

TEST_F(NetEvents, APeerIsAskedForItsDirectoryOncePer300s) {
  EventNode a(runtime, {.clock = &clock, .handle_on_loop_clock = true});
  EventNode b(runtime);
  const std::string line = "[DIR-SYNC] Requested directory from new peer " + b.peer().to_base58();
  const std::string opened = "]: peer " + b.peer().to_base58() + " via ";
  // One more connection to the peer, beside those it has.
  auto connect_again = [&] {
    // The count is taken before the dial, so the wait below ends on this connection's own line and
    // not on that of an earlier connection to the same peer.
    const std::size_t before = lines(opened);
    const p2p::Multiaddr address = b.loop_node().tcp_address();
    on_strand(a.loop_node().strand(), [&] { (void)a.loop_node().node().swarm->dial(p2p::DialOpts::address(address)); });
    ASSERT_TRUE(wait_until([&] { return lines(opened) > before; }));
    // The line is written part way through the loop's handling of the connection;
    // the clock moves only once that handling (which may start the request's
    // timer) is over.
    on_strand(a.loop_node().strand(), [] { return true; });
  };
  ASSERT_TRUE(testing::connect(runtime, a, b));
  // The request goes 2 s after the connection.
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
  clock.advance(2s);
  ASSERT_TRUE(wait_until([&] { return lines(line) == 1; }));
  connect_again();
  // Counted from the start of the test, the clock reads 2 s when the first request goes, 299 s
  // after this step, 300 s at the connection that asks again and 302 s when that second request
  // goes. The 300 s thus run from the first connection, not from the sending of its request 2 s
  // later.
  clock.advance(297s);
  ASSERT_TRUE(testing::wait_for_log(seen, "[LOOP] alive"));
  // 300 s after the first request the next connection asks again.
  clock.advance(1s);
  connect_again();
  clock.advance(2s);
  ASSERT_TRUE(wait_until([&] { return lines(line) >= 2; }));
  // Three connections but two requests: the one opened at 2 s fell inside the interval and asked
  // for nothing. The wait above accepts two or more, so the exact count has to be checked
  // separately.
  EXPECT_EQ(lines(line), 2u);
}

// ---- dial failures

TEST_F(NetEvents, AClosedLoopbackPortIsPrunedAsRefusedAndCountedAgainstThePeer) {
  EventNode a(runtime);
  const PeerId ghost = random_peer();
  const std::string dead = "/ip4/127.0.0.1/tcp/" + std::to_string(closed_port());
  on_strand(a.loop_node().strand(), [&] {
    auto& node = a.loop_node().node();
    (void)node.behaviour.kademlia->add_address(ghost, addr(dead));
    p2p::DialOpts opts;
    opts.peer = ghost;
    opts.addresses = {addr(dead)};
    // The dial is forced, and it may not be widened with addresses that the node's behaviours
    // know. It therefore fails on exactly the one dead address, and the error list holds nothing
    // else.
    opts.condition = p2p::PeerCondition::kAlways;
    opts.extend_addresses_through_behaviour = false;
    ASSERT_TRUE(node.swarm->dial(std::move(opts)));
  });
  EXPECT_TRUE(testing::wait_for_log(seen, "[ADDR-PRUNE] Dirección muerta de " + short_peer_id(ghost) + " podada: " + dead));
  EXPECT_TRUE(testing::logged(seen, "CONNECTION FAILED [outbound]: peer Some(" + ghost.to_base58() + ") error: "));
  // The address was put into the routing table by hand at the start, so an empty answer shows that
  // the prune removed it and not that it was missing from the beginning.
  EXPECT_TRUE(kad_addresses(a, ghost).empty());
  auto entry = strategy(a, "DIRECT → " + short_peer_id(ghost));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, "fail");
  const auto consecutive = in_loop(a, [&](HandlerContext& ctx) {
    return ctx.loop.peer_health.with([&](network::PeerHealthTable& t) { return t.find(ghost)->consecutive_failures; });
  });
  EXPECT_EQ(consecutive, 1u);
}

TEST_F(NetEvents, AnAddressThatAnswersAsAnotherPeerIsPurgedAsAGhost) {
  EventNode a(runtime);
  EventNode b(runtime);
  const PeerId ghost = random_peer();
  const PeerId other = random_peer();
  const auto known = a.data_dir() / discovery::kKnownPeersFile;
  // The file holds one line for the ghost and one for an unrelated peer. The second must survive,
  // which tells a purge of one identity from a file that was simply emptied.
  ASSERT_TRUE(discovery::write_list_file(known, {"1700000000|/ip4/192.168.7.1/tcp/4001/p2p/" + ghost.to_base58(),
                                                 "1700000000|/ip4/192.168.7.2/tcp/4001/p2p/" + other.to_base58()}));
  const std::string b_address = "/ip4/127.0.0.1/tcp/" + std::to_string(*b.loop_node().tcp_address().tcp_port());
  on_strand(a.loop_node().strand(), [&] {
    p2p::DialOpts opts;
    opts.peer = ghost;
    // B's real address is dialled under the ghost's id. The handshake shows B's identity instead,
    // so the dial fails with a wrong peer id and not with a transport error.
    opts.addresses = {addr(b_address)};
    opts.condition = p2p::PeerCondition::kAlways;
    opts.extend_addresses_through_behaviour = false;
    ASSERT_TRUE(a.loop_node().node().swarm->dial(std::move(opts)));
  });
  EXPECT_TRUE(testing::wait_for_log(seen, "[GHOST] " + short_peer_id(ghost) + " respondió como " +
                                              short_peer_id(b.peer()) + " en " + b_address +
                                              " — purgando identidad fantasma"));
  // The file is rewritten by a task after the handler has logged its line, so its content is
  // polled for.
  EXPECT_TRUE(wait_until([&] {
    auto entries = discovery::read_list_file(known);
    return entries.size() == 1 && entries[0].find(other.to_base58()) != std::string::npos;
  }));
  // A ghost gets its own line in place of the general failure line; seeing both would mean the
  // handler had gone on after the purge.
  EXPECT_FALSE(testing::logged(seen, "CONNECTION FAILED [outbound]: peer Some(" + ghost.to_base58()));
}

TEST_F(NetEvents, DialFailuresPruneBackOffAndEvictByTheirKind) {
  // The manual clock is not moved in this test, so the five failures of the peer fall into one
  // window and the circuit back-off cannot run out on the way.
  EventNode a(runtime, {.clock = &clock});
  const PeerId peer = random_peer();
  const PeerId server = random_peer();
  a.network().bootstrap_peer_ids->with([&](auto& s) { s.insert(server.to_base58()); });
  // Each call is one failed dial, however many addresses it lists. The first call for the peer
  // carries two errors and still counts once, so the fourth call is the one logged with "consec
  // 4".
  auto fail = [&](std::optional<PeerId> who, std::vector<std::pair<std::string, std::string>> errors) {
    p2p::OutgoingConnectionError e;
    e.peer = who;
    e.error.kind = p2p::DialError::Kind::kTransport;
    for (auto& [a_text, why] : errors) e.error.transport_errors.emplace_back(addr(a_text), Error(ErrorCode::kIo, why));
    in_loop(a, [&](HandlerContext& ctx) { handle_outgoing_connection_error(e, ctx); });
  };
  const std::string circuit = "/ip4/127.0.0.9/tcp/4001/p2p/" + server.to_base58() + "/p2p-circuit/p2p/" + peer.to_base58();
  // "No route" in capitals still names a dead address; a circuit address is not one.
  fail(peer, {{"/ip4/127.0.0.8/tcp/4001", "No Route to host"}, {circuit, "connection refused"}});
  EXPECT_EQ(lines("[ADDR-PRUNE] Dirección muerta de " + short_peer_id(peer) + " podada: /ip4/127.0.0.8/tcp/4001"), 1u);
  EXPECT_EQ(lines("podada: " + circuit), 0u);
  // A circuit address failing is a circuit failure: a 5 min back-off, logged once.
  EXPECT_EQ(lines("[CIRCUIT-DENY] " + short_peer_id(peer)), 1u);
  fail(peer, {{"/ip4/127.0.0.8/tcp/4002", "no RESERVATION here"}});
  EXPECT_EQ(lines("[CIRCUIT-DENY] " + short_peer_id(peer)), 1u);
  // The back-off is asked about with the same clock the node runs on; with another clock the
  // answer would say nothing about the node's own decision.
  EXPECT_TRUE(in_loop(a, [&](HandlerContext& ctx) { return ctx.loop.peers.circuit_deny_until.denied(peer, clock.now()); }));
  // The fourth failure in a row evicts; the fifth, inside the back-off, does not.
  fail(peer, {{"/ip4/127.0.0.8/tcp/4003", "timed out"}});
  EXPECT_EQ(lines("[HEALTH] Peer " + short_peer_id(peer)), 0u);
  fail(peer, {{"/ip4/127.0.0.8/tcp/4003", "timed out"}});
  EXPECT_EQ(lines("[HEALTH] Peer " + short_peer_id(peer) + " marcado muerto (gen 1, consec 4, ventana 4)"), 1u);
  fail(peer, {{"/ip4/127.0.0.8/tcp/4003", "timed out"}});
  EXPECT_EQ(lines("[HEALTH] Peer " + short_peer_id(peer)), 1u);
  // A bootstrap server gets neither a health record nor a circuit back-off.
  fail(server, {{circuit, "no reservation"}});
  EXPECT_EQ(lines("[CIRCUIT-DENY] " + short_peer_id(server)), 0u);
  // The server is spared the health record and the back-off, but not the pruning: its failed
  // circuit address is still dropped.
  EXPECT_EQ(lines("Pruned stale circuit address for " + short_peer_id(server) + ": " + circuit), 1u);
  EXPECT_FALSE(in_loop(a, [&](HandlerContext& ctx) {
    return ctx.loop.peer_health.with([&](network::PeerHealthTable& t) { return t.find(server) != nullptr; });
  }));
  // A dial by address alone marks "?".
  fail(std::nullopt, {{"/ip4/127.0.0.8/tcp/4004", "refused"}});
  auto unnamed = strategy(a, "DIRECT → ?");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->status, "fail");
}

TEST_F(NetEvents, AFailedDialOfADesktopPeerTriesTheRelayOncePer15s) {
  EventNode a(runtime, {.clock = &clock});
  const PeerId peer = random_peer();
  const PeerId relay = random_peer();
  // Membership of the desktop set is what makes the peer eligible for the relay fallback; the
  // nerve at the end of the test is in the other set and gets none.
  a.network().desktop_peer_ids->with([&](auto& s) { s.insert(peer.to_base58()); });
  auto failure = [&] {
    p2p::OutgoingConnectionError e;
    e.peer = peer;
    e.error.kind = p2p::DialError::Kind::kTransport;
    e.error.transport_errors.emplace_back(addr("/ip4/127.0.0.8/tcp/4001"), Error(ErrorCode::kIo, "timed out"));
    return e;
  };
  auto fail = [&] { in_loop(a, [&](HandlerContext& ctx) { handle_outgoing_connection_error(failure(), ctx); }); };
  fail();
  // With no relay known there is nothing to dial, and the failure does not use up the 15 s: the
  // clock is not moved before the next failure, and that one does dial.
  EXPECT_EQ(lines("No relay server info available for fallback dial for " + short_peer_id(peer)), 1u);
  in_loop(a, [&](HandlerContext& ctx) {
    // The relay's base address carries no peer id. The fallback address is put together as base,
    // relay id, circuit marker and target id, which is the order the expected text below follows.
    ctx.loop.peers.relay_server_info = network::RelayServerInfo{relay, "/ip6/2001:db8::5/tcp/4001"};
  });
  // Two failures with no other event between them (the fallback dial's own
  // outcome comes later): the second finds the first attempt.
  in_loop(a, [&](HandlerContext& ctx) {
    handle_outgoing_connection_error(failure(), ctx);
    handle_outgoing_connection_error(failure(), ctx);
  });
  const std::string circuit =
      "/ip6/2001:db8::5/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit/p2p/" + peer.to_base58();
  EXPECT_EQ(lines("Direct dial failed for " + peer.to_base58() + ", trying relay circuit: " + circuit), 1u);
  EXPECT_EQ(lines("Already tried relay dial for " + peer.to_base58() + ", skipping"), 1u);
  auto entry = strategy(a, "RELAY → " + short_peer_id(peer));
  ASSERT_TRUE(entry);
  // The fallback dial runs on by itself, so the entry may still be pending or may have failed
  // already. Both are accepted, as the test cannot tell which it will meet.
  EXPECT_TRUE(entry->status == "pending" || entry->status == "fail") << entry->status;
  // The circuit cannot be dialled here (the node dials no IPv6): its failure puts
  // the peer into the circuit back-off, which outlasts the 15 s.
  ASSERT_TRUE(testing::wait_for_log(seen, "[CIRCUIT-DENY] " + short_peer_id(peer)));
  clock.advance(15s);
  fail();
  // Both counts stay at 1: the failure after 15 s neither dials nor reports a recent attempt, so
  // the circuit back-off of 5 minutes is what stopped it.
  EXPECT_EQ(lines("trying relay circuit: " + circuit), 1u);
  EXPECT_EQ(lines("Already tried relay dial for " + peer.to_base58()), 1u);
  // A peer that is no desktop user never gets one.
  const PeerId nerve = random_peer();
  a.network().nerve_peer_ids->with([&](auto& s) { s.insert(nerve.to_base58()); });
  p2p::OutgoingConnectionError e;
  e.peer = nerve;
  e.error.kind = p2p::DialError::Kind::kAborted;
  in_loop(a, [&](HandlerContext& ctx) { handle_outgoing_connection_error(e, ctx); });
  EXPECT_EQ(lines("Direct dial failed for " + nerve.to_base58()), 0u);
}

// ---- bootstrap servers

TEST_F(NetEvents, ABootstrapConnectionMarksItsEntryAndThePruneKeepsWhatItCannotJudge) {
  const PeerId dead = random_peer();
  const PeerId untried = random_peer();
  EventNode a(runtime, {.clock = &clock, .handle_on_loop_clock = true});
  EventNode b(runtime);
  // Private lines only: the reconnect loop dials public lines, and nothing here
  // may leave the machine.
  const std::string user_line = "10.44.0.1:4001";
  const std::string dead_line = "/ip4/10.44.0.2/tcp/4001/p2p/" + dead.to_base58();
  const std::string untried_line = "/ip4/10.44.0.3/tcp/4001/p2p/" + untried.to_base58();
  const auto nodes = a.data_dir() / discovery::kBootstrapNodesFile;
  ASSERT_TRUE(discovery::write_list_file(nodes, {user_line, dead_line, untried_line}));
  const std::string b_address = "/ip4/127.0.0.1/tcp/" + std::to_string(*b.loop_node().tcp_address().tcp_port());
  // B's id goes into the server set before the connection is made, so the connection is treated as
  // a server's from its first event.
  a.network().bootstrap_peer_ids->with([&](auto& s) { s.insert(b.peer().to_base58()); });
  a.loop_node().loop().context().network_status->with([&](ui::NetworkStatus& s) {
    // The entries give the prune its evidence: the second names a peer whose status is "fail", the
    // third one that is merely pending, and the first has no id. The fourth is B's own address
    // without an id, to be matched by address when B connects.
    s.bootstrap_entries = {{user_line, "pending", std::nullopt},
                           {dead_line, "fail", dead.to_base58()},
                           {untried_line, "pending", untried.to_base58()},
                           {b_address, "pending", std::nullopt}};
  });
  ASSERT_TRUE(testing::connect(runtime, a, b));
  EXPECT_TRUE(testing::wait_for_log(seen, "[BOOTSTRAP] Pruned bootstrap_nodes.txt: 2 live entries"));
  // The two kept lines are the one without a peer id and the one not yet tried. The "2 live
  // entries" in the log counts these lines, not connected servers: B is connected but has no line
  // in the file.
  EXPECT_EQ(discovery::read_list_file(nodes), (std::vector<std::string>{user_line, untried_line}));
  auto s = status(a);
  EXPECT_TRUE(s.relay_active);
  EXPECT_EQ(s.bootstrap_entries[3].status, "ok");
  // The entry had an address but no id. The connection supplies it, and that id is what later lets
  // the disconnection find the entry and mark it "fail".
  EXPECT_EQ(s.bootstrap_entries[3].peer_id, b.peer().to_base58());
  // A server's connection is no connection to a user.
  EXPECT_EQ(s.direct_connections, 0u);
  // A loopback server is not worth saving as a live bootstrap.
  EXPECT_FALSE(path_exists(a.data_dir() / discovery::kBootstrapKnownAliveFile));

  // The server goes away (a DHT query of A's would dial it again after a mere
  // disconnection).
  b.loop_node().stop();
  EXPECT_TRUE(testing::wait_for_log(seen, "Bootstrap disconnected, starting reconnect loop..."));
  s = status(a);
  EXPECT_EQ(s.bootstrap_entries[3].status, "fail");
  EXPECT_FALSE(s.relay_active);
  EXPECT_EQ(s.relay_connections, 0u);
  auto relay = strategy(a, "Circuit Relay v2");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->detail, "Desconectado - reconectando...");
}

TEST(PruneBootstrapLines, DropsOnlyTheLinesOfServersKnownToHaveGone) {
  // One line for each case: no id, a live id, a failed id, an id in neither list, and a host name
  // without an id. The third alone has evidence against it and is dropped.
  const std::vector<std::string> lines = {"1.2.3.4:4001", "/ip4/1.2.3.5/tcp/1/p2p/LIVE", "/ip4/1.2.3.6/tcp/1/p2p/GONE",
                                          "/ip4/1.2.3.7/tcp/1/p2p/NEW", "/dns4/gone.example/tcp/1"};
  EXPECT_EQ(prune_bootstrap_lines(lines, {"LIVE"}, {"GONE"}),
            (std::vector<std::string>{"1.2.3.4:4001", "/ip4/1.2.3.5/tcp/1/p2p/LIVE", "/ip4/1.2.3.7/tcp/1/p2p/NEW",
                                      "/dns4/gone.example/tcp/1"}));
  // A line naming a live server and a gone one stays.
  EXPECT_EQ(prune_bootstrap_lines({"/p2p/LIVE/p2p-circuit/p2p/GONE"}, {"LIVE"}, {"GONE"}).size(), 1u);
  // A file without lines stays empty: a live server is not added to it.
  EXPECT_TRUE(prune_bootstrap_lines({}, {"LIVE"}, {}).empty());
}

TEST(ConnectionKind, RelayForCircuitsAndNamesDirectForIpAddresses) {
  EXPECT_EQ(connection_kind("/ip4/1.2.3.4/tcp/1"), "DIRECT");
  EXPECT_EQ(connection_kind("/ip6/::1/tcp/1"), "DIRECT");
  // The circuit marker outweighs the prefix: the address begins like a direct one but leads
  // through a relay.
  EXPECT_EQ(connection_kind("/ip4/1.2.3.4/tcp/1/p2p/X/p2p-circuit/p2p/Y"), "RELAY");
  EXPECT_EQ(connection_kind("/dns4/relay.example/tcp/1"), "RELAY");
  // The prefix includes its closing slash, so the bare protocol name does not pass for an IP
  // address.
  EXPECT_EQ(connection_kind("/ip4"), "RELAY");
}

// ---- identify

TEST(DesktopAgent, TheFirst17BytesMustBeExactlyTheDesktopName) {
  EXPECT_TRUE(is_desktop_agent("quorbelle-desktop"));
  EXPECT_TRUE(is_desktop_agent("quorbelle-desktop/1.4.0"));
  // One byte short, 16 of the 17: a shorter text must fail the comparison and not match on the
  // part it has.
  EXPECT_FALSE(is_desktop_agent("quorbelle-deskto"));
  EXPECT_FALSE(is_desktop_agent("Quorbelle-desktop/1.4.0"));
  EXPECT_FALSE(is_desktop_agent(" quorbelle-desktop/1.4.0"));
  EXPECT_FALSE(is_desktop_agent(""));
}

TEST(NerveAgent, HostNameAndPortPieces) {
  struct Case {
    std::string agent;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  // The cases fix the parsing rules. A later piece replaces an earlier one even when it is
  // unusable: port 8080 followed by "x1" leaves no port. A leading plus sign is accepted, 70000
  // does not fit 16 bits and gives none, and "hostname=" gives an empty name, which is not the
  // same as no name.
  const std::vector<Case> cases = {
      {"nerve/1|hostname=nerve1|api_port=8080", "nerve1", 8080},
      {"hostname=nerve1|api_port=+8080", "nerve1", 8080},
      {"hostname=nerve1|api_port=70000", "nerve1", std::nullopt},
      {"hostname=nerve1|api_port=", "nerve1", std::nullopt},
      {"api_port=8080|hostname=a|api_port=x1", "a", std::nullopt},
      {"hostname=a|hostname=b", "b", std::nullopt},
      {"hostname=|api_port=1", "", 1},
      {"nerve/1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_nerve_agent(c.agent);
    EXPECT_EQ(got.hostname, c.host) << c.agent;
    EXPECT_EQ(got.api_port, c.port) << c.agent;
  }
}

TEST_F(NetEvents, IdentifyDropsAPeerOfAnotherProtocolUnlessItIsABootstrapServer) {
  EventNode a(runtime);
  EventNode foreign(runtime, {.agent_version = "other/1", .protocol_version = "/ipfs/0.1.0"});
  EventNode tool(runtime, {.agent_version = "quorbelle-nerve/1"});
  ASSERT_TRUE(testing::connect(runtime, a, tool));
  // A node of the application is admitted, but only the desktop agent counts as a
  // desktop user.
  EXPECT_TRUE(testing::wait_for_log(seen, "Identify: peer " + tool.peer().to_base58() + " protocols: ["));
  EXPECT_TRUE(connected(a, tool));
  // This peer speaks the application's protocol, so it passes the filter, but its agent text does
  // not begin with the desktop name.
  EXPECT_FALSE(in_set(*a.network().desktop_peer_ids, tool.peer()));

  (void)runtime.block_on(a.network().dial_address_confirmed(foreign.loop_node().tcp_address()));
  EXPECT_TRUE(testing::wait_for_log(seen, "[FILTER] Dropping non-quorbelle peer " + foreign.peer().to_base58() +
                                              " (protocol_version=/ipfs/0.1.0, agent=other/1)"));
  EXPECT_TRUE(wait_until([&] { return !connected(a, foreign); }));
  EXPECT_TRUE(in_loop(a, [&](HandlerContext& ctx) { return ctx.loop.peers.filtered_peers.contains(foreign.peer()); }));
  EXPECT_FALSE(in_set(*a.network().desktop_peer_ids, foreign.peer()));
  EXPECT_TRUE(kad_addresses(a, foreign.peer()).empty());
  // A later connection of the peer is closed at once. The peer dials again only
  // once it has seen the first connection end too: while it still counts one, its
  // swarm declines a dial to a peer it is connected to.
  ASSERT_TRUE(wait_until([&] { return !connected(foreign, a); }));
  // The capture takes in the lines of both ends. A's own outbound connections are counted already
  // at this point, so the rise waited for below marks the foreign node's new dial. Without that
  // wait, the check for a lost connection could pass before the connection had even opened.
  const std::size_t opened = lines("CONNECTION OK [outbound] [DIRECT] [conn=");
  ASSERT_TRUE(runtime.block_on(foreign.network().dial_address_confirmed(a.loop_node().tcp_address())));
  EXPECT_TRUE(wait_until([&] { return lines("CONNECTION OK [outbound] [DIRECT] [conn=") > opened; }));
  EXPECT_TRUE(wait_until([&] { return !connected(foreign, a); }));
  // A keeps no record of the refused connection, so it cannot count towards the peer's total or
  // towards the duplicate cap.
  EXPECT_EQ(records(a, foreign.peer()), 0u);

  const auto observed = addr(kPublicV6);
  // A bootstrap server passes whatever it announces.
  const PeerId server = random_peer();
  a.network().bootstrap_peer_ids->with([&](auto& s) { s.insert(server.to_base58()); });
  identify(a, identified(server, "/ipfs/0.1.0", "relay/1", {}, {}, observed));
  EXPECT_EQ(lines("[FILTER] Dropping non-quorbelle peer " + server.to_base58()), 0u);
  // The observed address is handled after the protocol filter, so this line proves that the
  // server's identify went on past it and was not merely spared the warning.
  EXPECT_EQ(lines("Adding external address (ephemeral): " + std::string(kPublicV6)), 1u);
}

// A peer of the application enters the routing table once identify has told
// where it listens, on a private address too, whichever end dialled: at the
// listen address its connection came by, never at the passing port it dialled
// from.
TEST_F(NetEvents, ALanPeerEntersTheRoutingTableAtItsListenAddressWhicheverEndDialled) {
  EventNode a(runtime);
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  // The routing table stores addresses without the trailing peer id, so it is taken off before the
  // comparison.
  const p2p::Multiaddr a_listen = a.loop_node().tcp_address().without_p2p();
  const p2p::Multiaddr b_listen = b.loop_node().tcp_address().without_p2p();
  EXPECT_TRUE(wait_until([&] { return kad_addresses(a, b.peer()) == std::vector<p2p::Multiaddr>{b_listen}; }))
      << kad_addresses(a, b.peer()).size();
  // A dialled, so B sees the connection come from a passing port of A. The comparison is with a
  // list of exactly one address, so that port would fail the test even if it stood beside the
  // right one.
  EXPECT_TRUE(wait_until([&] { return kad_addresses(b, a.peer()) == std::vector<p2p::Multiaddr>{a_listen}; }))
      << kad_addresses(b, a.peer()).size();
  // With nothing but those entries, what one puts in the DHT the other finds.
  const std::optional<wire::Group> found = put_then_found(a, b, "Vecinos", 'd');
  EXPECT_EQ(found ? found->name : "", "Vecinos");
  EXPECT_EQ(lines("[DHT] PutRecord failed"), 0u);
  // A peer that was only announced, with no connection to show an address of
  // it, stays out.
  const PeerId stranger = random_peer();
  identify(a, identified(stranger, "/qrbl3/1.0.0", "quorbelle-desktop/1", {}, {addr("/ip4/10.1.2.3/tcp/4001")}));
  EXPECT_TRUE(kad_addresses(a, stranger).empty());
}

// The members of a group are its providers, this node if (and only if) it has
// joined, less the connected providers whose subscriptions show they left.
TEST(GroupMembers, ProvidersLessThoseWhoLeftAndTheNodeItselfOnceJoined) {
  // Group ids are 64 characters long; the id of another group below differs from this one in every
  // character.
  const std::string id(64, 'a');
  const PeerId local = random_peer(), offline = random_peer(), member = random_peer(), left = random_peer(),
               silent = random_peer();
  // One peer for each kind of evidence. `left` takes the directory topic but not this group's,
  // which shows it is up to date and no member. `silent` has sent no topics, which shows nothing.
  // `local` lacks the group topic too, but for this node `joined` decides.
  const std::unordered_map<PeerId, std::vector<std::string>> topics{
      {member, {wire::directory_topic(), wire::group_topic(id)}},
      {left, {wire::directory_topic(), wire::group_topic(std::string(64, 'b'))}},
      {silent, {}},  // its subscriptions have not come yet
      {local, {wire::directory_topic()}},
  };
  const state::PeerSet providers{offline, member, left, silent};
  // Of the four providers `left` alone goes; `offline` has no entry among the topics and stays for
  // lack of evidence. The node itself is added though no provider record names it.
  EXPECT_EQ(group_members(providers, id, local, true, topics), (state::PeerSet{local, offline, member, silent}));
  EXPECT_EQ(group_members(providers, id, local, false, topics), (state::PeerSet{offline, member, silent}));
  EXPECT_EQ(group_members({}, id, local, true, {}), state::PeerSet{local});
  // Its own record, still held by peers after a leave, does not count it.
  EXPECT_EQ(group_members({local, member}, id, local, false, topics), state::PeerSet{member});
}

TEST_F(NetEvents, ObservedAddressesAreTakenOnePerNatMappingAndNeverFromAPrivateView) {
  EventNode a(runtime);
  const PeerId peer = random_peer();
  // The identifies come from one and the same peer, so what differs between the steps is just the
  // address it claims to see.
  auto observe = [&](const std::string& text) {
    identify(a, identified(peer, "/qrbl3/1.0.0", "quorbelle-desktop/1", {}, {}, addr(text)));
  };
  // The list is sorted before it is compared, so the checks do not depend on the order in which
  // the swarm returns its addresses.
  auto external = [&] {
    auto list = on_strand(a.loop_node().strand(), [&] { return a.loop_node().node().swarm->external_addresses(); });
    std::vector<std::string> out;
    for (auto& x : list) out.push_back(x.to_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  observe("/ip6/2001:db8::7/tcp/40001");
  EXPECT_EQ(lines("Adding external address (ephemeral): /ip6/2001:db8::7/tcp/40001"), 1u);
  // Same IP, another port: this is read as a new mapping of the same NAT, so it takes the place of
  // the old one. The list stays at one address where an addition would have made it two.
  observe("/ip6/2001:db8::7/tcp/40002");
  EXPECT_EQ(lines("Replacing ephemeral external address /ip6/2001:db8::7/tcp/40001 -> /ip6/2001:db8::7/tcp/40002"), 1u);
  EXPECT_EQ(external(), (std::vector<std::string>{"/ip6/2001:db8::7/tcp/40002"}));
  // An exact repeat is neither an addition nor a replacement, which the two counts of 0 below
  // check one after the other.
  observe("/ip6/2001:db8::7/tcp/40002");
  EXPECT_EQ(lines("external address (ephemeral): /ip6/2001:db8::7/tcp/40002"), 0u);
  EXPECT_EQ(lines("Replacing ephemeral external address /ip6/2001:db8::7/tcp/40002"), 0u);
  // The port the node announces already: stable, from any IP.
  observe("/ip6/2001:db8::9/tcp/40002");
  EXPECT_EQ(lines("Adding external address (stable): /ip6/2001:db8::9/tcp/40002"), 1u);
  // Private views, and an address that names a peer, change nothing.
  observe("/ip4/192.168.1.5/tcp/4001");
  observe("/ip4/127.0.0.1/tcp/4001");
  observe("/ip6/2001:db8::7/tcp/1/p2p/" + peer.to_base58() + "/p2p-circuit");
  EXPECT_EQ(lines("Rejected malformed observed_addr from " + peer.to_base58()), 1u);
  observe("/dns4/node.example/tcp/4001");
  EXPECT_EQ(lines("Adding external address: /dns4/node.example/tcp/4001"), 1u);
  // Seven different addresses were offered and three remain: the replaced port, the two private
  // views and the address naming a peer are missing.
  EXPECT_EQ(external(), (std::vector<std::string>{"/dns4/node.example/tcp/4001", "/ip6/2001:db8::7/tcp/40002",
                                                  "/ip6/2001:db8::9/tcp/40002"}));
  auto entry = strategy(a, "External Address");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->detail, "IP publica: /dns4/node.example/tcp/4001");
}

// Identify comes again every minute on each connection, the probes every half
// minute: an answer like the last one told is written at debug, a new one at info.
TEST_F(NetEvents, ReportsThatRepeatThemselvesAreToldAtInfoOnlyWhenTheyChange) {
  EventNode a(runtime);
  const PeerId peer = random_peer(), other = random_peer();
  const std::string id = peer.to_base58();
  const std::vector<std::string> protocols = {"/qrbl3/kad/1.0.0"};
  const auto observed = addr("/ip6/2001:db8::7/tcp/40002");
  // The level and the module prefix are part of the text searched for, so the same message is
  // counted separately at info and at debug.
  auto told = [&](std::string_view level, const std::string& text) {
    return lines(fmt::format("{} quorbelle_desktop::swarm_task: {}", level, text));
  };
  for (int i = 0; i < 3; ++i)
    identify(a, identified(peer, "/qrbl3/1.0.0", "quorbelle-desktop/1", protocols, {}, observed));
  EXPECT_EQ(told("INFO", "Identify: peer " + id + " protocols: "), 1u);
  EXPECT_EQ(told("DEBUG", "Identify: peer " + id + " protocols: "), 2u);
  EXPECT_EQ(told("INFO", "Identify observed_addr from " + id), 1u);
  EXPECT_EQ(told("DEBUG", "Identify observed_addr from " + id), 2u);
  // Another peer's answer, and another answer of the same peer, are news.
  identify(a, identified(other, "/qrbl3/1.0.0", "quorbelle-desktop/1", protocols, {}, observed));
  identify(a, identified(peer, "/qrbl3/1.0.0", "quorbelle-desktop/1",
                         {"/qrbl3/kad/1.0.0", "/ipfs/ping/1.0.0"}, {}, observed));
  EXPECT_EQ(told("INFO", "Identify: peer " + other.to_base58() + " protocols: "), 1u);
  // Two in total for this peer: its first answer and the one with the longer protocol list. What
  // the other peer said in between does not disturb the comparison, as the last answer is
  // remembered for each peer.
  EXPECT_EQ(told("INFO", "Identify: peer " + id + " protocols: "), 2u);
  // The address the node announces already, confirmed by every identify: once.
  identify(
      a, identified(peer, "/qrbl3/1.0.0", "quorbelle-desktop/1", {}, {}, addr("/ip6/2001:db8::9/tcp/40002")));
  identify(a, identified(other, "/qrbl3/1.0.0", "quorbelle-desktop/1", {}, {},
                         addr("/ip6/2001:db8::9/tcp/40002")));
  // The second report comes from another peer and is still written at debug: for this line it is
  // the address that makes it news, not who reports it.
  EXPECT_EQ(told("INFO", "Adding external address (stable): /ip6/2001:db8::9/tcp/40002"), 1u);
  EXPECT_EQ(told("DEBUG", "Adding external address (stable): /ip6/2001:db8::9/tcp/40002"), 1u);

  using p2p::autonat::OutboundProbe;
  auto probe = [&](OutboundProbe e) {
    in_loop(a, [&](HandlerContext& ctx) { handle_autonat_event(p2p::autonat::Event{e}, ctx); });
  };
  const OutboundProbe no_server{.kind = OutboundProbe::Kind::kError,
                                .failure = OutboundProbe::Failure::kNoServer};
  for (std::uint64_t i = 1; i <= 3; ++i) {
    OutboundProbe e = no_server;
    // Each probe gets a number of its own and they still count as repeats, so the comparison must
    // leave the number out. Otherwise no two probes would ever be alike.
    e.probe_id = i;
    probe(e);
  }
  EXPECT_EQ(told("INFO", "AutoNAT outbound probe: "), 1u);
  EXPECT_EQ(told("DEBUG", "AutoNAT outbound probe: "), 2u);
  probe(OutboundProbe{.kind = OutboundProbe::Kind::kRequest, .probe_id = 4, .peer = peer});
  probe(OutboundProbe{.kind = OutboundProbe::Kind::kError,
                      .probe_id = 4,
                      .peer = peer,
                      .failure = OutboundProbe::Failure::kOutboundRequest});
  // One for the three probes without a server, one for the request, and one for its failure, whose
  // reason differs from that of the earlier errors.
  EXPECT_EQ(told("INFO", "AutoNAT outbound probe: "), 3u);
  // Each probe still shows as under way on the page, told or not.
  EXPECT_EQ(strategy(a, "AutoNAT")->status, "pending");
}

TEST_F(NetEvents, ARelayServerIsRecordedAndAskedForOneReservationHoweverOftenItIdentifies) {
  EventNode a(runtime);
  const PeerId relay = random_peer();
  // Of the four addresses the third alone is public: the others are a loopback, a private IPv4 and
  // a private IPv6 one. It carries the relay's id at its end, to check that the id is taken off
  // before the address is used as a base.
  const std::vector<p2p::Multiaddr> listen = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/10.0.0.3/tcp/4001"),
                                              addr("/ip6/2001:db8::5/tcp/4001/p2p/" + relay.to_base58()),
                                              addr("/ip6/fd00::5/tcp/4001")};
  a.loop_node().loop().context().network_status->with([&](ui::NetworkStatus& s) {
    s.bootstrap_entries = {{"[2001:db8::5]:4001", "pending", std::nullopt},
                           {"/ip6/2001:db8::5/tcp/4001", "pending", std::nullopt}};
  });
  auto identify_relay = [&] {
    identify(a, identified(relay, "/qrbl3/1.0.0", "relay/1", {"/qrbl3/circuit/relay/0.2.0/hop"}, listen));
  };
  identify_relay();
  EXPECT_TRUE(in_set(*a.network().bootstrap_peer_ids, relay));
  auto info = in_loop(a, [&](HandlerContext& ctx) { return ctx.loop.peers.relay_server_info; });
  ASSERT_TRUE(info);
  // The base comes without the peer id that the listen address had. The circuit address adds the
  // id itself, so leaving it in would name the relay twice.
  EXPECT_EQ(info->base, "/ip6/2001:db8::5/tcp/4001");
  const std::string circuit = "/ip6/2001:db8::5/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit";
  EXPECT_EQ(lines("Listening on relay circuit: " + circuit), 1u);
  auto s = status(a);
  EXPECT_TRUE(s.relay_active);
  EXPECT_TRUE(s.relay_reservation_only);
  // The entry whose address is the server's takes its peer id; no entry is added.
  ASSERT_EQ(s.bootstrap_entries.size(), 2u);
  EXPECT_EQ(s.bootstrap_entries[1].status, "ok");
  EXPECT_EQ(s.bootstrap_entries[1].peer_id, relay.to_base58());
  // Only public, globally routed addresses enter the routing table.
  const auto routable = kad_addresses(a, relay);
  ASSERT_EQ(routable.size(), 1u);
  // Just the beginning is compared, as the stored address may still carry the peer id.
  EXPECT_TRUE(routable[0].to_string().starts_with("/ip6/2001:db8::5/tcp/4001")) << routable[0].to_string();
  // The relay cannot be reached here (the node dials no IPv6): its reservation
  // fails, and the dead listener goes.
  auto listeners = [&] {
    return on_strand(a.loop_node().strand(), [&] { return a.loop_node().loop().peers().circuit_listeners.size(); });
  };
  // The dead listener has to be gone before the next identifies. Were it still held, the first of
  // them would find a reservation in place and ask for none, and the count of 2 below would not be
  // reached.
  EXPECT_TRUE(wait_until([&] { return listeners() == 0; }));
  // A relay that identifies again and again while its listener lives is asked for
  // one reservation.
  identify_all(a, {identified(relay, "/qrbl3/1.0.0", "relay/1", {"/qrbl3/circuit/relay/0.2.0/hop"}, listen),
                   identified(relay, "/qrbl3/1.0.0", "relay/1", {"/qrbl3/circuit/relay/0.2.0/hop"}, listen),
                   identified(relay, "/qrbl3/1.0.0", "relay/1", {"/qrbl3/circuit/relay/0.2.0/hop"}, listen)});
  // Four identifies so far, one alone and three in a row, and each is reported. The reservations
  // number two: one for the first identify and one for the whole row, in which the listener's
  // failure cannot be handled between two events.
  EXPECT_EQ(lines("Peer " + relay.to_base58() + " detected as BOOTSTRAP/RELAY server"), 4u);
  EXPECT_EQ(lines("Listening on relay circuit: " + circuit), 2u);
  // A server without a public TCP address leaves the relay in use as it was.
  const PeerId lan_relay = random_peer();
  identify(a, identified(lan_relay, "/qrbl3/1.0.0", "relay/1", {"/qrbl3/circuit/relay/0.2.0/hop"}, {listen[1]}));
  EXPECT_EQ(lines("No public address found for relay server " + lan_relay.to_base58()), 1u);
  EXPECT_EQ(in_loop(a, [&](HandlerContext& ctx) { return ctx.loop.peers.relay_server_info->peer; }), relay);
  s = status(a);
  ASSERT_EQ(s.bootstrap_entries.size(), 3u);
  // This server announced no address that could be shown, so its new entry carries the peer id in
  // the address field.
  EXPECT_EQ(s.bootstrap_entries[2].url, lan_relay.to_base58());
}

TEST_F(NetEvents, AServerFoundAmongConnectedUsersStopsCountingAsOne) {
  EventNode a(runtime);
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  ASSERT_TRUE(wait_until([&] { return status(a).direct_connections == 1; }));
  identify(a, identified(b.peer(), "/qrbl3/1.0.0", "relay/1", {"/qrbl3/circuit/relay/0.2.0/hop"}));
  // The connection was counted as a user's when it opened. The identify that reveals the server
  // takes that one off again within the handler, so no wait is needed.
  EXPECT_EQ(status(a).direct_connections, 0u);
  // Its close, now that it is a server, takes nothing more away.
  on_strand(a.loop_node().strand(), [&] { (void)a.loop_node().node().swarm->disconnect_peer_id(b.peer()); });
  EXPECT_TRUE(testing::wait_for_log(seen, "Bootstrap disconnected, starting reconnect loop..."));
  EXPECT_EQ(status(a).direct_connections, 0u);
}

TEST_F(NetEvents, ANervesFirstIdentifyAsksForTheOpenGroupsHistoryOnceAndListsIt) {
  // Declared before the node because the node's hook refers to it. The hook may run on another
  // thread than the test, hence the lock around each access.
  std::vector<NerveScanStart> scans;
  std::mutex scans_lock;
  // The hook is replaced before the node starts, so an identify records what would be scanned and
  // no real scan is made.
  EventNode a(runtime, {.prepare = [&](HandlerShared& shared) {
                          shared.start_nerve_scan = [&](NerveScanStart s) {
                            std::lock_guard guard(scans_lock);
                            scans.push_back(std::move(s));
                          };
                        }});
  const std::string agent = "nerve/1|hostname=127.0.0.1|api_port=+8080";
  EventNode nerve(runtime, {.agent_version = agent, .nerve_sync = true});
  const std::string group(64, 'a');
  wire::ChatMessage message;
  message.id = "m1";
  message.group_id = group;
  message.sender_peer_id = nerve.peer().to_bytes();
  message.timestamp = 1700000123;
  message.text = "hi";
  // The newest message stored for the group sets where the history request begins: its timestamp
  // is the after_ts expected in the log. The message has to be in place before the nerve
  // identifies, as the request is built then.
  ASSERT_TRUE(a.store().messages().insert_message(message));
  a.shared().active_group->set(group);
  const std::string id = nerve.peer().to_base58();
  // The nerve is admitted before it connects. Otherwise the first identify would merely list it,
  // and there would be no history request and no scan.
  admit_nerve(a, id, "http://127.0.0.1:8080");

  ASSERT_TRUE(testing::connect(runtime, a, nerve));
  EXPECT_TRUE(a.wait_for_event("nerve-discovered", "1"));
  EXPECT_EQ(lines("[IDENTIFY] Peer " + id + " detected as NERVE (has nerve-sync protocol)"), 1u);
  EXPECT_EQ(lines("[SYNC] Nerve " + id + " identified; requesting history for active group aaaaaaaa after_ts=1700000123"),
            1u);
  EXPECT_EQ(lines("[IDENTIFY] Nerve " + id + " agent_version: " + agent +
                  " (hostname=Some(\"127.0.0.1\"), api_port=Some(8080))"),
            1u);
  EXPECT_TRUE(testing::wait_for_log(seen, "[SYNC-PAGE] Requesting group aaaaaaaa from " + id + " after_ts=1700000123"));
  // The host it names is the one it is connected from: its API is looked for.
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard guard(scans_lock);
    return scans.size() == 1;
  }));
  EXPECT_EQ(scans[0].host, "127.0.0.1");
  EXPECT_EQ(scans[0].nerve_peer_id, id);
  EXPECT_TRUE(in_set(*a.network().nerve_peer_ids, nerve.peer()));

  // Once per nerve: a new connection identifies it again, to no effect.
  const std::size_t identified_lines = lines("Identify: peer " + id);
  on_strand(a.loop_node().strand(), [&] { (void)a.loop_node().node().swarm->disconnect_peer_id(nerve.peer()); });
  // Both views have to be clear before reconnecting: with the swarm still connected the new dial
  // might not happen, and with the loop's record still there the old connection has not been fully
  // handled.
  ASSERT_TRUE(wait_until([&] { return !connected(a, nerve) && records(a, nerve.peer()) == 0; }));
  ASSERT_TRUE(testing::connect(runtime, a, nerve));
  ASSERT_TRUE(wait_until([&] { return lines("Identify: peer " + id) > identified_lines; }));
  EXPECT_EQ(lines("detected as NERVE"), 1u);
  EXPECT_EQ(lines("[SYNC] Nerve "), 1u);
  EXPECT_EQ(a.payloads("nerve-discovered").size(), 1u);
  auto nerves = runtime.block_on([](HandlerShared& shared) -> runtime::Task<std::size_t> {
    auto guard = co_await shared.nerve_infos->lock();
    co_return (**guard).size();
  }(a.shared()));
  EXPECT_EQ(nerves, 1u);
  // A nerve that names another host is never contacted there.
  const PeerId far = random_peer();
  // This peer has no connection to the node at all, so the host it names cannot be the one it is
  // connected from. It is still shown to the page, which makes two events, but the scans stay at
  // one.
  identify(a, identified(far, "/qrbl3/1.0.0", "hostname=127.0.0.77", {"/qrbl3/nerve-sync/1.0.0"}));
  EXPECT_TRUE(a.wait_for_event("nerve-discovered") && a.payloads("nerve-discovered").size() == 2);
  std::lock_guard guard(scans_lock);
  EXPECT_EQ(scans.size(), 1u);
}

TEST_F(NetEvents, RecordsAndProvidersComeBackThroughTheDht) {
  EventNode a(runtime);
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  // Each node is told the other's address directly, so the DHT steps do not depend on how soon the
  // two have identified each other.
  runtime.block_on(a.network().kad_add_address(b.peer(), b.loop_node().tcp_address().without_p2p()));
  runtime.block_on(b.network().kad_add_address(a.peer(), a.loop_node().tcp_address().without_p2p()));
  const std::string key = "grp:" + std::string(64, 'b');
  const std::optional<wire::Group> found = put_then_found(a, b, "Lista", 'b');
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Lista");
  EXPECT_TRUE(testing::logged(seen, "[DHT] GetRecord found: " + key));
  EXPECT_TRUE(testing::logged(seen, "[DHT] Decoded group 'Lista' from DHT record"));
  const std::string cid(64, 'c');
  runtime.block_on(a.network().provide_media(cid));
  // The provider record needs time to reach the other node, so the lookup is repeated until it
  // names A.
  ASSERT_TRUE(wait_until([&] { return runtime.block_on(b.network().find_media_providers(cid)).count(a.peer()) == 1; }));
  // A record nobody stored: an empty answer after the warning.
  auto missing = runtime.block_on(a.network().dht_get_record(Bytes{'n', 'o'}));
  ASSERT_TRUE(missing);
  auto none = runtime.block_on(missing->recv());
  // The channel may close or deliver an empty answer; both mean that nothing was found, and the
  // caller is released either way.
  EXPECT_TRUE(!none || !none->has_value());
  EXPECT_TRUE(testing::wait_for_log(seen, "[DHT] GetRecord failed: "));
  // A lookup that stayed in the table after its query had ended would hold its caller's channel
  // for good; the table has to come back to empty after both the successes and the failure.
  EXPECT_TRUE(wait_until([&] { return in_loop(a, [](HandlerContext& ctx) { return ctx.loop.pending.size(); }) == 0; }));
}

TEST_F(NetEvents, OfferingTheNerveProtocolMakesNoNerveUntilTheNerveIsAdmitted) {
  EventNode a(runtime);
  a.shared().active_group->set(std::string(64, 'a'));
  const PeerId peer = random_peer();
  const std::string id = peer.to_base58();
  auto offer = [&] { identify(a, identified(peer, "/qrbl3/1.0.0", "nerve/1", {"/qrbl3/nerve-sync/1.0.0"})); };
  offer();
  EXPECT_FALSE(in_set(*a.network().nerve_peer_ids, peer));
  EXPECT_EQ(lines("[IDENTIFY] Peer " + id + " offers nerve-sync; not a nerve of this node until admitted"), 1u);
  EXPECT_EQ(lines("detected as NERVE"), 0u);
  EXPECT_EQ(lines("[SYNC] Nerve "), 0u);
  // Listed once, so that the admission can find it; the next identify changes nothing.
  EXPECT_EQ(a.payloads("nerve-discovered").size(), 1u);
  offer();
  EXPECT_EQ(lines("not a nerve of this node until admitted"), 1u);
  // Still one event after two identifies: the entry made by the first one is what keeps the second
  // from telling the page again.
  EXPECT_EQ(a.payloads("nerve-discovered").size(), 1u);
  // An interface address that the nerve list does not hold admits nothing either.
  runtime.block_on([](HandlerShared& shared, std::string peer_id) -> runtime::Task<void> {
    auto guard = co_await shared.nerve_infos->lock();
    for (auto& n : **guard) {
      // The entry gets an address as an admitted nerve would have, but no line is written to the
      // file. That leaves the file as the one missing half, which is what the next identify is
      // checked against.
      if (n.peer_id == peer_id) n.http_url = "http://127.0.0.1:9";
    }
  }(a.shared(), id));
  offer();
  EXPECT_FALSE(in_set(*a.network().nerve_peer_ids, peer));
  // Admitted (its interface in the nerve list): the next identify takes it in.
  admit_nerve(a, id, "http://127.0.0.1:9");
  // The address in the entry is the same as before; the line in the file is the one thing that
  // changed, so it is what turns this offer into an admission.
  offer();
  EXPECT_TRUE(in_set(*a.network().nerve_peer_ids, peer));
  EXPECT_EQ(lines("[IDENTIFY] Peer " + id + " detected as NERVE (has nerve-sync protocol)"), 1u);
  EXPECT_EQ(lines("[SYNC] Nerve " + id + " identified; requesting history for active group aaaaaaaa"), 1u);
}

TEST_F(NetEvents, KnownNervesAreBoundedSoThatMadeUpIdentitiesCannotGrowTheList) {
  EventNode a(runtime);
  a.network().nerve_peer_ids->with([](state::StringSet& s) {
    // The made-up names fill the set to exactly the limit of 1024, so the next peer is the first
    // one refused. The bound is inclusive: at 1024 known nerves no more are taken.
    for (std::size_t i = 0; i < kMaxKnownNerves; ++i) s.insert("nerve-" + std::to_string(i));
  });
  const PeerId one_more = random_peer();
  identify(a, identified(one_more, "/qrbl3/1.0.0", "nerve/1", {"/qrbl3/nerve-sync/1.0.0"}));
  EXPECT_EQ(lines("[IDENTIFY] Peer " + one_more.to_base58() + " offers nerve-sync but 1024 nerves are known already"),
            1u);
  EXPECT_FALSE(in_set(*a.network().nerve_peer_ids, one_more));
  // The refused peer is not shown to the page either, so the list there cannot grow past the bound
  // by way of discovery.
  EXPECT_TRUE(a.payloads("nerve-discovered").empty());
}

// ---- the Vezuz registry

constexpr const char* kLetheQuery = "/qrbl3/lethe-query/1.1.0";

// The capacities, the address and the time are fixed values that later checks rely on: 500 and 12
// must survive an identify, while the address and the time of 1000 must be replaced by it.
wire::LethePeer registry_entry(const PeerId& peer, std::uint8_t bits, std::vector<std::string> prefixes,
                               wire::Reachability reachability) {
  wire::LethePeer entry{.peer_id = peer};
  entry.shard_bits = bits;
  entry.shard_prefixes = std::move(prefixes);
  entry.capacity_gb = 500;
  entry.used_gb = 12;
  entry.multiaddrs = {"/ip4/198.51.100.9/tcp/4001/p2p/" + peer.to_base58()};
  entry.last_seen = 1000;
  entry.reachability = reachability;
  return entry;
}

// Returns a copy and does not wait for the lock: if something else holds the registry the check
// fails and an empty one is returned, so the caller's own checks then fail as well instead of
// hanging.
state::LetheRegistry registry_of(EventNode& n) {
  auto guard = n.shared().lethe_registry->try_lock();
  EXPECT_TRUE(guard.has_value());
  return guard ? **guard : state::LetheRegistry{};
}

// The key is given apart from the entry, so that a test can file a record under a key other than
// the peer the record names.
void put_in_registry(EventNode& n, const PeerId& key, wire::LethePeer entry) {
  auto guard = n.shared().lethe_registry->try_lock();
  ASSERT_TRUE(guard.has_value());
  (**guard).insert_or_assign(key, std::move(entry));
}

TEST_F(NetEvents, ADesktopAgentIsPurgedFromTheRegistryOnceEvenWhenItOffersTheVezuzProtocol) {
  EventNode a(runtime);
  const PeerId desktop = random_peer();
  // Two records name the desktop peer: its own, and one filed under another key.
  put_in_registry(a, desktop, registry_entry(desktop, 0, {}, wire::Reachability::kOpen));
  put_in_registry(a, random_peer(), registry_entry(desktop, 4, {"a"}, wire::Reachability::kUnknown));
  std::vector<PeerId> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(random_peer());
    put_in_registry(a, others.back(), registry_entry(others.back(), 0, {}, wire::Reachability::kUnknown));
  }
  const auto event = identified(desktop, "/qrbl3/1.0.0", "quorbelle-desktop/0.3.1", {kLetheQuery},
                                {addr("/ip4/10.0.0.5/tcp/4001")});
  identify(a, event);
  // Five records are in place: two that name the desktop peer and three others. The purge goes by
  // the peer named inside the record as well as by the key; by key alone it would read 5 → 4.
  EXPECT_EQ(lines("[LETHE] Purged stale desktop " + short_peer_id(desktop) +
                  " from registry on Identify (persisted zombie cleanup, 5 → 3)"),
            1u);
  // The agent text outweighs the offered protocol: a desktop is not filed as storage, or the purge
  // would be undone by the same event.
  EXPECT_EQ(lines("[LETHE] Upserted Vezuz peer " + desktop.to_base58()), 0u);
  const state::LetheRegistry after = registry_of(a);
  EXPECT_EQ(after.size(), 3u);
  for (const PeerId& p : others) EXPECT_EQ(after.count(p), 1u);
  // Nothing left to purge: nothing logged.
  identify(a, event);
  EXPECT_EQ(lines("[LETHE] Purged stale desktop "), 1u);
  EXPECT_EQ(registry_of(a).size(), 3u);
}

TEST_F(NetEvents, AnIdentifiedStoragePeerGetsItsAddressesAndKeepsWhatItsAnnouncementsSaid) {
  EventNode a(runtime);
  const PeerId known = random_peer();
  put_in_registry(a, known, registry_entry(known, 4, {"a", "7"}, wire::Reachability::kOpen));
  const std::vector<p2p::Multiaddr> listen = {addr("/ip4/192.168.1.20/tcp/4001"), addr(kPublicV6),
                                              addr("/ip4/127.0.0.1/udp/4001/quic-v1")};
  // The time is taken before the identify. The stored record starts with a last-seen time of 1000,
  // so a value no smaller than this one can come just from the update.
  const auto before = static_cast<std::uint64_t>(runtime::unix_seconds());
  identify(a, identified(known, "/qrbl3/1.0.0", "storage/1", {"/ipfs/id/1.0.0", kLetheQuery}, listen));
  EXPECT_EQ(lines("[LETHE] Upserted Vezuz peer " + known.to_base58() + " from Identify (3 addrs)"), 1u);
  wire::LethePeer entry = registry_of(a).at(known);
  std::vector<std::string> expected;
  // The announced addresses are stored with the peer's id at the end, private and loopback ones
  // included, in the order given. They replace the old list, as the address the record started
  // with is not among those expected.
  for (const auto& l : listen) expected.push_back(l.to_string() + "/p2p/" + known.to_base58());
  EXPECT_EQ(entry.multiaddrs, expected);
  EXPECT_GE(entry.last_seen, before);
  // The shard assignment, the capacities and the reachability stay.
  EXPECT_EQ(entry.shard_bits, 4);
  EXPECT_EQ(entry.shard_prefixes, (std::vector<std::string>{"a", "7"}));
  EXPECT_EQ(entry.capacity_gb, 500u);
  EXPECT_EQ(entry.used_gb, 12u);
  EXPECT_EQ(entry.reachability, wire::Reachability::kOpen);

  // A new one starts with the whole key space and nothing known; at most 16
  // addresses are kept of however many it lists.
  const PeerId fresh = random_peer();
  std::vector<p2p::Multiaddr> many;
  // Twenty addresses on ports 4001 to 4020. The first 16 are kept in their order, so the last one
  // kept has port 4016.
  for (int port = 4001; port < 4021; ++port) many.push_back(addr("/ip4/198.51.100.7/tcp/" + std::to_string(port)));
  identify(a, identified(fresh, "/qrbl3/1.0.0", "storage/1", {kLetheQuery}, many));
  entry = registry_of(a).at(fresh);
  EXPECT_EQ(entry.peer_id, fresh);
  EXPECT_EQ(entry.multiaddrs.size(), 16u);
  EXPECT_EQ(entry.multiaddrs.front(), "/ip4/198.51.100.7/tcp/4001/p2p/" + fresh.to_base58());
  EXPECT_EQ(entry.multiaddrs.back(), "/ip4/198.51.100.7/tcp/4016/p2p/" + fresh.to_base58());
  // Zero bits and no prefixes stand for the whole key space: a new peer is not narrowed to a shard
  // until its own announcement says so.
  EXPECT_EQ(entry.shard_bits, 0);
  EXPECT_TRUE(entry.shard_prefixes.empty());
  EXPECT_EQ(entry.capacity_gb, 0u);
  EXPECT_EQ(entry.reachability, wire::Reachability::kUnknown);
  // A peer without the Vezuz protocol is not filed.
  const PeerId plain = random_peer();
  identify(a, identified(plain, "/qrbl3/1.0.0", "storage/1", {"/qrbl3/media/2.0.0"}, listen));
  EXPECT_EQ(registry_of(a).count(plain), 0u);
}

TEST_F(NetEvents, WaitingContentGoesToTheFirstIdentifiedStoragePeerUnlessTheRegistryIsBusy) {
  EventNode a(runtime);
  std::vector<std::string> cids;
  for (char c : {'1', '2', '3', '4'}) cids.push_back(std::string(64, c));
  a.network().lethe_waiting_cids->with([&](state::StringSet& s) { s.insert(cids.begin(), cids.end()); });
  const PeerId storage = random_peer();
  const auto event = identified(storage, "/qrbl3/1.0.0", "storage/1", {kLetheQuery}, {addr(kPublicV6)});

  // While another task holds the registry the identify files nothing and leaves
  // the content waiting.
  {
    // The test holds the lock while the handler runs. The handler must try the lock and give up;
    // if it waited for it, the identify could not end and the helper would report a timeout. The
    // block ends the hold before the second identify.
    auto held = a.shared().lethe_registry->try_lock();
    ASSERT_TRUE(held.has_value());
    identify(a, event);
  }
  EXPECT_EQ(lines("[LETHE] Registry busy on Identify, Nostr upsert will follow"), 1u);
  EXPECT_EQ(lines("[LETHE] Upserted Vezuz peer"), 0u);
  EXPECT_EQ(registry_of(a).count(storage), 0u);
  // The contents have to stay in the waiting set when nothing could be dispatched, or the next
  // identify would have nothing left to send.
  EXPECT_EQ(a.network().lethe_waiting_cids->get().size(), 4u);
  EXPECT_FALSE(a.loop_node().downloads().try_recv().has_value());

  identify(a, event);
  EXPECT_EQ(lines("[LETHE] Reactive dispatch: 4 CIDs queued for V2 via newly discovered Vezuz " + storage.to_base58()),
            1u);
  EXPECT_TRUE(a.network().lethe_waiting_cids->get().empty());
  std::set<std::string> queued;
  // Takes requests from the queue until it is empty, without waiting. They are gathered into a set
  // because the contents came out of an unordered collection of waiting ids and their order is not
  // part of the check.
  for (;;) {
    auto next = a.loop_node().downloads().try_recv();
    if (!next) break;
    EXPECT_EQ(next->peer, storage);
    queued.insert(next->cid);
  }
  EXPECT_EQ(queued, std::set<std::string>(cids.begin(), cids.end()));
  const state::StringSet requested = a.network().media_requested->get();
  // Each dispatched content is also entered as requested, in the same step that takes it off the
  // waiting set.
  for (const auto& cid : cids) EXPECT_EQ(requested.count(cid), 1u);
  // The next storage peer finds nothing waiting.
  identify(a, identified(random_peer(), "/qrbl3/1.0.0", "storage/1", {kLetheQuery}, {addr(kPublicV6)}));
  EXPECT_EQ(lines("[LETHE] Reactive dispatch:"), 1u);
}

// ---- DHT results

TEST_F(NetEvents, LookupsAnswerOnceWithWhatTheyFound) {
  EventNode a(runtime);
  using namespace p2p::kad;
  // Hands the handler one progress step of a query that the node never started. The id is what
  // links it to a waiting lookup, so each case below registers its own id first. The flag says
  // whether the query ends with this step.
  auto step = [&](QueryId id, QueryKind kind, QueryResult::Outcome outcome, bool last) {
    OutboundQueryProgressed p{id, QueryResult{kind, std::move(outcome)}, ProgressStep{1, last}};
    in_loop(a, [&](HandlerContext& ctx) { handle_kad_event(Event{p}, ctx); });
  };
  const PeerId p1 = random_peer();
  const PeerId p2 = random_peer();
  // Two steps of providers, then the end: the union, once.
  auto tx_rx = runtime::oneshot<state::PeerSet>();
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  in_loop(a, [&](HandlerContext& ctx) {
    // The sending half goes into the table of waiting lookups and the receiving half stays with
    // the test, which plays the caller.
    ctx.loop.pending.provider_lookups.insert(7, network::ProviderLookup{"cid", {}, std::move(tx)}, clock.now());
  });
  step(7, QueryKind::kGetProviders, FoundProviders{{}, {p1}}, false);
  step(7, QueryKind::kGetProviders, FoundProviders{{}, {p1, p2}}, false);
  step(7, QueryKind::kGetProviders, FinishedWithNoAdditionalRecord{}, true);
  auto providers = runtime.block_on(rx.recv());
  ASSERT_TRUE(providers);
  // The first step brings p1 and the second p1 and p2; the answer is their union, given when the
  // last step arrives and holding p1 once.
  EXPECT_EQ(*providers, (state::PeerSet{p1, p2}));
  // Providers, then an error: what was found before it.
  auto tx2_rx2 = runtime::oneshot<state::PeerSet>();
  auto tx2 = std::move(tx2_rx2.first);
  auto rx2 = std::move(tx2_rx2.second);
  in_loop(a, [&](HandlerContext& ctx) {
    ctx.loop.pending.provider_lookups.insert(8, network::ProviderLookup{"cid", {}, std::move(tx2)}, clock.now());
  });
  step(8, QueryKind::kGetProviders, FoundProviders{{}, {p1}}, false);
  step(8, QueryKind::kGetProviders, QueryError{QueryError::Kind::kTimeout, {}, {}, 0}, true);
  auto cut_short = runtime.block_on(rx2.recv());
  ASSERT_TRUE(cut_short);
  // An error that ends the query does not discard what came before it: the caller gets p1 and not
  // an empty set.
  EXPECT_EQ(*cut_short, state::PeerSet{p1});
  // A record that is no group: an empty answer and one warning; a second record
  // only gets its line.
  auto tx3_rx3 = runtime::oneshot<std::optional<wire::Group>>();
  auto tx3 = std::move(tx3_rx3.first);
  auto rx3 = std::move(tx3_rx3.second);
  in_loop(a, [&](HandlerContext& ctx) { ctx.loop.pending.record_lookups.insert(9, std::move(tx3), clock.now()); });
  Record bad;
  // The last byte is not valid UTF-8, so the log shows the replacement character for it; the
  // expected line below spells out that character's three bytes.
  bad.key = Bytes{'g', 'r', 'p', ':', 0xff};
  bad.value = Bytes{0xff, 0xff, 0xff};
  step(9, QueryKind::kGetRecord, FoundRecord{std::nullopt, bad}, false);
  step(9, QueryKind::kGetRecord, FoundRecord{std::nullopt, bad}, false);
  auto group = runtime.block_on(rx3.recv());
  ASSERT_TRUE(group);
  EXPECT_FALSE(group->has_value());
  EXPECT_EQ(lines("[DHT] GetRecord found: grp:\xEF\xBF\xBD"), 2u);
  // The first bad record answers the lookup and takes it off the table. The second finds no one
  // waiting, so it gets its "found" line but is not decoded again: two lines against one warning.
  EXPECT_EQ(lines("[DHT] Failed to decode group from record: "), 1u);
  // A record lookup that ends without one is answered empty, quietly.
  auto tx4_rx4 = runtime::oneshot<std::optional<wire::Group>>();
  auto tx4 = std::move(tx4_rx4.first);
  auto rx4 = std::move(tx4_rx4.second);
  in_loop(a, [&](HandlerContext& ctx) { ctx.loop.pending.record_lookups.insert(10, std::move(tx4), clock.now()); });
  wire::Group g;
  g.id = "gid";
  g.name = "Cats";
  Record good;
  good.key = Bytes{'g'};
  good.value = g.encode();
  step(10, QueryKind::kGetRecord, FinishedWithNoAdditionalRecord{}, true);
  auto empty = runtime.block_on(rx4.recv());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  auto tx5_rx5 = runtime::oneshot<std::optional<wire::Group>>();
  auto tx5 = std::move(tx5_rx5.first);
  auto rx5 = std::move(tx5_rx5.second);
  in_loop(a, [&](HandlerContext& ctx) { ctx.loop.pending.record_lookups.insert(11, std::move(tx5), clock.now()); });
  step(11, QueryKind::kGetRecord, FoundRecord{std::nullopt, good}, false);
  // The step was not marked as the last, and the answer is there all the same: a record lookup is
  // answered by its first record, unlike a provider lookup, which gathers until the end.
  auto found = runtime.block_on(rx5.recv());
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->name, "Cats");
  EXPECT_EQ(lines("[DHT] Decoded group 'Cats' from DHT record"), 1u);
}

// ---- mDNS

TEST_F(NetEvents, APeerFoundOnTheLanIsDialledDirectUnlessItHasADirectConnection) {
  EventNode a(runtime);
  EventNode b(runtime);
  const p2p::Multiaddr b_tcp = addr("/ip4/127.0.0.1/tcp/" + std::to_string(*b.loop_node().tcp_address().tcp_port()));
  const PeerId relayed = random_peer();
  const p2p::Multiaddr circuit =
      addr("/ip4/127.0.0.1/tcp/1/p2p/" + random_peer().to_base58() + "/p2p-circuit/p2p/" + relayed.to_base58());
  // One event with two peers: B at a plain address, and a peer that can be reached just through a
  // circuit. The second shows that a discovery dials direct addresses and leaves the others alone.
  p2p::mdns::Event found{p2p::mdns::Event::Kind::kDiscovered, {{b.peer(), b_tcp}, {relayed, circuit}}};
  in_loop(a, [&](HandlerContext& ctx) { handle_mdns_event(found, ctx); });
  EXPECT_EQ(lines("[mDNS] Discovered LAN peer " + b.peer().to_base58() + ", dialing direct (1 addrs)"), 1u);
  EXPECT_EQ(lines("[mDNS] Discovered LAN peer " + relayed.to_base58()), 0u);
  EXPECT_TRUE(wait_until([&] { return connected(a, b); }));
  EXPECT_TRUE(in_set(*a.shared().mdns_peers, b.peer()));
  EXPECT_TRUE(in_set(*a.shared().mdns_peers, relayed));
  // Peers of none of the known sets stay out of the routing table.
  EXPECT_TRUE(kad_addresses(a, relayed).empty());
  // The second discovery comes only after the loop has recorded the connection; before that the
  // peer would not yet count as directly connected and would be dialled again.
  ASSERT_TRUE(wait_until([&] { return records(a, b.peer()) == 1; }));
  in_loop(a, [&](HandlerContext& ctx) { handle_mdns_event(found, ctx); });
  EXPECT_EQ(lines("[mDNS] Rediscovered LAN peer " + b.peer().to_base58() + ", already direct — skipping dial"), 1u);
  // The expiry of one address of a peer takes the peer out.
  p2p::mdns::Event gone{p2p::mdns::Event::Kind::kExpired, {{b.peer(), b_tcp}}};
  in_loop(a, [&](HandlerContext& ctx) { handle_mdns_event(gone, ctx); });
  EXPECT_FALSE(in_set(*a.shared().mdns_peers, b.peer()));
  EXPECT_TRUE(in_set(*a.shared().mdns_peers, relayed));
}

// ---- relay client, hole punching, AutoNAT, ping

TEST_F(NetEvents, RelayAndHolePunchingEventsKeepTheStatusRecord) {
  EventNode a(runtime);
  const PeerId relay = random_peer();
  auto relay_event = [&](p2p::relay::ClientEvent e) {
    in_loop(a, [&](HandlerContext& ctx) { handle_relay_client_event(e, ctx); });
  };
  relay_event(p2p::relay::ReservationReqAccepted{relay, false, {}});
  auto s = status(a);
  EXPECT_TRUE(s.relay_active);
  EXPECT_TRUE(s.relay_reservation_only);
  EXPECT_EQ(strategy(a, "Circuit Relay v2")->detail, "Reserva activa (esperando peers)");
  relay_event(p2p::relay::InboundCircuitEstablished{random_peer(), {}});
  relay_event(p2p::relay::InboundCircuitEstablished{random_peer(), {}});
  relay_event(p2p::relay::OutboundCircuitEstablished{relay, {}});
  relay_event(p2p::relay::ReservationReqAccepted{relay, true, {}});
  s = status(a);
  // Two inbound circuits and one outbound make 3. The accepted reservations add nothing to the
  // count.
  EXPECT_EQ(s.relay_peer_circuits, 3u);
  // A circuit ends the state of having a reservation and no peers, and the reservation accepted
  // after it does not bring that state back.
  EXPECT_FALSE(s.relay_reservation_only);
  EXPECT_EQ(lines("RELAY CLIENT: "), 5u);

  auto punch = [&](std::variant<p2p::ConnectionId, p2p::dcutr::Failure> result) {
    in_loop(a, [&](HandlerContext& ctx) { handle_dcutr_event(p2p::dcutr::Event{relay, result}, ctx); });
  };
  using F = p2p::dcutr::Failure;
  struct Case {
    std::string nat;
    F failure;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"Peer cerrado (NAT)", {F::Kind::kAttemptsExceeded, 3, ""},
       "Ambos peers cerrados (NAT). 3 intentos fallidos. Comunicacion via relay."},
      {"Desconocido", {F::Kind::kAttemptsExceeded, 5, ""}, "3 intentos fallidos. El peer remoto puede tener NAT restrictivo."},
      {"Peer abierto", {F::Kind::kAttemptsExceeded, 3, ""}, "3 intentos fallidos. El peer remoto puede tener NAT restrictivo."},
      {"Peer abierto", {F::Kind::kInboundError, 0, "reset"}, "Hole punching fallido. Usando relay como respaldo."},
      {"Peer abierto", {F::Kind::kOutboundError, 0, "reset"}, "Hole punching fallido. Usando relay como respaldo."},
  };
  for (const auto& c : cases) {
    // The sentence depends on the NAT status as well as on the failure, so the status is set
    // before each result. Too many attempts gives the sentence about both ends when this node is
    // closed, and the one about the remote peer when it is open or unknown.
    a.loop_node().loop().context().network_status->with([&](ui::NetworkStatus& st) { st.nat_status = c.nat; });
    punch(c.failure);
    s = status(a);
    EXPECT_EQ(s.hole_punch_detail, c.sentence) << c.nat;
    EXPECT_TRUE(s.hole_punch_failed);
    EXPECT_FALSE(s.hole_punch_success);
    auto entry = strategy(a, "Hole Punching (DCUtR)");
    EXPECT_EQ(entry->status, "fail");
    EXPECT_EQ(entry->detail, c.sentence);
  }
  punch(p2p::ConnectionId{12});
  s = status(a);
  EXPECT_TRUE(s.hole_punch_success);
  // Success clears the failure left by the cases above. The reverse does not hold: a failure after
  // a success leaves both flags set, which the last check of this test fixes.
  EXPECT_FALSE(s.hole_punch_failed);
  EXPECT_EQ(s.hole_punch_detail, "Conexion directa establecida via hole punching");
  punch(F{F::Kind::kInboundError, 0, "x"});
  s = status(a);
  EXPECT_TRUE(s.hole_punch_success && s.hole_punch_failed && s.hole_punch_attempted);
}

TEST_F(NetEvents, TheNatVerdictMovesOnlyWithAKnownVerdict) {
  EventNode a(runtime);
  using namespace p2p::autonat;
  auto event = [&](Event e) { in_loop(a, [&](HandlerContext& ctx) { handle_autonat_event(e, ctx); }); };
  const NatStatus unknown{NatStatus::Kind::kUnknown, std::nullopt};
  const NatStatus open{NatStatus::Kind::kPublic, addr(kPublicV6)};
  const NatStatus closed{NatStatus::Kind::kPrivate, std::nullopt};
  event(StatusChanged{unknown, open});
  EXPECT_EQ(status(a).nat_status, "Peer abierto");
  EXPECT_EQ(strategy(a, "AutoNAT")->detail, "Peer abierto - acepta conexiones directas");
  EXPECT_EQ(lines("AutoNAT STATUS CHANGED: Unknown -> Public("), 1u);
  // A probe sets the entry on the page to pending but leaves the verdict reached before in place.
  event(OutboundProbe{});
  EXPECT_EQ(strategy(a, "AutoNAT")->status, "pending");
  EXPECT_EQ(strategy(a, "AutoNAT")->detail, "Detectando NAT...");
  event(StatusChanged{open, unknown});
  // The change to unknown moves neither the verdict nor the entry: the node stays "open" until a
  // probe says something definite, which the change to private then does.
  EXPECT_EQ(status(a).nat_status, "Peer abierto");
  EXPECT_EQ(strategy(a, "AutoNAT")->status, "pending");
  event(StatusChanged{unknown, closed});
  EXPECT_EQ(status(a).nat_status, "Peer cerrado (NAT)");
  EXPECT_EQ(strategy(a, "AutoNAT")->status, "fail");
  event(InboundProbe{InboundProbe::Kind::kRequest, 1, random_peer()});
  EXPECT_EQ(lines("AutoNAT inbound probe: "), 1u);
}

TEST_F(NetEvents, AHalfDeadBootstrapConnectionIsClosedAfterThreePingFailuresInARow) {
  EventNode a(runtime);
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  ASSERT_TRUE(wait_until([&] { return records(a, b.peer()) == 1; }));
  // The made-up pings must carry the id of the real connection, as the failures are counted for
  // each connection and the third one closes the connection with that id.
  const p2p::ConnectionId id = on_strand(a.loop_node().strand(), [&] {
    return a.loop_node().node().swarm->connections_of(b.peer()).front();
  });
  // The nodes' own pings keep running on the connection and a success of theirs
  // starts the count again: each sequence of results goes in within one turn of
  // the loop, so that none of theirs comes in between.
  auto ping = [&](HandlerContext& ctx, bool ok) {
    p2p::ping::Event e{b.peer(), id, std::nullopt, {}};
    if (!ok) e.failure = p2p::ping::Failure{p2p::ping::Failure::Kind::kTimeout, {}};
    handle_ping_event(e, ctx);
  };
  auto failures = [&](HandlerContext& ctx) {
    auto it = ctx.loop.peers.ping_failures.find(id);
    // A connection without an entry counts as 0, so the result is the same whether nothing was
    // ever counted or the entry was removed.
    return it == ctx.loop.peers.ping_failures.end() ? 0u : it->second;
  };
  // Not a bootstrap server: never counted.
  EXPECT_EQ(in_loop(a,
                    [&](HandlerContext& ctx) {
                      for (int i = 0; i < 4; ++i) ping(ctx, false);
                      return failures(ctx);
                    }),
            0u);
  a.network().bootstrap_peer_ids->with([&](auto& s) { s.insert(b.peer().to_base58()); });
  // The values are copied out here because they have to be read between the pings, inside the same
  // turn of the loop; the checks are made after it.
  struct Counts {
    unsigned before_third = 0;
    bool open_before_third = false;
    unsigned after_third = 0;
  };
  const Counts counts = in_loop(a, [&](HandlerContext& ctx) {
    Counts c;
    ping(ctx, false);
    ping(ctx, false);
    // The success between the failures starts the count again: two, then zero, then two. Without
    // the reset the fourth failure would be reached with the connection closed already.
    ping(ctx, true);
    ping(ctx, false);
    ping(ctx, false);
    c.before_third = failures(ctx);
    c.open_before_third = a.loop_node().node().swarm->is_connected(b.peer());
    ping(ctx, false);
    c.after_third = failures(ctx);
    return c;
  });
  EXPECT_EQ(counts.before_third, 2u);
  EXPECT_TRUE(counts.open_before_third);
  EXPECT_EQ(lines("Closing half-dead bootstrap connection [conn=ConnectionId(" + std::to_string(id) + ")] to peer " +
                  b.peer().to_base58() + " after 3 consecutive ping failures"),
            1u);
  // The counter goes when the connection is closed, so a late result cannot close it a second time
  // on the strength of the old count.
  EXPECT_EQ(counts.after_third, 0u);
  EXPECT_TRUE(wait_until([&] { return !connected(a, b); }));
}

// An answered ping is noted on the connection's record, which the duplicate cap
// reads to keep the connection that is alive; a failed one closes no ordinary
// peer's connection.
TEST_F(NetEvents, AnAnsweredPingIsNotedOnItsConnectionAndAFailedOneClosesNothing) {
  EventNode a(runtime);
  EventNode b(runtime);
  ASSERT_TRUE(testing::connect(runtime, a, b));
  ASSERT_TRUE(wait_until([&] { return records(a, b.peer()) == 1; }));
  const p2p::ConnectionId id = on_strand(a.loop_node().strand(), [&] {
    return a.loop_node().node().swarm->connections_of(b.peer()).front();
  });
  using Kind = p2p::ping::Failure::Kind;
  auto ping = [&](HandlerContext& ctx, std::optional<Kind> failure) {
    p2p::ping::Event e{b.peer(), id, std::nullopt, {}};
    if (failure) e.failure = p2p::ping::Failure{*failure, {}};
    handle_ping_event(e, ctx);
  };
  const bool alive_noted = in_loop(a, [&](HandlerContext& ctx) {
    // The time is read from the loop's own clock and in the same turn as the ping, so the stored
    // time can be compared with it directly.
    const auto before = ctx.loop.clock.now();
    ping(ctx, std::nullopt);
    const auto* held = ctx.loop.peers.peer_connections.find(b.peer());
    // The entry is looked for before it is read: a connection missing from the table makes the
    // check fail instead of raising an exception.
    const bool noted = held && held->count(id) && held->at(id).last_alive >= before;
    ping(ctx, Kind::kUnsupported);
    // Two kinds of failure are tried, a peer that does not offer ping and one that does not
    // answer. For a peer that is no server neither may close the connection.
    ping(ctx, Kind::kTimeout);
    return noted;
  });
  EXPECT_TRUE(alive_noted);
  EXPECT_TRUE(connected(a, b));
}

// ---- listen addresses and dials

TEST_F(NetEvents, ListenAddressesReachThePageAndGiveThePortsAndThePublicForm) {
  // Declared before the node, whose hook refers to it. It is filled on the loop's strand and has
  // no lock, which is why its size is read there too.
  std::vector<UpnpStart> starts;
  EventNode a(runtime, {.prepare = [&](HandlerShared& shared) {
                          shared.start_upnp = [&](UpnpStart s) { starts.push_back(s); };
                        }});
  // The node's own loopback listeners, at start: every one reaches the page, and
  // the ports are captured, which starts the port mapping once.
  const auto tcp_port = *a.loop_node().tcp_address().tcp_port();
  EXPECT_TRUE(a.wait_for_event("new-listener", "\"/ip4/127.0.0.1/tcp/" + std::to_string(tcp_port) + "\""));
  ASSERT_TRUE(wait_until([&] { return a.shared().upnp_started->load(); }));
  EXPECT_EQ(a.shared().upnp_tcp_port->get(), tcp_port);
  ASSERT_EQ(on_strand(a.loop_node().strand(), [&] { return starts.size(); }), 1u);
  EXPECT_EQ(starts[0].tcp_port, tcp_port);
  EXPECT_EQ(starts[0].local_peer, a.peer());

  // With a known public IP, a private listen address gives its public form.
  const std::optional<std::string> public_ip = "198.51.100.4";
  auto listen = [&](const std::string& text) {
    in_loop(a, [&](HandlerContext& ctx) {
      network::LoopContext loop = ctx.loop;
      // The node itself knows no public IP here, so the handler gets a context that differs from
      // the node's own in that one field. The rest is the node's, so the effects land where the
      // checks look for them.
      network::LoopContext with_ip{loop.node,  loop.network, loop.pending,           loop.peers, loop.peer_health,
                                   loop.clock, public_ip,    loop.prepared_replies, loop.data_dir,
                                   loop.network_status};
      HandlerContext c{with_ip, ctx.shared};
      handle_new_listen_addr(p2p::NewListenAddr{9, addr(text)}, c);
    });
  };
  // The node's own listeners have been handled already, so the field is set back to its starting
  // text; what it shows from here on comes from the addresses below.
  a.loop_node().loop().context().network_status->with([](ui::NetworkStatus& s) { s.ip_stack = "Detectando..."; });
  listen("/ip4/127.0.0.1/tcp/4100");
  listen("/ip6/fe80::1/tcp/4100");
  // A loopback and a link-local address say nothing about reaching the internet, so neither moves
  // the field.
  EXPECT_EQ(status(a).ip_stack, "Detectando...");
  listen("/ip4/192.168.1.20/tcp/4100");
  EXPECT_EQ(status(a).ip_stack, "IPv4");
  listen("/ip4/192.168.1.20/udp/4101/quic-v1");
  listen("/ip4/198.51.100.4/tcp/4100");
  listen("/ip6/2001:db8::4/tcp/4100");
  EXPECT_EQ(status(a).ip_stack, "IPv4 + IPv6");
  // The loopback and the LAN address give the same public one.
  EXPECT_EQ(lines("[NAT] Added public TCP address: /ip4/198.51.100.4/tcp/4100"), 2u);
  EXPECT_EQ(lines("[NAT] Added public QUIC address: /ip4/198.51.100.4/udp/4101/quic-v1"), 1u);
  // The first capture stays.
  EXPECT_EQ(a.shared().upnp_tcp_port->get(), tcp_port);
  // The later addresses bring another TCP port, 4100, but the first one was captured at start and
  // the mapping is started once, so neither the port nor the number of starts changes.
  EXPECT_EQ(on_strand(a.loop_node().strand(), [&] { return starts.size(); }), 1u);
  in_loop(a, [&](HandlerContext& ctx) { handle_dialing(p2p::Dialing{std::nullopt, 3}, ctx); });
  EXPECT_EQ(lines("Dialing peer: None"), 1u);
}

}  // namespace
}  // namespace quorbelle::events
