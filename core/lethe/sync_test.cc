// The sync pass and the bootstrap scan: queries in groups, answers checked, the
// loops' delays on the manual clock, the scan's enqueuing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lethe/bootstrap.h"
#include "core/lethe/lethe_testing.h"
#include "core/lethe/sync.h"
#include "core/store/sqlite.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"

namespace quorbelle::lethe {
namespace {

using crypto::PeerId;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using runtime::Task;

// Gives 64 characters: the head, then n as 63 zero-padded hex digits. The head is thus the first
// hex digit, which decides the 4-bit prefix: cid_of('a', 1) falls under "a".
std::string cid_of(char head, int n) { return fmt::format("{}{:063x}", head, n); }
std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Replaces the network with members the tests set directly. The fake provider and querier read
// `sources`, `answers` and `query_delay` when called, so a test can change them between passes
// without building a new context.
class SyncTest : public testing::LetheTest {
 protected:
  std::vector<SyncSource> sources;
  int provider_calls = 0;
  std::map<PeerId, std::vector<std::string>> answers;  // by peer; missing: an error
  std::chrono::seconds query_delay{0};
  std::vector<std::pair<PeerId, std::string>> asked;
  // Queries started but not yet answered, and the highest value that count reached.
  int running = 0, most_running = 0;

