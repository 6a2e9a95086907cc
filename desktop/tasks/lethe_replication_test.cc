// The replication loop and the presence cycle: what a pass asks of the network
// (counted on a stand-in loop), and the census, the confirmations and the page's
// events between real nodes on 127.0.0.1.
#include "desktop/tasks/lethe_replication.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lethe/registry.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "core/wire/chat_message.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/tasks/testing/stand_in_loop.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::LogCapture;
using state::PeerId;
using state::testing::RecordingAppHandle;
using testing::eventually;
using testing::StandInLoop;
using C = state::NetworkCommand;

std::string cid_of(std::uint64_t i) { return fmt::format("{:064x}", i); }
// Content ids that differ in their first 16 characters, which the stagger reads.
std::string spread_cid(std::uint64_t i) { return fmt::format("{:016x}{:048x}", i * 0x9e3779b97f4a7c15ull, i); }

std::uint64_t now_secs() { return static_cast<std::uint64_t>(runtime::unix_seconds()); }

// Width 0: covers every content id.
wire::LethePeer storage_peer(const PeerId& peer, std::vector<std::string> addrs = {}) {
  return wire::LethePeer{.peer_id = peer, .capacity_gb = 10, .multiaddrs = std::move(addrs), .last_seen = now_secs()};
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

void add_own_message(store::Store& store, const PeerId& own, const std::string& cid, std::uint64_t size) {
  wire::ChatMessage m;
  m.id = "m-" + cid;
  m.group_id = std::string(64, 'a');
  m.sender_peer_id = own.to_bytes();
  m.timestamp = 1;
  m.media_cid = cid;
  m.media_type = "image/jpeg";
  m.media_size = size;
  ASSERT_TRUE(store.messages().insert_message(m));
}

void write_media(const std::filesystem::path& data_dir, const std::string& cid, std::size_t bytes) {
  std::filesystem::create_directories(data_dir / "media");
  std::ofstream(data_dir / "media" / cid, std::ios::binary) << std::string(bytes, 'x');
}

// A replication loop of a node whose network is a stand-in: the test sees every
// HasCids and Notify and answers them as `flags_for` and `accept` say.
class StandInReplication : public ::testing::Test {
 protected:
  StandInReplication()
      : loop([this](C& cmd) { answer(cmd); }) {
    auto opened = store::Store::open(dir.path() / "db");
    EXPECT_TRUE(opened);
    store = std::move(*opened);
    (void)LogCapture::instance().take();
  }

  void make(std::shared_ptr<std::atomic<std::uint64_t>> pause = nullptr) {
    ReplicationInputs in{.app = app, .network = *loop.handle, .clock = &loop.clock, .registry = registry,
                         .store = store, .data_dir = dir.path(), .own = own,
                         .ingest_pause_until_ms = std::move(pause)};
    repl = std::make_unique<LetheReplication>(std::move(in));
    loop.rt.block_on(repl->start());
  }
  void add_peer(const PeerId& peer) {
    auto guard = registry->try_lock();
    ASSERT_TRUE(guard);
    (**guard).insert_or_assign(peer, storage_peer(peer));
  }
  // A watched piece whose file the presence cycle found whole.
  void watch(const std::string& cid, bool is_own, std::uint64_t size = 1000) {
    loop.handle->watch_piece({cid, "image/jpeg", size, is_own});
    std::lock_guard guard(loop.handle->present_pieces->lock);
    loop.handle->present_pieces->at[cid] = media::PresenceEntry{loop.clock.now(), size};
  }
  void pass() { loop.rt.block_on(repl->pass()); }

  void answer(C& cmd) {
    if (auto* has = std::get_if<C::HasCids>(&cmd.kind)) {
      asked.push_back(has->cids);
      asked_peers.push_back(has->peer);
      if (flags_for) {
        if (auto flags = flags_for(has->peer, has->cids)) (void)has->reply.send(std::move(*flags));
      }
      return;  // otherwise the reply is dropped: no answer
    }
    if (auto* n = std::get_if<C::Notify>(&cmd.kind)) {
      notified.emplace_back(n->peer, n->cid);
      (void)n->reply.send(accept);
      return;
    }
    if (auto* q = std::get_if<C::AttestationQuery>(&cmd.kind)) attest_asked.emplace_back(q->peer, q->cids);
  }
  template <class F>
  auto locked(F fn) {
    return loop.with_lock(fn);
  }
  std::size_t census_size(const std::string& cid) {
    return loop.handle->replica_census->with([&](auto& c) { return c.contains(cid) ? c.at(cid).size() : 0; });
  }

  StandInLoop loop;
  quorbelle::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  PeerId own = PeerId::random();
  std::unique_ptr<LetheReplication> repl;

  // Guarded by the stand-in's lock.
  std::function<std::optional<Bytes>(const PeerId&, const std::vector<std::string>&)> flags_for;
  bool accept = true;
  std::vector<std::vector<std::string>> asked;
  std::vector<PeerId> asked_peers;
  std::vector<std::pair<PeerId, std::string>> notified;
  std::vector<std::pair<PeerId, std::vector<std::string>>> attest_asked;
};

// With 3,000 pieces a pass looks at half of them (the other half at the next
// pass), plus every own piece on no peer at all, and asks in chunks of 500.
TEST_F(StandInReplication, AWindowOf1500PiecesAndCandidateChunksOf500) {
  make();
  const PeerId peer = PeerId::random();
  add_peer(peer);
  for (std::uint64_t i = 0; i < 3000; ++i) watch(cid_of(i), i >= 2000 && i < 2005);
  auto asked_in_pass = [&] {
    pass();
    return locked([&] {
      std::set<std::string> all;
      for (const auto& chunk : asked) {
        EXPECT_LE(chunk.size(), kReplicationChunk);
        all.insert(chunk.begin(), chunk.end());
      }
      asked.clear();
      return all;
    });
  };
  std::set<std::string> first_window, second_window;
  for (std::uint64_t i = 0; i < 1500; ++i) first_window.insert(cid_of(i));
  for (std::uint64_t i = 1500; i < 3000; ++i) second_window.insert(cid_of(i));
  std::set<std::string> first_expected = first_window;
  for (std::uint64_t i = 2000; i < 2005; ++i) first_expected.insert(cid_of(i));

  EXPECT_EQ(asked_in_pass(), first_expected);
  EXPECT_EQ(asked_in_pass(), second_window);
  EXPECT_EQ(asked_in_pass(), first_expected);
}

// A held piece is byte 1, a missing one byte 0; an answer with any other byte is
// no answer at all, in the candidate query and in the verification.
TEST_F(StandInReplication, OnlyOneAndZeroAreAnswersInBothSteps) {
  const std::string cid = cid_of(7);
  add_own_message(*store, own, cid, 1000);
  write_media(dir.path(), cid, 1000);
  make();  // the store's own piece is watched from the start
  ASSERT_EQ(loop.handle->watched_pieces->get().size(), 1u);
  {
    std::lock_guard guard(loop.handle->present_pieces->lock);
    loop.handle->present_pieces->at[cid] = media::PresenceEntry{loop.clock.now(), 1000};
  }
  const PeerId peer = PeerId::random();
  add_peer(peer);
  std::uint8_t byte = 2;
  locked([&] {
    flags_for = [&](const PeerId&, const std::vector<std::string>& cids) { return Bytes(cids.size(), byte); };
    accept = false;
  });

  pass();  // a 2 to the candidate query: neither held nor missing
  EXPECT_EQ(census_size(cid), 0u);
  EXPECT_TRUE(locked([&] { return notified.empty(); }));
  EXPECT_TRUE(app->events().empty());

  locked([&] { byte = 1; });
  loop.clock.advance(1s);
  pass();
  EXPECT_EQ(census_size(cid), 1u);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].name, "backup-updated");
  EXPECT_EQ(app->events()[0].payload, "{\"changes\":1}");
  ASSERT_TRUE(eventually([&] {
    auto rows = store->lethe().list_confirmed_cids_since(now_secs(), kConfirmationRetentionSecs);
    return rows && rows->size() == 1;
  }));

  // Due for verification 7,200 s after it was last due; a 2 there keeps the pair.
  locked([&] { byte = 2; });
  loop.clock.advance(7200s);
  pass();
  EXPECT_EQ(census_size(cid), 1u);
  EXPECT_EQ(app->events().size(), 1u);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "PERDIDO"), 0u);

  // The next due verification with a 0 loses it, on disk too.
  locked([&] { byte = 0; });
  loop.clock.advance(7200s);
  pass();
  EXPECT_EQ(census_size(cid), 0u);
  ASSERT_EQ(app->events().size(), 2u);
  EXPECT_EQ(app->events()[1].payload, "{\"changes\":1}");
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, fmt::format("[LETHE-REPL] {} PERDIDO en Vezuz {}", cid.substr(0, 16),
                                                peer.to_base58())),
            1u);
  ASSERT_TRUE(eventually([&] {
    auto rows = store->lethe().list_confirmed_cids_since(now_secs(), kConfirmationRetentionSecs);
    return rows && rows->empty();
  }));
}

