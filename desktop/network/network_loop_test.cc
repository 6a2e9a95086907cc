/*
 * Tests the network loop at three levels: its tables and helper functions called directly with
 * made-up times, one loop on a clock that the test moves by hand, and pairs of nodes talking over
 * loopback TCP. A node is driven through its NetworkHandle, and the outcome is read from the
 * awaited answer, from the captured log or from loop state visited with on_strand. The loop works
 * alongside the test thread, so effects that arrive later are polled for with wait_until. Log
 * capture is shared by the whole process and hands each line out once, so the loop fixtures drain
 * it before a test and tests gather what they take in `seen`. The loop fixtures also set the
 * loopback variable before a node is built and unset it afterwards.
 */
#include "desktop/network/network_loop.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "core/wire/group.h"
#include "desktop/network/command_handler.h"
#include "desktop/network/testing/loop_fixture.h"
#include "desktop/state/testing/loopback_http_server.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::network {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::LogCapture;
using quorbelle::testing::count_containing;
using testing::LoopNode;
using testing::LoopNodeOptions;
using testing::on_strand;
using testing::wait_until;
namespace node = p2p::node;

// A content id of the form the media protocols accept: 64 lower-case hex digits.
const std::string kCid(64, 'c');

// Moves the lines captured since the last call into `seen`, then searches everything gathered so
// far. Since take() empties the capture, a test that calls it directly loses those lines for later
// checks made through here.
bool logged(std::vector<std::string>& seen, std::string_view text) {
  for (const auto& line : LogCapture::instance().take()) seen.push_back(line);
  return count_containing(seen, text) > 0;
}

// Waits until a line containing `text` was logged.
bool wait_for_log(std::vector<std::string>& seen, std::string_view text, std::chrono::milliseconds limit = 20s) {
  // A matching line already in `seen` ends the wait at once, so a test that expects a fresh
  // occurrence has to clear `seen` first. The limit is used up only when the line does not come.
  return wait_until([&] { return logged(seen, text); }, limit);
}

// ---- the pending tables and the peer-health table

TEST(PendingTable, DropsAnEntryOnlyPastItsLimitAndReplacesOneUnderTheSameId) {
  // The second insert under id 7 starts its age anew. With a limit of 10 s it is exactly 10 s old
  // at t0 + 15s and stays, and one nanosecond later it goes. Had the first insert's time been
  // kept, it would have been 15 s old and dropped by the first expire call.
  PendingTable<runtime::OneshotSender<int>> table(10s);
  const TimePoint t0(1h);
  auto [first_tx, first_rx] = runtime::oneshot<int>();
  table.insert(7, std::move(first_tx), t0);
  auto [second_tx, second_rx] = runtime::oneshot<int>();
  table.insert(7, std::move(second_tx), t0 + 5s);
  EXPECT_EQ(table.size(), 1u);
  // The replaced entry's reply is closed: its requester sees no answer.
  EXPECT_EQ(first_rx.try_recv().error().code(), ErrorCode::kClosed);
  EXPECT_EQ(table.expire(t0 + 15s), 0u);
  EXPECT_EQ(table.expire(t0 + 15s + 1ns), 1u);
  // Expiry closes the reply just as replacement does, so a waiting requester is released in both
  // cases instead of hanging.
  EXPECT_EQ(second_rx.try_recv().error().code(), ErrorCode::kClosed);
  EXPECT_FALSE(table.take(7));
}

// Adding a peer to a full table clears out all records whose effect has run out, not just one to
// make room. The fillers date from t0 and are 301 s old when the newcomer arrives, while the held
// peer's record is 101 s old, so the size falls from kPeerHealthLimit to 2.
TEST(PeerHealthTable, WhenFullDropsRecordsThatNoLongerHoldAPeerBackFirst) {
  PeerHealthTable table;
  const TimePoint t0(1h);
  const PeerId held = PeerId::random();
  // Evicted 200 s after the start: its back-off and its window still run at 301 s.
  for (int i = 0; i < 4; ++i) (void)table.get_or_create(held, t0 + 200s).should_evict(t0 + 200s);
  // Filling goes by size, not by a number of rounds, because the held peer already takes one
  // place. The table ends exactly full, so the newcomer is the first that needs room.
  while (table.size() < PeerHealthTable::kPeerHealthLimit) {
    (void)table.get_or_create(PeerId::random(), t0).should_evict(t0);
  }
  const PeerId newcomer = PeerId::random();
  (void)table.get_or_create(newcomer, t0 + 301s);
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.find(held), nullptr);
  // Four should_evict calls at the same moment add up to one eviction. The value also shows that
  // this is the original record and not a new one made under the same id.
  EXPECT_EQ(table.find(held)->evictions, 1u);
  EXPECT_NE(table.find(newcomer), nullptr);
}

// When no record has run out, a single one gives way. The records date from t0, t0 + 1s and, for
// the newcomer, t0 + 2s, so the one from t0 is removed and the size stays at the limit.
TEST(PeerHealthTable, WhenEveryRecordStillCountsTheOldestWindowGoes) {
  PeerHealthTable table;
  const TimePoint t0(1h);
  const PeerId oldest = PeerId::random();
  (void)table.get_or_create(oldest, t0).should_evict(t0);
  while (table.size() < PeerHealthTable::kPeerHealthLimit) {
    (void)table.get_or_create(PeerId::random(), t0 + 1s).should_evict(t0 + 1s);
  }
  (void)table.get_or_create(PeerId::random(), t0 + 2s);
  EXPECT_EQ(table.size(), PeerHealthTable::kPeerHealthLimit);
  EXPECT_EQ(table.find(oldest), nullptr);
}