  SyncContext context(runtime::Sender<IngestItem> scan) {
    SyncContext ctx;
    ctx.store = store;
    ctx.config = config();
    ctx.sources = [this]() -> Task<std::vector<SyncSource>> {
      ++provider_calls;
      co_return sources;
    };
    // The captured `this` lives in the closure, not in the coroutine frame, so the std::function
    // must outlive the query; run_job keeps its own copy for that long. The call is recorded
    // before the sleep, which lets a test see queries that are still waiting.
    ctx.querier = [this](PeerId peer, std::string prefix, std::uint8_t) -> Task<Result<std::vector<std::string>>> {
      asked.emplace_back(peer, prefix);
      most_running = std::max(most_running, ++running);
      if (query_delay.count() > 0) (void)co_await clock.sleep(query_delay);
      --running;
      auto it = answers.find(peer);
      if (it == answers.end()) co_return Error(ErrorCode::kUnavailable, "Network task dropped");
      co_return it->second;
    };
    ctx.scan = std::move(scan);
    ctx.clock = &clock;
    ctx.executor = loop.executor();
    return ctx;
  }
  // Stops at the first moment the channel is empty, so call it after the sending pass has
  // finished.
  static std::vector<IngestItem> drain(runtime::Receiver<IngestItem>& rx) {
    std::vector<IngestItem> out;
    for (auto item = rx.try_recv(); item; item = rx.try_recv()) out.push_back(std::move(*item));
    return out;
  }
};

// Peer a is listed twice and stays twice; the empty slot and our own id drop out. From the
// registry, b is already there as a nerve, which leaves c as the one addition.
TEST_F(SyncTest, SourcesNervesFirstOnceEachRegistryPeerNeverOurselves) {
  const PeerId own = PeerId::random(), a = PeerId::random(), b = PeerId::random(), c = PeerId::random();
  const std::vector<std::optional<PeerId>> nerves{a, std::nullopt, own, a, b};
  const std::vector<wire::LethePeer> registry{wire::LethePeer{b}, wire::LethePeer{own}, wire::LethePeer{c}};
  EXPECT_EQ(build_sync_sources(nerves, registry, own),
            (std::vector<SyncSource>{{a, "nerve"}, {a, "nerve"}, {b, "nerve"}, {c, "lethe"}}));
}

// Two prefixes times three sources make six jobs: p1, p2, p3 under "a" and p1 under "b" form the
// first group, p2 and p3 under "b" the second.
TEST_F(SyncTest, TwoPrefixesThreeSourcesInGroupsOfFourThenTwoFirstHintWins) {
  const PeerId p1 = PeerId::random(), p2 = PeerId::random(), p3 = PeerId::random();
  sources = {{p1, "nerve"}, {p2, "lethe"}, {p3, "lethe"}};
  settings.shard_bits = 4;
  settings.shard_prefixes = {"a", "b"};
  const std::string shared = cid_of('a', 1), held = cid_of('b', 2);
  // Already in the store, so p2's report of it under "b" is counted as seen but not enqueued.
  ASSERT_TRUE(store->lethe().save_lethe_fragment(held, "x", 1, "b", 4));
  // The first three entries fail the CID check. c4 is well formed but lies under neither prefix,
  // so it is reported and then skipped.
  answers[p1] = {"", upper(cid_of('a', 3)), "../x", cid_of('c', 4), shared};
  answers[p2] = {shared, held, cid_of('b', 5)};
  // p3 fails every query.
  auto channel = runtime::channel<IngestItem>(64);  // (clang 14 captures no structured binding)
  auto& tx = channel.first;
  auto& rx = channel.second;
  // Each query sleeps on the manual clock, so a group stays open until the test advances it.
  query_delay = std::chrono::seconds(5);
  LogCapture::instance().take();
  SyncOutcome outcome{};
  loop.run([&]() -> Task<void> {
    bool done = false;
    // The lambda captures nothing and takes parameters instead: its closure is a temporary, while
    // parameters live in the coroutine frame. The two references stay valid because the outer
    // coroutine waits for `done`.
    loop.spawn([](SyncContext ctx, SyncOutcome& out, bool& d) -> Task<void> {
      out = co_await run_lethe_sync_pass(ctx);
      d = true;
    }(context(tx), outcome, done));
    co_await until([&] { return asked.size() == 4; });
    // Gives a fifth query the chance to start; the check below would then see more than four.
    co_await settle();
    EXPECT_EQ(asked.size(), 4u);
    // Ends the first group's sleeps. The second group's two queries may start only after all four
    // replies are handled.
    clock.advance(std::chrono::seconds(5));
    co_await until([&] { return asked.size() == 6; });
    clock.advance(std::chrono::seconds(5));
    co_await until([&] { return done; });
  }());
  EXPECT_EQ(outcome, SyncOutcome::kCompleted);
  EXPECT_EQ(most_running, 4);
  EXPECT_EQ(asked, (std::vector<std::pair<PeerId, std::string>>{
                       {p1, "a"}, {p2, "a"}, {p3, "a"}, {p1, "b"}, {p2, "b"}, {p3, "b"}}));
  auto items = drain(rx);
  std::vector<std::pair<std::string, PeerId>> got;
  for (const auto& i : items) got.emplace_back(i.cid, *i.peer_hint);
  // Under "a": p1's shared id; under "b": p2's b5. The foreign, malformed
  // (upper case included), empty and held ids are not sent.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, PeerId>>{{shared, p1}, {cid_of('b', 5), p2}}));
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC] starting pass with 3 source peer(s)"), 1);
  // p3 has no entry in `answers` and is asked once per prefix, hence two failures.
  EXPECT_EQ(count_containing(lines, "query failed: Network task dropped"), 2);
  // Seen: the shared id under "a", the held id and b5 under "b". Reported: the
  // well-formed ids only, c4 and the shared id twice each (p1 answers both
  // prefixes), p2's three twice.
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC] pass complete: 2 enqueued, 3 unique CIDs seen, 10 total reported, "
                                    "2 errors"),
            1);
}