// While the user fetches media a pass schedules at most 4 pieces that are not own
// and 8 own ones, and every one of them is skipped without a Notify.
TEST_F(StandInReplication, PausedPassesScheduleFourAndEightAndSendNothing) {
  // An identity for which none of the pieces below is free of its stagger, so
  // each pass's count is exact.
  auto staggered = [&] {
    for (std::uint64_t i = 0; i < 20; ++i) {
      if (push_stagger(replication_seed(own), cid_of(200 + i)) == 0s) return false;
    }
    return true;
  };
  while (!staggered()) own = PeerId::random();
  auto pause = std::make_shared<std::atomic<std::uint64_t>>(static_cast<std::uint64_t>(runtime::unix_millis()) +
                                                            3'600'000);
  make(pause);
  const PeerId peer = PeerId::random();
  const PeerId elsewhere = PeerId::random();  // a holder outside the registry
  add_peer(peer);
  for (std::uint64_t i = 0; i < 20; ++i) {
    watch(cid_of(100 + i), true);
    census_insert(*loop.handle, elsewhere, cid_of(100 + i));  // one replica: no urgent-only pass
    watch(cid_of(200 + i), false);
  }
  locked([&] {
    flags_for = [](const PeerId&, const std::vector<std::string>& cids) { return Bytes(cids.size(), 0); };
  });

  pass();  // 8 own; the others start their stagger
  EXPECT_EQ(repl->window().pushes, 8u);
  EXPECT_EQ(repl->window().grace, 20u);
  loop.clock.advance(180s);  // every stagger has run out
  pass();  // 8 own and 4 others; the minute's line covers both passes
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[LETHE-FASE0] 180s/2p | EMPUJE 20 (7/min) \u00b7 CONFIRMADAS 0 (0/min) | retenidas/pasada: "
                             "gracia 10 cap 20 sat 0 | PROPIO bajo obj 20/20 | backlog<obj 40 (en 0 nodos 20) | fantasmas 0"),
            1u);
  EXPECT_TRUE(locked([&] { return notified.empty(); }));

  pause->store(0);
  loop.clock.advance(5s);
  pass();
  EXPECT_EQ(locked([&] { return notified.size(); }), 40u);  // within 128 own and 24 others
}