TEST(FirstChars, CutsWholeCharacters) {
  EXPECT_EQ(first_chars("0123456789abcdefXYZ", 16), "0123456789abcdef");
  EXPECT_EQ(first_chars("short", 16), "short");
  // The limit counts characters, not bytes. The accented letter takes two bytes in UTF-8, so the
  // first two characters are three bytes, and a cut after two bytes would have lost the `t`.
  EXPECT_EQ(first_chars("\xc3\xa9t\xc3\xa9s", 2), "\xc3\xa9t");
}

// ---- the public address

TEST(PublicIp, TakesOnlyADottedIPv4AddressAfterTrimming) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"203.0.113.7\n", "203.0.113.7"},
      {"  198.51.100.255\r\n", "198.51.100.255"},
      {"2001:db8::1", std::nullopt},
      {"<html>503</html>", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_public_ipv4(c.body), c.want) << c.body;
}

// Each path on the one local server plays a separate address service, so requests() tells which
// services were asked and in what order.
class PublicIpTest : public ::testing::Test {
 protected:
  std::string url(const std::string& path) const { return server.base_url() + path; }
  runtime::Runtime runtime{2};
  desktop::state::testing::LoopbackHttpServer server;
};

TEST_F(PublicIpTest, KeepsTheFirstAddressAndAsksNoFurtherService) {
  // The Content-Length matches the 15 bytes of the body, so this is a complete answer that is
  // turned down for what it says, not for being cut short.
  server.route("/down", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 15\r\n\r\n<html>no</html>");
  server.serve_body("/v6", "2001:db8::1");
  server.serve_body("/ok", "203.0.113.7\n");
  server.serve_body("/later", "198.51.100.1");
  std::vector<std::string> seen;
  (void)LogCapture::instance().take();
  auto ip = runtime.block_on(discover_public_ip({url("/down"), url("/v6"), url("/ok"), url("/later")}));
  EXPECT_EQ(ip, std::optional<std::string>("203.0.113.7"));
  // Services are asked one after another in list order. The error answer and the IPv6 body each
  // lead to the next service, and /later is absent because /ok had already given an address.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/down", "/v6", "/ok"}));
  EXPECT_TRUE(logged(seen, "[NAT] Discovered public IP: 203.0.113.7"));
}

TEST_F(PublicIpTest, ASilentServiceIsGivenUpAtItsHeaderLimit) {
  server.stall("/silent");
  server.serve_body("/ok", "203.0.113.9");
  platform::HttpLimits limits = ip_echo_limits();
  // Only the header limit is shortened. The total stays at 15 s, so finishing in under 10 s can be
  // due to the header limit alone.
  limits.headers = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto ip = runtime.block_on(discover_public_ip({url("/silent"), url("/ok")}, limits));
  EXPECT_EQ(ip, std::optional<std::string>("203.0.113.9"));
  // Given up at the header limit, well before the 15 s the whole request may take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The defaults: 5 s for the answer to begin, 10 s more for the body.
  EXPECT_EQ(ip_echo_limits().headers, std::optional<std::chrono::milliseconds>(5s));
  EXPECT_EQ(ip_echo_limits().total, 15s);
}

TEST_F(PublicIpTest, NoServiceAnsweringGivesNothingAndTheWarning) {
  server.serve_body("/v6", "::1");
  std::vector<std::string> seen;
  (void)LogCapture::instance().take();
  EXPECT_EQ(runtime.block_on(discover_public_ip({url("/v6"), url("/missing")})), std::nullopt);
  // With no service to ask, the result is the same as when those asked give nothing usable.
  EXPECT_EQ(runtime.block_on(discover_public_ip({})), std::nullopt);
  EXPECT_TRUE(logged(seen, "[NAT] Could not discover public IP — DCUtR hole punching may not work"));
}

TEST(IpEchoUrls, TheEnvironmentReplacesTheSettingsWhichReplaceTheDefaults) {
  quorbelle::testing::TempDir dir;
  auto store = store::Store::open(dir / "db");
  ASSERT_TRUE(store);
  // A null second argument leaves the choice to the stored settings and, where those are missing,
  // to the defaults.
  EXPECT_EQ(ip_echo_urls(**store, nullptr),
            (std::vector<std::string>{std::string(kDefaultIpEchoUrls[0]), std::string(kDefaultIpEchoUrls[1]),
                                      std::string(kDefaultIpEchoUrls[2])}));
  ASSERT_TRUE((*store)->settings().set_config(kIpEchoSettings[1], "http://127.0.0.1:9/ip"));
  // A blank setting counts as none, so the third place falls back to its own default. Each setting
  // replaces only the default at its own position, which is why the first and third stay while the
  // second changes.
  ASSERT_TRUE((*store)->settings().set_config(kIpEchoSettings[2], " "));
  EXPECT_EQ(ip_echo_urls(**store, nullptr),
            (std::vector<std::string>{std::string(kDefaultIpEchoUrls[0]), "http://127.0.0.1:9/ip",
                                      std::string(kDefaultIpEchoUrls[2])}));
  EXPECT_TRUE(ip_echo_urls(**store, "").empty());
  // Entries of the list are trimmed, and the blank one between the two commas is dropped.
  EXPECT_EQ(ip_echo_urls(**store, " http://a/ip ,,http://b/ip"), (std::vector<std::string>{"http://a/ip", "http://b/ip"}));
}

// ---- one loop on a manual clock

class LoopOnManualClock : public ::testing::Test {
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
  runtime::Runtime runtime{2};
  runtime::ManualClock clock;
  std::vector<std::string> seen;
};

TEST_F(LoopOnManualClock, TheFirstPassWritesAnEmptyAliveLine) {
  LoopNode a(runtime, {.clock = &clock});
  // The clock stands still during this test, so this line cannot come from an elapsed interval.
  EXPECT_TRUE(wait_for_log(seen, "[LOOP] alive: 0 eventos, 0 lentos, max 0ms (), backlog_cmd~?"));
  // This line and the next two are checked without waiting, which holds only as long as the loop
  // logs them before its first alive line.
  EXPECT_TRUE(logged(seen, "Subscribed to directory topic for group discovery"));
  EXPECT_TRUE(logged(seen, "[BOOTSTRAP] Seeded 0 bootstrap address(es)"));
  EXPECT_TRUE(logged(seen, "[PEER-FILTER-V2] Purged legacy"));
}

// The loop starts each given starter once, in its order, the watch threads last;
// a name without a starter is logged.
TEST_F(LoopOnManualClock, BackgroundStartersRunOnceInOrder) {
  // The starters append on the loop's side while the test reads `order`, so both take this lock.
  std::mutex lock;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard guard(lock);
      order.push_back(name);
    };
  };
  LoopNodeOptions options{.clock = &clock};
  // The entries go in in another order than the one expected below: run_dht_republish is inserted
  // first but runs second, and the two net-loop entries sort first by name but run last. The
  // result therefore shows the loop's own order and not that of the container.
  options.background_tasks["run_dht_republish"] = record("run_dht_republish");
  options.background_tasks["run_autonat_verdict"] = record("run_autonat_verdict");
  options.background_tasks["run_peers_pump"] = record("run_peers_pump");
  options.background_tasks["net-loop-keepalive"] = record("net-loop-keepalive");
  options.background_tasks["net-loop-watchdog"] = record("net-loop-watchdog");
  LoopNode a(runtime, std::move(options));
  // Keepalive is the last to start, so once its line is there the earlier starters have run and
  // `order` is complete.
  ASSERT_TRUE(wait_for_log(seen, "[LOOP] started net-loop-keepalive"));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<std::string>{"run_autonat_verdict", "run_dht_republish", "run_peers_pump",
                                               "net-loop-watchdog", "net-loop-keepalive"}));
  }
  EXPECT_GT(a.loop().loop_progress_ms(), 0u);
  EXPECT_TRUE(logged(seen, "[LOOP] started run_dht_republish"));
  EXPECT_TRUE(logged(seen, "[LOOP] run_member_counts not in this build"));
  EXPECT_EQ(count_containing(seen, "[LOOP] started run_autonat_verdict"), 1);
}