// Runs the three early outcomes directly, then the loop on the manual clock. provider_calls serves
// as the pass counter, since every enabled pass asks for its sources once.
TEST_F(SyncTest, OutcomesAndTheLoopsDelays) {
  auto channel = runtime::channel<IngestItem>(8);  // (clang 14 captures no structured binding)
  auto& tx = channel.first;
  LogCapture::instance().take();
  loop.run([&]() -> Task<void> {
    const SyncContext ctx = context(tx);
    settings.enabled = false;
    SyncOutcome outcome = co_await run_lethe_sync_pass(ctx);
    EXPECT_EQ(outcome, SyncOutcome::kDisabled);
    // The enabled check comes before the source list is requested.
    EXPECT_EQ(provider_calls, 0);
    settings.enabled = true;
    outcome = co_await run_lethe_sync_pass(ctx);
    EXPECT_EQ(outcome, SyncOutcome::kNoSources);
    sources = {{PeerId::random(), "lethe"}};
    settings.shard_bits = 4;
    // The prefix check follows the source request, so this pass brings provider_calls to 2, the
    // value the loop part starts from.
    outcome = co_await run_lethe_sync_pass(ctx);
    EXPECT_EQ(outcome, SyncOutcome::kNoPrefixes);
    EXPECT_TRUE(asked.empty());

    // The loop: 120 s, a pass without sources, 60 s, a pass with one, 1800 s.
    sources.clear();
    settings.shard_bits = 0;
    loop.spawn(lethe_sync_loop(context(tx)));
    // The loop must be asleep before the clock moves; a sleep begun after the advance would end
    // later than the test expects.
    co_await until([&] { return clock.sleepers() == 1; });
    // Stopping one second short and then adding it pins the delay to exactly 120 s. The 1800 s
    // period is tested the same way below.
    clock.advance(std::chrono::seconds(119));
    co_await settle();
    EXPECT_EQ(provider_calls, 2);
    clock.advance(std::chrono::seconds(1));
    co_await until([&] { return provider_calls == 3 && clock.sleepers() == 1; });
    sources = {{PeerId::random(), "lethe"}};
    clock.advance(std::chrono::seconds(60));
    // The new source has no entry in `answers`, so its query fails, yet the pass still counts as
    // completed and the loop takes the long delay.
    co_await until([&] { return provider_calls == 4 && asked.size() == 1 && clock.sleepers() == 1; });
    EXPECT_EQ(asked.back().second, "");  // width 0: the whole key space
    clock.advance(std::chrono::seconds(1799));
    co_await settle();
    EXPECT_EQ(provider_calls, 4);
    clock.advance(std::chrono::seconds(1));
    co_await until([&] { return provider_calls == 5; });
  }());
  const auto lines = LogCapture::instance().take();
  // One from the direct call and one from the loop's first pass.
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC] skipped: 0 sources (nerve/lethe registry empty)"), 2);
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC] skipped: bits>0 but no shard_prefixes configured yet"), 1);
}

TEST_F(SyncTest, PagesWithoutRepeatsAndASilentSourceEndsOnlyItsJob) {
  const PeerId talker = PeerId::random(), silent = PeerId::random();
  std::vector<std::uint64_t> cursors;
  // The talker's page at cursor c holds ids c to c+2 but moves the cursor by only 2, so
  // neighbouring pages overlap by one id.
  ShardPageQuery page = [&](const PeerId& peer, std::string, std::uint8_t, std::uint64_t cursor,
                            std::uint32_t limit) -> Task<Result<ShardPage>> {
    EXPECT_EQ(limit, 1000u);
    if (peer == silent) {
      (void)co_await clock.sleep(std::chrono::hours(1));
      co_return Error(ErrorCode::kCancelled, "never");
    }
    cursors.push_back(cursor);
    ShardPage p;
    for (std::uint64_t i = cursor; i < cursor + 3; ++i) p.cids.push_back(cid_of('a', static_cast<int>(i)));
    // True at cursors 0 and 2, false at 4, which makes three requests.
    p.has_more = cursor < 4;
    p.next_cursor = cursor + 2;
    co_return p;
  };
  loop.run([&]() -> Task<void> {
    auto ids = co_await list_shard_from_peer(clock, page, talker, "a", 4);
    EXPECT_TRUE(ids);
    // The fatal ASSERT macros use a plain `return`, which a coroutine does not allow, so the test
    // pairs EXPECT with co_return.
    if (!ids) co_return;
    EXPECT_EQ(ids->size(), 7u);  // 0-2, 2-4, 4-6: each page repeats one id of the last
    EXPECT_EQ(cursors, (std::vector<std::uint64_t>{0, 2, 4}));

    std::optional<Result<std::vector<std::string>>> quiet;
    loop.spawn([](runtime::Clock& c, ShardPageQuery& q, PeerId p,
                  std::optional<Result<std::vector<std::string>>>& out) -> Task<void> {
      out = co_await list_shard_from_peer(c, q, p, "a", 4);
    }(clock, page, silent, quiet));
    // The two sleepers are the silent peer's one-hour sleep and the page time-out. Advancing 30 s
    // ends only the latter.
    co_await until([&] { return clock.sleepers() == 2; });
    clock.advance(std::chrono::seconds(30));
    co_await until([&] { return quiet.has_value(); });
    EXPECT_FALSE(*quiet);
    if (*quiet) co_return;
    EXPECT_EQ(quiet->error().message(), "no page within 30s");
  }());
}