// A piece that is not own waits its stagger, the same every time for this node
// and piece; an own piece is pushed in the pass its candidate said no, and while
// an own piece is on no peer at all only such pieces are pushed.
TEST_F(StandInReplication, StaggerHoldsPiecesThatAreNotOwn) {
  EXPECT_EQ(push_stagger(0, std::string(64, 'f')), 179s);
  EXPECT_EQ(push_stagger(0, "not hex at all"), 0s);
  EXPECT_EQ(push_stagger(0xffffffffffffffffull, std::string(64, 'f')), 0s);
  std::set<std::int64_t> seen;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    const auto s = push_stagger(0x0123456789abcdefull, spread_cid(i));
    EXPECT_GE(s.count(), 0);
    EXPECT_LT(s.count(), 180);
    EXPECT_EQ(s, push_stagger(0x0123456789abcdefull, spread_cid(i)));
    seen.insert(s.count());
  }
  EXPECT_GT(seen.size(), 150u);  // spread over the range

  make();
  const PeerId peer = PeerId::random();
  add_peer(peer);
  // A piece whose stagger is at least 2 s, so both sides of it can be seen.
  std::string other;
  for (std::uint64_t i = 1; other.empty(); ++i) {
    if (push_stagger(replication_seed(own), spread_cid(i)) >= 2s) other = spread_cid(i);
  }
  const auto wait = push_stagger(replication_seed(own), other);
  const std::string mine = cid_of(0xabc);
  watch(other, false);
  watch(mine, true);
  locked([&] {
    flags_for = [](const PeerId&, const std::vector<std::string>& cids) { return Bytes(cids.size(), 0); };
  });
  auto pushes_of = [&](const std::string& cid) {
    return locked([&] {
      return std::count(notified.begin(), notified.end(), std::make_pair(peer, cid));
    });
  };
  pass();  // an own piece on no peer takes the whole pass
  EXPECT_EQ(pushes_of(mine), 1);
  EXPECT_EQ(pushes_of(other), 0);
  EXPECT_EQ(repl->window().grace, 0u);
  census_insert(*loop.handle, PeerId::random(), mine);
  pass();  // now the other piece's stagger starts
  EXPECT_EQ(repl->window().grace, 1u);
  loop.clock.advance(wait - 1s);
  pass();
  EXPECT_EQ(pushes_of(other), 0);
  EXPECT_EQ(pushes_of(mine), 1);  // acknowledged and not yet confirmed: not pushed twice
  loop.clock.advance(1s);
  pass();
  EXPECT_EQ(pushes_of(other), 1);
}