// The handler moves the loop's clock while it runs, so the loop measures a handling of exactly 250
// ms or 251 ms without any real delay. The limit itself is not slow: 250 ms gives 0 slow events
// and, since the maximum covers slow handlings only, max 0ms with no name. 251 ms gives 1 slow
// event, max 251ms and the event's name.
TEST_F(LoopOnManualClock, AHandlingIsSlowOnlyPast250ms) {
  struct Case {
    Duration took;
    std::string alive;
  };
  // The window's line after the events (how many the node raised is its own).
  const Case cases[] = {
      {250ms, " eventos, 0 lentos, max 0ms (), backlog_cmd~?"},
      {251ms, " eventos, 1 lentos, max 251ms (new_listen_addr), backlog_cmd~?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alive);
    std::atomic<int> events{0};
    LoopNodeOptions options{.clock = &clock};
    // Only the first event is timed: the handler advances the loop's clock by it.
    options.event_handler = [&](p2p::SwarmEvent event, LoopContext& loop) -> runtime::Task<void> {
      // fetch_add returns the old value, so only the first listener event moves the clock. A
      // second move would add another slow event in the 251 ms case.
      if (std::holds_alternative<p2p::NewListenAddr>(event) && events.fetch_add(1) == 0) clock.advance(c.took);
      // This handler takes the place of the loop's usual one, so it still has to pass requests on
      // or they would stay unanswered.
      answer_unserved_request(event, loop);
      co_return;
    };
    // No listener yet: the one the loop asks for gives the only event.
    LoopNode a(runtime, options);
    // The empty first window has to be written before the clock moves, because the line under test
    // is the one that closes the following window.
    ASSERT_TRUE(wait_for_log(seen, "[LOOP] alive: 0 eventos"));
    ASSERT_TRUE(wait_until([&] { return events.load() >= 1; }));
    // Let the loop finish the pass, then open the next window.
    ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
    // Ten seconds are enough to make the next alive line due. Time added while the event was still
    // being handled would count towards its duration, hence the wait for a sleeper before this.
    clock.advance(10s);
    // The number of events is not fixed, so the line is matched by its beginning and its tail, and
    // the empty first window is ruled out separately. The call to logged serves only to pull new
    // lines into `seen`.
    auto window_line = [&] {
      (void)logged(seen, "");
      for (const auto& line : seen) {
        if (line.find("[LOOP] alive: ") != std::string::npos && line.find("alive: 0 eventos") == std::string::npos &&
            line.find(c.alive) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(wait_until(window_line)) << "events: " << events.load();
    EXPECT_EQ(count_containing(seen, "[LOOP] slow event new_listen_addr took 251ms"), c.took > 250ms ? 1 : 0);
    // Both cases share `seen`. Without this, the first alive line of the finished case would
    // satisfy the first wait of the next one before its loop had written anything.
    seen.clear();
  }
}

TEST_F(LoopOnManualClock, CommandsComeFirstButAtMostABurstBeforeANodeEvent) {
  struct Case {
    std::size_t queued;
    std::size_t answered_at_first_event;
  };
  // Ten commands fit into one burst, so all ten are answered by the time the first event is
  // handled. Of 1000 exactly kCommandBurst are, and the rest wait until the event has had its
  // turn.
  for (const Case c : {Case{10, 10}, Case{1000, kCommandBurst}}) {
    SCOPED_TRACE(c.queued);
    // The receivers are filled before the loop starts and then read only by its handler, and the
    // test reads `answered` through on_strand, so neither needs a lock.
    auto receivers = std::make_shared<std::vector<runtime::OneshotReceiver<bool>>>();
    auto answered = std::make_shared<std::optional<std::size_t>>();
    LoopNodeOptions options{.clock = &clock};
    // The commands are queued before the loop runs. If they were sent to a running loop, it could
    // answer some while others were still being added, and the count at the first event would not
    // be fixed.
    options.before_start = [&](state::NetworkHandle& network) {
      for (std::size_t i = 0; i < c.queued; ++i) {
        auto [tx, rx] = runtime::oneshot<bool>();
        // try_send does not wait for room, so the command queue has to hold all 1000 entries of
        // the second case.
        ASSERT_TRUE(network.command_tx.try_send(
            state::NetworkCommand{state::NetworkCommand::IsMediaRequestPending{"cid", std::move(tx)}}));
        receivers->push_back(std::move(rx));
      }
    };
    options.event_handler = [receivers, answered](p2p::SwarmEvent, LoopContext&) -> runtime::Task<void> {
      // Only the first event takes the count, since later ones would include commands of further
      // bursts. try_recv does not wait, so a command that is still queued simply adds 0.
      if (!*answered) {
        std::size_t n = 0;
        for (auto& r : *receivers) n += r.try_recv() ? 1 : 0;
        *answered = n;
      }
      co_return;
    };
    LoopNode a(runtime, options);
    ASSERT_TRUE(wait_until([&] { return on_strand(a.strand(), [&] { return answered->has_value(); }); }));
    EXPECT_EQ(on_strand(a.strand(), [&] { return **answered; }), c.answered_at_first_event);
  }
}

// ---- two loops

class TwoLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    (void)LogCapture::instance().take();
  }
  void TearDown() override { ::unsetenv(p2p::tcp::kAllowLoopbackEnv); }

  // Dials B from A and waits until each lists the other.
  void connect(LoopNode& a, LoopNode& b) {
    // A confirmed dial speaks for A's side only. B may list the connection later, so its view is
    // awaited separately; otherwise a test that next acts from B could find no peer.
    ASSERT_TRUE(runtime.block_on(a.network().dial_address_confirmed(b.tcp_address())));
    ASSERT_TRUE(wait_until([&] { return has(runtime.block_on(a.network().get_connected_peers()), b.peer()); }));
    ASSERT_TRUE(wait_until([&] { return has(runtime.block_on(b.network().get_connected_peers()), a.peer()); }));
  }
  static bool has(const std::vector<PeerId>& peers, const PeerId& p) {
    return std::find(peers.begin(), peers.end(), p) != peers.end();
  }

  runtime::Runtime runtime{4};
  std::vector<std::string> seen;
};

// B's handler: keeps the gossip it receives, notes every inbound request and
// answers replication queries as their serving part will; the rest get the loop's
// answers of a node with nothing to serve.
struct Received {
  // Guards both lists, which B's handler fills while the test thread searches them.
  std::mutex lock;
  std::vector<std::string> gossip;
  std::vector<std::string> requests;  // member names of the inbound requests

  bool has_gossip(const std::string& text) {
    std::lock_guard guard(lock);
    return std::find(gossip.begin(), gossip.end(), text) != gossip.end();
  }
  bool has_request(const std::string& member) {
    std::lock_guard guard(lock);
    return std::find(requests.begin(), requests.end(), member) != requests.end();
  }
};

// Unwraps in two steps: the any must hold this behaviour's own event, and that event must be a
// message carrying a request rather than a response. A mismatch at any step gives nullptr. The
// result points into `b`, so it must not be used after the event is gone.
template <class B>
typename B::InboundRequest* inbound_request(p2p::BehaviourEvent& b) {
  auto* e = std::any_cast<typename B::Event>(&b.event);
  auto* m = e ? std::get_if<typename B::Message>(e) : nullptr;
  return m ? std::get_if<typename B::InboundRequest>(&m->message) : nullptr;
}

// The behaviour's name decides which type the event is unpacked as. A name missing from this chain
// counts as no request, so a new request protocol has to be added here before Received can note
// it.
bool is_inbound_request(p2p::BehaviourEvent& b) {
  const std::string& n = b.behaviour;
  if (n == "media_v1") return inbound_request<node::MediaV1Behaviour>(b) != nullptr;
  if (n == "media_v2") return inbound_request<node::MediaV2Behaviour>(b) != nullptr;
  if (n == "history_sync") return inbound_request<node::HistorySyncBehaviour>(b) != nullptr;
  if (n == "thumbs_sync") return inbound_request<node::ThumbsSyncBehaviour>(b) != nullptr;
  if (n == "repl_query") return inbound_request<node::ReplQueryBehaviour>(b) != nullptr;
  if (n == "dir_sync") return inbound_request<node::DirSyncBehaviour>(b) != nullptr;
  if (n == "pin_request") return inbound_request<node::PinRequestBehaviour>(b) != nullptr;
  if (n == "lethe_query") return inbound_request<node::LetheQueryBehaviour>(b) != nullptr;
  return false;
}

// Notes a request before answering it, so once A has the answer the request is already in
// `requests`. The handler shares ownership of `received`, which therefore lives as long as the
// loop can still call it.
SwarmEventHandler answering_handler(std::shared_ptr<Received> received) {
  return [received](p2p::SwarmEvent event, LoopContext& loop) -> runtime::Task<void> {
    if (auto* b = std::get_if<p2p::BehaviourEvent>(&event)) {
      if (b->behaviour == "gossipsub") {
        if (auto* g = std::any_cast<p2p::gossipsub::Event>(&b->event)) {
          if (auto* m = std::get_if<p2p::gossipsub::Message>(g)) {
            std::lock_guard guard(received->lock);
            received->gossip.emplace_back(m->data.begin(), m->data.end());
          }
        }
      }
      if (is_inbound_request(*b)) {
        std::lock_guard guard(received->lock);
        received->requests.push_back(b->behaviour);
      }
      // Replication queries are answered right here, and the co_return keeps the same request from
      // being handled again by answer_unserved_request. The values sent are the ones the request
      // test compares with.
      if (auto* in = b->behaviour == "repl_query" ? inbound_request<node::ReplQueryBehaviour>(*b) : nullptr) {
        (void)loop.node.behaviour.repl_query->send_response(in->channel, wire::ReplQueryResponse{true, 3, 2, false});
        co_return;
      }
    }
    answer_unserved_request(event, loop);
  };
}

TEST_F(TwoLoops, DialListPublishAndReceive) {
  auto received = std::make_shared<Received>();
  LoopNode a(runtime);
  LoopNode b(runtime, {.event_handler = answering_handler(received)});
  connect(a, b);
  EXPECT_TRUE(has(runtime.block_on(a.network().get_user_peers()), b.peer()));
  const auto addrs = runtime.block_on(a.network().get_listen_addrs());
  EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(), [](const std::string& t) {
    return t.starts_with("/ip4/127.0.0.1/tcp/");
  }));

  const std::string topic = wire::group_topic("test-group");
  EXPECT_TRUE(runtime.block_on(a.network().subscribe_topic_confirmed(topic)));
  EXPECT_TRUE(runtime.block_on(b.network().subscribe_topic_confirmed(topic)));
  // Until B's subscription has reached A a publish finds nobody: publish anew.
  int sent = 0;
  ASSERT_TRUE(wait_until([&] {
    // The last byte runs from '0' to '9', so the thirteenth try sends `hi2`. Successive tries thus
    // differ in content and cannot be taken for repeats of one payload.
    a.network().publish_to_topic(topic, Bytes{'h', 'i', static_cast<std::uint8_t>('0' + sent % 10)});
    ++sent;
    std::lock_guard guard(received->lock);
    return !received->gossip.empty();
  }));
  EXPECT_TRUE(wait_for_log(seen, "[NET] Published to " + topic + ": "));
}