// Two messages name three media ids: '1' and '3' are not held, '2' is in the store. The empty
// thumbnail of m2 adds nothing to the total.
TEST_F(SyncTest, BootstrapScanEnqueuesUnheldMediaAndStopsWithTheWorker) {
  auto channel = runtime::channel<IngestItem>(32);  // (clang 14 captures no structured binding)
  auto& tx = channel.first;
  auto& rx = channel.second;
  const PeerId sender = PeerId::random();
  wire::ChatMessage m;
  m.id = "m1";
  m.group_id = std::string(64, 'a');
  m.sender_peer_id = sender.to_bytes();
  m.timestamp = 1;
  m.media_cid = cid_of('1', 1);
  m.media_type = "image/png";
  m.thumb_cid = cid_of('2', 2);
  ASSERT_TRUE(store->messages().insert_message(m));
  m.id = "m2";
  // An unusable sender must not lose the media: its item is still enqueued, only without a peer
  // hint.
  m.sender_peer_id = {1, 2, 3};  // not a peer id
  m.media_cid = cid_of('3', 3);
  m.thumb_cid = "";
  ASSERT_TRUE(store->messages().insert_message(m));
  ASSERT_TRUE(store->lethe().save_lethe_fragment(cid_of('2', 2), "image/jpeg", 1, "", 0));
  BootstrapContext ctx{store, config(), tx, &clock};
  LogCapture::instance().take();
  loop.run([&]() -> Task<void> {
    auto counts = co_await run_lethe_bootstrap_round(ctx);
    EXPECT_EQ(counts.total, 3u);
    EXPECT_EQ(counts.enqueued, 2u);
    EXPECT_EQ(counts.already_stored, 1u);
  }());
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  // Items are told apart by id, so the test does not depend on the scan's order.
  for (const auto& i : items) {
    if (i.cid == cid_of('1', 1)) {
      EXPECT_EQ(i.peer_hint, sender);
      EXPECT_EQ(i.mime, "image/png");
    } else {
      EXPECT_EQ(i.cid, cid_of('3', 3));
      EXPECT_FALSE(i.peer_hint);
    }
  }
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[LETHE-BOOTSTRAP] local scan complete: 2 enqueued, 1 already stored, of 3 in messages"),
            1);

  // Off: no store query at all (a broken listing would warn).
  ASSERT_TRUE(store->database().write([](store::Connection& c) { return c.exec("DROP TABLE lethe_fragments"); }));
  // With the receiver closed, any send fails; together with the dropped table, a disabled round
  // that did any work would leave a log line.
  rx.close();
  settings.enabled = false;
  loop.run([&]() -> Task<void> { (void)co_await run_lethe_bootstrap_round(ctx); }());
  EXPECT_TRUE(LogCapture::instance().take().empty());
  // The worker gone: the warning, then the summary of what was reached.
  settings.enabled = true;
  // The fragment table is still missing, so nothing can count as stored, and the closed channel
  // keeps the enqueued count at 0.
  loop.run([&]() -> Task<void> { (void)co_await run_lethe_bootstrap_round(ctx); }());
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-BOOTSTRAP] ingest receiver gone, aborting scan"), 1);
  EXPECT_EQ(count_containing(lines, "[LETHE-BOOTSTRAP] local scan complete: 0 enqueued, 0 already stored, of 3"), 1);
}

}  // namespace
}  // namespace quorbelle::lethe