TEST(ReplicationStats, TheLineOfA61SecondWindow) {
  ReplicationStats s;
  s.secs = 61;
  s.passes = 12;
  s.pushes = 30;
  s.confirmed = 6;
  s.grace = 25;
  s.capped = 13;
  s.saturated = 11;
  s.own_below_target = 2;
  s.own = 5;
  s.backlog = 4;
  s.on_no_peer = 1;
  s.ghosts = 3;
  EXPECT_EQ(replication_stats_line(s),
            "[LETHE-FASE0] 61s/12p | EMPUJE 30 (30/min) \u00b7 CONFIRMADAS 6 (6/min) | retenidas/pasada: gracia 2 cap 1 "
            "sat 0 | PROPIO bajo obj 2/5 | backlog<obj 4 (en 0 nodos 1) | fantasmas 3 (fuera del respaldo)");
  EXPECT_EQ(replication_stats_line({}).substr(0, 21), "[LETHE-FASE0] 1s/1p |");
}

// The loop catches missed ticks up: 20 s of time at once are 4 more passes.
TEST_F(StandInReplication, TheLoopCatchesMissedTicksUp) {
  const PeerId peer = PeerId::random();
  add_peer(peer);
  watch(cid_of(1), false);
  ReplicationInputs in{.app = app, .network = *loop.handle, .clock = &loop.clock, .registry = registry,
                       .store = store, .data_dir = dir.path(), .own = own};
  runtime::spawn(loop.rt.executor(), run_lethe_replication(std::move(in)));
  auto queries = [&] { return locked([&] { return asked.size(); }); };
  ASSERT_TRUE(eventually([&] { return queries() == 1 && loop.clock.sleepers() == 1; }));
  loop.clock.advance(20s);
  ASSERT_TRUE(eventually([&] { return queries() == 5 && loop.clock.sleepers() == 1; }));
  loop.clock.advance(4s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queries(), 5u);
}