// A router's mapping (or AutoNAT's verdict) is no listener: only a question that
// asks for the external addresses gets them, after the listeners.
TEST_F(TwoLoops, ConfirmedExternalAddressesComeOnlyWhenAskedFor) {
  LoopNode a(runtime);
  // Listening begins some time after the node is built. Waiting for it lets both answers compared
  // below contain the listener.
  ASSERT_TRUE(wait_until([&] { return !runtime.block_on(a.network().get_listen_addrs()).empty(); }));
  const auto mapped = *p2p::Multiaddr::from_string("/ip4/203.0.113.77/tcp/41000");
  const auto observed = *p2p::Multiaddr::from_string("/ip4/198.51.100.4/udp/41001/quic-v1");
  for (const auto& addr : {mapped, observed}) {
    // This only queues the command. The questions that follow need no polling because commands are
    // handled in the order they were sent.
    ASSERT_TRUE(a.network().command_tx.try_send(state::NetworkCommand{state::NetworkCommand::AddExternalAddress{addr}}));
  }
  const auto listen = runtime.block_on(a.network().get_listen_addrs());
  const auto both = runtime.block_on(a.network().get_listen_and_external_addrs());
  EXPECT_EQ(std::count(listen.begin(), listen.end(), mapped.to_string()), 0);
  ASSERT_EQ(both.size(), listen.size() + 2);
  EXPECT_TRUE(std::equal(listen.begin(), listen.end(), both.begin()));
  // The listeners must come first and in unchanged order, but the order of the two external
  // addresses is left open, so those are compared as a set.
  EXPECT_EQ(std::set<std::string>(both.begin() + static_cast<std::ptrdiff_t>(listen.size()), both.end()),
            (std::set<std::string>{mapped.to_string(), observed.to_string()}));

  // A withdrawn mapping is gone from the answer.
  ASSERT_TRUE(a.network().command_tx.try_send(state::NetworkCommand{state::NetworkCommand::RemoveExternalAddress{mapped}}));
  const auto after = runtime.block_on(a.network().get_listen_and_external_addrs());
  EXPECT_EQ(std::count(after.begin(), after.end(), mapped.to_string()), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), observed.to_string()), 1);
}

TEST_F(TwoLoops, EveryRequestKindIsAnsweredByThePeersMembers) {
  auto received = std::make_shared<Received>();
  LoopNode a(runtime);
  LoopNode b(runtime, {.event_handler = answering_handler(received)});
  connect(a, b);
  state::NetworkHandle& net = a.network();

  // B has nothing to serve, and its refusal arrives as an error with a text of its own. Comparing
  // the text tells a refusal apart from a timeout or a lost connection.
  auto meta = runtime.block_on(net.request_media_v2_meta(b.peer(), kCid));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), kMediaNotFound);
  auto chunk = runtime.block_on(net.request_media_v2_chunk(b.peer(), kCid, 0, 10));
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), kMediaNotFound);

  auto page = runtime.block_on(net.lethe_list_by_shard(b.peer(), "ab", 8, 0, 1000));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->cids.empty());
  EXPECT_FALSE(page->more);
  // One byte comes back for each id asked about, here 0 twice because B holds neither.
  EXPECT_EQ(runtime.block_on(net.lethe_has_cids(b.peer(), {"a", "b"})), std::optional<Bytes>(Bytes{0, 0}));
  EXPECT_TRUE(runtime.block_on(net.lethe_probe(b.peer())));
  EXPECT_FALSE(runtime.block_on(net.lethe_notify(b.peer(), kCid, "image/png", 3)));

  // Gives one receiver for each peer asked, and the answer is awaited separately. The expected
  // values are those that answering_handler sends.
  auto answers = runtime.block_on(net.query_replication({b.peer()}, "group"));
  ASSERT_EQ(answers.size(), 1u);
  auto answer = runtime.block_on(answers[0].recv());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (wire::ReplQueryResponse{true, 3, 2, false}));

  // The results of these calls are not looked at here. That the requests went out is seen from B,
  // whose handler notes each one by name.
  runtime.block_on(net.request_media_from(b.peer(), {kCid}));
  runtime.block_on(net.request_directory(b.peer(), 0));
  runtime.block_on(net.request_sync_page(b.peer(), "group", 0));
  runtime.block_on(net.request_thumbs(b.peer(), "group", {"t1", "t2"}));
  // Pin requests go to the peers in this set. With B as its only entry, one item makes the `1 CIDs
  // x 1 nerves` expected in the log below.
  a.network().nerve_peer_ids->with([&](state::StringSet& s) { s.insert(b.peer().to_base58()); });
  runtime.block_on(net.pin_requests({state::PinItem{kCid, 1}}));
  // The same eight names that is_inbound_request recognises, so each request kind it can record is
  // covered.
  for (const char* member : {"media_v1", "media_v2", "lethe_query", "repl_query", "dir_sync", "history_sync",
                             "thumbs_sync", "pin_request"}) {
    EXPECT_TRUE(wait_until([&] { return received->has_request(member); })) << member;
  }
  // Every answer, and every request left unanswered, has cleared A's tables.
  EXPECT_TRUE(wait_until([&] { return on_strand(a.strand(), [&] { return a.loop().pending().size(); }) == 0; }));
  // The handle comes in as a parameter by value because a coroutine keeps its parameters in its
  // own frame, whereas captures would live in the lambda object. A reply that is closed without a
  // value counts as not pending.
  auto still_pending = [](state::NetworkHandle n) -> runtime::Task<bool> {
    auto [tx, rx] = runtime::oneshot<bool>();
    state::NetworkCommand command{state::NetworkCommand::IsMediaRequestPending{kCid, std::move(tx)}};
    (void)co_await n.command_tx.send(std::move(command));
    auto got = co_await rx.recv();
    co_return got && *got;
  };
  // kCid was requested through request_media_from above, so it must no longer be marked as pending
  // once the tables are empty.
  const bool pending_after = runtime.block_on(still_pending(net));
  EXPECT_FALSE(pending_after);
  EXPECT_TRUE(logged(seen, "[SMART-PIN] Sent 1 pin requests (1 CIDs x 1 nerves)"));
  EXPECT_TRUE(logged(seen, "[THUMB] Batch of 2 thumbnails requested to " + b.peer().to_base58()));
}