// Seeding takes the confirmations of the last 7 days for watched pieces, once;
// a storage peer that (re)appears in the registry brings its own back.
TEST_F(StandInReplication, SeedingAndHydrationFromTheConfirmations) {
  const std::string cid = cid_of(42);
  const PeerId fresh = PeerId::random(), stale = PeerId::random(), later = PeerId::random();
  add_own_message(*store, own, cid, 1000);
  write_media(dir.path(), cid, 1000);
  const auto now = static_cast<std::int64_t>(now_secs());
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation(fresh.to_base58(), cid, now - 6 * 86400));
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation(stale.to_base58(), cid, now - 8 * 86400));
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation("not a peer id", cid, now));
  make();
  EXPECT_EQ(loop.handle->replica_census->get(),
            (std::unordered_map<std::string, state::PeerSet>{{cid, {fresh}}}));
  auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-REPL] Vigilando 1 piezas PROPIAS para respaldo a Vezuz"), 1u);
  EXPECT_EQ(count_containing(lines, "[LETHE-REPL] Censo sembrado de disco al arrancar: 1 confirmaciones"), 1u);

  // Confirmed by `later` meanwhile (another run's row); `later` joins the registry.
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation(later.to_base58(), cid, now));
  add_peer(fresh);
  add_peer(later);
  pass();  // no presence entry yet: nothing is asked, but the census is hydrated
  EXPECT_EQ(census_size(cid), 2u);
  lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-REPL] Censo hidratado de disco: 1 confirmaciones (peers (re)entrantes)"),
            1u);
  EXPECT_TRUE(locked([&] { return asked.empty(); }));
  // Reloading adds and logs nothing.
  EXPECT_EQ(loop.rt.block_on(load_own_pieces(ReplicationInputs{.network = *loop.handle, .store = store,
                                                                .data_dir = dir.path(), .own = own})),
            0u);
}