TEST_F(TwoLoops, ReconnectPeerRedialsAndCloseZombieConnectionDoesNot) {
  LoopNode a(runtime);
  LoopNode b(runtime);
  connect(a, b);
  // The swarm belongs to the loop, so its connections are read on the loop's strand. Their ids
  // tell a new connection from the old one although the peer is the same.
  auto connections = [&] { return on_strand(a.strand(), [&] { return a.node().swarm->connections_of(b.peer()); }); };
  const auto before = connections();
  ASSERT_FALSE(before.empty());
  runtime.block_on(a.network().reconnect_peer(b.peer()));
  EXPECT_TRUE(wait_for_log(seen, "[RECONNECT] Conexion zombie a " + short_peer_id(b.peer()) + " cerrada; re-dialando"));
  // The old connection closes and a new one comes.
  EXPECT_TRUE(wait_until([&] {
    // Between the close and the redial the list can be empty, which is not yet success. Only a
    // connection with none of the earlier ids proves the redial, since the old one lingering would
    // also leave the peer connected.
    const auto now = connections();
    return !now.empty() && std::none_of(now.begin(), now.end(), [&](p2p::ConnectionId id) {
      return std::find(before.begin(), before.end(), id) != before.end();
    });
  }));

  runtime.block_on(a.network().close_zombie_connection(b.peer()));
  EXPECT_TRUE(wait_for_log(seen, "[LETHE-CONN] conexión zombi a " + short_peer_id(b.peer())));
  EXPECT_TRUE(wait_until([&] { return !has(runtime.block_on(a.network().get_connected_peers()), b.peer()); }));
  // Closing a peer that is not connected does nothing at all.
  seen.clear();
  runtime.block_on(a.network().close_zombie_connection(b.peer()));
  // The answer to this question comes after the close command has been handled, so the check for a
  // missing log line is not made too early. Clearing `seen` beforehand was needed because the line
  // of the first close would have matched.
  EXPECT_TRUE(runtime.block_on(a.network().get_connected_peers()).empty());
  EXPECT_FALSE(logged(seen, "[LETHE-CONN]"));
}

TEST_F(TwoLoops, DhtRecordsAndProvidersGoThroughKademlia) {
  LoopNode a(runtime);
  LoopNode b(runtime);
  connect(a, b);
  // Each node knows the other in its routing table.
  runtime.block_on(a.network().kad_add_address(b.peer(), b.tcp_address().without_p2p()));
  // The /p2p part is taken off the address because the peer id is passed as an argument of its
  // own.
  runtime.block_on(b.network().kad_add_address(a.peer(), a.tcp_address().without_p2p()));

  wire::Group group;
  group.id = std::string(64, 'a');
  group.name = "Lista";
  const std::string key = "grp:" + group.id;
  runtime.block_on(a.network().dht_put_record(key, group.encode()));
  // A successful but empty value to start from, which the condition in the wait does not mistake
  // for a found record.
  Result<std::optional<wire::Group>> found = std::optional<wire::Group>{};
  ASSERT_TRUE(wait_until([&] {
    // Each try starts a new lookup, because one that ends before the record can be found is over
    // and would not pick it up later. A lookup that could not start, one that failed and one that
    // came back empty all lead to another try.
    auto lookup = runtime.block_on(b.network().dht_get_record(Bytes(key.begin(), key.end())));
    if (!lookup) return false;
    found = runtime.block_on(lookup->recv());
    return found && found->has_value();
  }));
  EXPECT_EQ((*found)->name, "Lista");

  runtime.block_on(a.network().provide_media(kCid));
  EXPECT_TRUE(wait_for_log(seen, "[DHT] StartProviding for CID " + kCid.substr(0, 16)));
  ASSERT_TRUE(wait_until([&] { return runtime.block_on(b.network().find_media_providers(kCid)).count(a.peer()) == 1; }));
  runtime.block_on(b.network().provide_group_membership(group.id));
  EXPECT_TRUE(wait_for_log(seen, "[DHT] StartProviding group membership for " + group.id.substr(0, 16)));
  // The roles are swapped compared with the media check: here B announces and A searches, so both
  // directions are covered.
  ASSERT_TRUE(wait_until([&] { return runtime.block_on(a.network().find_group_members(group.id)).count(b.peer()) == 1; }));
  // A record nobody stored: the lookup ends with nothing.
  auto missing = runtime.block_on(a.network().dht_get_record(Bytes{'n', 'o'}));
  ASSERT_TRUE(missing);
  auto none = runtime.block_on(missing->recv());
  // An error and an empty answer both count as nothing found.
  EXPECT_TRUE(!none || !none->has_value());
  EXPECT_TRUE(wait_until([&] { return on_strand(a.strand(), [&] { return a.loop().pending().size(); }) == 0; }));
}

TEST_F(TwoLoops, APeerThatKeepsFailingLeavesTheRoutingTableAtTheFourthFailure) {
  LoopNode a(runtime);
  // A port nobody listens on: every dial of the peer there fails at once.
  const PeerId ghost = PeerId::random();
  // The address names the ghost's id, so the failed dial is booked against that peer even though
  // no such node exists.
  const auto closed = *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/9/p2p/" + ghost.to_base58());
  for (int failure = 1; failure <= 4; ++failure) {
    (void)runtime.block_on(a.network().dial_address_confirmed(closed));
    // The count has to reach this step's number before the next dial starts, so each round of the
    // loop stands for exactly one recorded failure.
    ASSERT_TRUE(wait_until([&] {
      return on_strand(a.strand(), [&] {
        const PeerHealth* h = a.loop().peer_health().with([&](PeerHealthTable& t) -> const PeerHealth* {
          return t.find(ghost);
        });
        return h && h->consecutive_failures == static_cast<std::uint32_t>(failure);
      });
    })) << failure;
    // Calls take() directly so that only the lines since the previous round are counted: none for
    // failures 1 to 3 and one for the fourth. Gathering them in `seen` would mix the rounds.
    EXPECT_EQ(count_containing(LogCapture::instance().take(), "[HEALTH] Peer " + short_peer_id(ghost)), failure == 4 ? 1 : 0);
  }
}