// The presence cycle on 2,000 own pieces: 800, 800 and 400 look-ups, then none
// while every entry is fresh; sizes are the files' lengths.
TEST(PresenceCycle, LooksUpAtMost800PiecesACycle) {
  StandInLoop loop([](C&) {});
  quorbelle::testing::TempDir dir;
  auto opened = store::Store::open(dir.path() / "db");
  ASSERT_TRUE(opened);
  std::shared_ptr<store::Store> store = std::move(*opened);
  const PeerId own = PeerId::random();
  std::vector<wire::ChatMessage> messages;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    wire::ChatMessage m;
    m.id = fmt::format("m{}", i);
    m.group_id = std::string(64, 'a');
    m.sender_peer_id = own.to_bytes();
    m.timestamp = 1;
    m.media_cid = cid_of(i + 1);
    m.media_size = 3;
    messages.push_back(std::move(m));
    write_media(dir.path(), cid_of(i + 1), 3 + (i == 5));
  }
  ASSERT_TRUE(store->messages().insert_messages(messages));
  (void)LogCapture::instance().take();
  runtime::spawn(loop.rt.executor(), run_presence_cycle({.store = store, .data_dir = dir.path(), .own = own,
                                                          .network = *loop.handle, .clock = &loop.clock}));
  ASSERT_TRUE(eventually([&] { return loop.clock.sleepers() == 1; }));
  std::vector<std::string> lines;
  auto wait_line = [&](const std::string& text) {
    return eventually([&] {
      auto more = LogCapture::instance().take();
      lines.insert(lines.end(), more.begin(), more.end());
      return count_containing(lines, text) == 1;
    });
  };
  loop.clock.advance(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[PRESENCIA]"), 0u);
  loop.clock.advance(1s);
  EXPECT_TRUE(wait_line("[PRESENCIA] ciclo: 800 verificadas, 800 presentes ("));
  ASSERT_TRUE(eventually([&] { return loop.clock.sleepers() == 1; }));
  loop.clock.advance(45s);
  EXPECT_TRUE(wait_line("[PRESENCIA] ciclo: 800 verificadas, 1600 presentes ("));
  ASSERT_TRUE(eventually([&] { return loop.clock.sleepers() == 1; }));
  loop.clock.advance(45s);
  EXPECT_TRUE(wait_line("[PRESENCIA] ciclo: 400 verificadas, 2000 presentes ("));
  ASSERT_TRUE(eventually([&] { return loop.clock.sleepers() == 1; }));
  loop.clock.advance(45s);  // every entry is fresh: nothing looked up, nothing logged
  ASSERT_TRUE(eventually([&] { return loop.clock.sleepers() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[PRESENCIA]"), 0u);
  const auto sizes = loop.handle->present_pieces->sizes();
  ASSERT_EQ(sizes.size(), 2000u);
  EXPECT_EQ(sizes.at(cid_of(6)), 4u);
  EXPECT_EQ(sizes.at(cid_of(7)), 3u);
}

// ---- Real nodes: one user node and three storage peers on 127.0.0.1.

class ReplicationNodes : public ::testing::Test {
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

  runtime::Runtime runtime{4};
  runtime::ManualClock clock;
};

// A photo of the user node is confirmed by its three holders; one of them loses
// it, which the verification 7,200 s later finds, and it is pushed there again.
// Restarted, the node seeds its census from the confirmations on disk.
TEST_F(ReplicationNodes, ALostReplicaLeavesTheCensusAtItsVerificationAndIsPushedAgain) {
  using events::testing::EventNode;
  EventNode user(runtime);
  std::vector<std::unique_ptr<EventNode>> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(std::make_unique<EventNode>(runtime));
  const std::string cid = cid_of(0xfeed);
  add_own_message(user.store(), user.peer(), cid, 5000);
  write_media(user.data_dir(), cid, 5000);
  auto registry = std::make_shared<Registry>();
  for (auto& h : holders) {
    ASSERT_TRUE(h->store().lethe().save_lethe_fragment(cid, "image/jpeg", 5000, "", 0));
    ASSERT_TRUE(events::testing::connect(runtime, user, *h));
    auto guard = registry->try_lock();
    (**guard).insert_or_assign(h->peer(), storage_peer(h->peer()));
  }
  const std::shared_ptr<store::Store> user_store = user.loop_node().store();
  auto app = std::make_shared<RecordingAppHandle>();
  auto make = [&] {
    ReplicationInputs in{.app = app, .network = user.network(), .clock = &clock, .registry = registry,
                         .store = user_store, .data_dir = user.data_dir(), .own = user.peer()};
    return std::make_unique<LetheReplication>(std::move(in));
  };
  auto repl = make();
  runtime.block_on(repl->start());
  ASSERT_TRUE(runtime.block_on(
      run_presence_check({.store = user_store, .data_dir = user.data_dir(), .own = user.peer(),
                          .network = user.network(), .clock = &clock})));
  runtime.block_on(repl->pass());
  auto holders_of = [&] {
    return user.network().replica_census->with([&](auto& c) { return c.contains(cid) ? c.at(cid) : state::PeerSet{}; });
  };
  EXPECT_EQ(holders_of(), (state::PeerSet{holders[0]->peer(), holders[1]->peer(), holders[2]->peer()}));
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].payload, "{\"changes\":3}");
  auto rows = [&] {
    auto r = user.store().lethe().expire_lethe_confirmations(now_secs(), kConfirmationRetentionSecs);
    std::set<std::string> peers;
    if (r) {
      for (const auto& row : *r) peers.insert(row.peer_id);
    }
    return peers;
  };
  ASSERT_TRUE(eventually([&] { return rows().size() == 3; }));

  // The second holder loses the piece; nothing is asked before it is due.
  ASSERT_TRUE(holders[1]->store().lethe().delete_lethe_fragment(std::vector<std::string>{cid}));
  clock.advance(7199s);
  runtime.block_on(repl->pass());
  EXPECT_EQ(holders_of().size(), 3u);
  clock.advance(1s);
  runtime.block_on(repl->pass());
  EXPECT_EQ(holders_of(), (state::PeerSet{holders[0]->peer(), holders[2]->peer()}));
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             fmt::format("[LETHE-REPL] {} PERDIDO en Vezuz {} \u2014", cid.substr(0, 16),
                                         holders[1]->peer().to_base58())),
            1u);
  ASSERT_EQ(app->events().size(), 2u);
  EXPECT_EQ(app->events()[1].payload, "{\"changes\":3}");  // two refreshed, one lost
  ASSERT_TRUE(eventually([&] { return rows() == std::set<std::string>{holders[0]->peer().to_base58(),
                                                                      holders[2]->peer().to_base58()}; }));

  // The next pass asks the second holder again and pushes the piece to it.
  const auto pushes_before = repl->window().pushes;
  clock.advance(5s);
  runtime.block_on(repl->pass());
  EXPECT_EQ(repl->window().pushes, pushes_before + 1);
  EXPECT_TRUE(user.network().backup_pushes_in_flight->with([&](auto& m) { return m.contains(cid); }));

  // A restart starts from the two confirmations on disk.
  user.network().replica_census->with([](auto& c) { c.clear(); });
  repl = make();
  runtime.block_on(repl->start());
  EXPECT_EQ(holders_of(), (state::PeerSet{holders[0]->peer(), holders[2]->peer()}));
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