TEST_F(TwoLoops, PreparedRepliesAreSentAndAPeerWhoseRepliesKeepFailingIsCutOff) {
  // B prepares the answer to a CHUNK request; once it has gone out, B sends five
  // more on the same, used, channel: five failed sends in a row.
  using Channel = node::MediaV2Behaviour::Channel;
  // Keeps the channel and the peer of the answered request for the later sends. Only B's handler
  // touches it, so it needs no lock.
  auto used = std::make_shared<std::optional<std::pair<Channel, PeerId>>>();
  SwarmEventHandler prepare = [used](p2p::SwarmEvent event, LoopContext& loop) -> runtime::Task<void> {
    using R = media::MediaV2Response;
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    auto* e = b && b->behaviour == "media_v2" ? std::any_cast<node::MediaV2Behaviour::Event>(&b->event) : nullptr;
    if (!e) {
      answer_unserved_request(event, loop);
      co_return;
    }
    if (auto* in = inbound_request<node::MediaV2Behaviour>(*b)) {
      const PeerId peer = std::get<node::MediaV2Behaviour::Message>(*e).peer;
      *used = std::make_pair(in->channel, peer);
      (void)loop.prepared_replies.send(
          PreparedReply{PreparedReply::MediaV2{kCid, R{R::Chunk{0, Bytes{'x', 'y', 'z'}}}, in->channel, peer, true}});
    } else if (std::holds_alternative<node::MediaV2Behaviour::ResponseSent>(*e) && *used) {
      // These replies wait for ResponseSent because, queued any earlier, their failures could
      // bring the connection down before the first answer had reached A. The number matches the
      // five consecutive failures named in the log line awaited below.
      for (int i = 0; i < 5; ++i) {
        (void)loop.prepared_replies.send(PreparedReply{
            PreparedReply::MediaV2{kCid, R{R::Chunk{0, Bytes{'x'}}}, (*used)->first, (*used)->second, true}});
      }
    }
  };
  LoopNode a(runtime);
  LoopNode b(runtime, {.event_handler = prepare});
  connect(a, b);
  auto chunk = runtime.block_on(a.network().request_media_v2_chunk(b.peer(), kCid, 0, 3));
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, (Bytes{'x', 'y', 'z'}));
  EXPECT_TRUE(wait_for_log(seen, "[MEDIA-V2] Circuit breaker: dropping connection to " + a.peer().to_base58() +
                                     " after 5 consecutive chunk-send failures"));
  EXPECT_TRUE(wait_until([&] { return !has(runtime.block_on(b.network().get_connected_peers()), a.peer()); }));
  // The CID is entered here for the answer that got through, although the later sends of it
  // failed.
  EXPECT_EQ(b.network().timed_entries_b->with([](auto& served) { return served.count(kCid); }), 1u);
}

TEST_F(TwoLoops, DuplicateConnectionsAreClosedOnTheTickOnceOlderThan8s) {
  // Declared before the nodes, so it outlives A's loop, which sleeps on it. Only A is given this
  // clock, so its ticks and connection ages move just when the test advances it.
  runtime::ManualClock clock;
  LoopNode a(runtime, {.clock = &clock});
  LoopNode b(runtime);
  connect(a, b);
  const p2p::Multiaddr address = b.tcp_address();
  // Dials through the swarm itself to get a second connection to a peer that is already connected.
  on_strand(a.strand(), [&] { (void)a.node().swarm->dial(p2p::DialOpts::address(address)); });
  // Counts the connections in the loop's own records, not in the swarm, and gives 0 when the peer
  // has no entry.
  auto records = [&] {
    return on_strand(a.strand(), [&] {
      const auto* c = a.loop().peers().peer_connections.find(b.peer());
      return c ? c->size() : 0;
    });
  };
  // Both connections have to be recorded before the clock moves, so that they start at the same
  // time and their ages stay equal.
  ASSERT_TRUE(wait_until([&] { return records() == 2; }));
  // Ticks at 3 s and 6 s find both younger than 8 s.
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
  // A single step of 7 s makes both ticks due with the connections still too young. The step of 2
  // s further down brings them to 9 s, which is past the limit.
  clock.advance(7s);
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
  EXPECT_EQ(records(), 2u);
  EXPECT_FALSE(logged(seen, "[DEDUP]"));
  // The tick at 9 s closes one.
  clock.advance(2s);
  EXPECT_TRUE(wait_for_log(seen, "[DEDUP] Closed 1 duplicate connection(s) to " + short_peer_id(b.peer())));
  // Exactly one record has to remain, since closing duplicates must not disconnect the peer.
  EXPECT_TRUE(wait_until([&] { return records() == 1; }));
}

}  // namespace
}  // namespace quorbelle::network
