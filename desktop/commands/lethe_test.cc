// The Vezuz commands on a real store, a recorded network loop that answers
// ListByShard and HasCids as each test scripts it (or never), and the manual
// clock for every delay and time limit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/lethe/auto.h"
#include "core/store/config_keys.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/commands/lethe.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/tasks/lethe_replication.h"

namespace quorbelle::desktop::commands {
namespace {

using crypto::PeerId;
using nlohmann::json;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using state::NetworkCommand;
using namespace std::chrono_literals;
namespace keys = store::config_keys;

// The result is 64 characters: the lead, then n in lower-case hex padded with zeros to 63, so
// cid_of('a', 10) is an a, 62 zeros and a final a. The lead decides the one-character shard prefix
// an id falls under, which is how tests steer an id into the "a" or the "b" listing.
std::string cid_of(char lead, int n) { return fmt::format("{}{:063x}", lead, n); }

// The topic comes from the id through wire::group_topic, the function the tests also use to state
// which topics they expect to be joined or left.
wire::Group group(const std::string& id, const std::string& name) {
  wire::Group g;
  g.id = id;
  g.name = name;
  g.topic_ids = {wire::group_topic(id)};
  return g;
}

// The shard prefixes and width stay at their defaults here; a test that needs them sets them on
// the returned value.
wire::LethePeer storage_peer(const PeerId& id, std::uint64_t last_seen, wire::Reachability reach) {
  wire::LethePeer p{id};
  p.last_seen = last_seen;
  p.reachability = reach;
  p.capacity_gb = 100;
  return p;
}

// One ListByShard request as the scripted loop saw it. A cursor of 0 marks the first page of a
// listing, and another value a follow-up page.
struct ShardAsk {
  PeerId peer;
  std::string prefix;
  std::uint64_t cursor = 0;
};

// Tests script the loop through `pages` and `holds` and then read what was asked from `shard_asks`
// and `has_asks`. The scripts are looked up when a command arrives, so they may be filled after
// serve_scripted() has been called. Delays pass only when a test advances the manual clock.
class LetheCommandsTest : public testing::CommandsTest {
 protected:
  using Page = wire::LetheQueryResponse::ListByShardResp;
  using PageReply = state::Reply<Result<Page>>;

  // The loop: subscriptions confirmed, ListByShard answered from `pages` by
  // (peer, prefix, cursor) and held for ever when not scripted, HasCids answered
  // by `holds` (none: held for ever).
  void serve_scripted() {
    serve([this](NetworkCommand& c) {
      confirm_subscriptions(c);
      if (auto* l = std::get_if<NetworkCommand::ListByShard>(&c.kind)) {
        shard_asks.push_back({l->peer, l->shard_prefix, l->cursor});
        auto found = pages.find({l->peer.to_base58(), l->shard_prefix, l->cursor});
        if (found == pages.end()) {
          // Storing the reply keeps it open, so the asker has to run into its own time limit.
          // Letting it be destroyed here would test a dropped reply instead of a silent peer.
          silent_pages.push_back(std::move(l->reply));
        } else {
          (void)l->reply.send(Result<Page>(found->second));
        }
      }
      if (auto* h = std::get_if<NetworkCommand::HasCids>(&c.kind)) {
        has_asks.emplace_back(h->peer, h->cids);
        auto found = holds.find(h->peer);
        if (found == holds.end()) {
          silent_has.push_back(std::move(h->reply));
        } else {
          // The answer is one byte per requested id, in the order of the request: 1 for held, 0
          // for not held. Asking for {x, y} when only y is held gives 0, 1.
          Bytes flags;
          for (const auto& cid : h->cids) flags.push_back(found->second.contains(cid) ? 1 : 0);
          (void)h->reply.send(std::move(flags));
        }
      }
    });
  }

  // The ingest slot holds the sender of a channel the test reads.
  void fill_slot(std::size_t capacity = 64) {
    // The receiver is kept in the fixture so the channel stays open for the whole test, while the
    // sender goes into the slot. This must run before the switch is turned on, because a switch
    // that finds the slot empty starts neither the scan nor the pass.
    auto channel = runtime::channel<lethe::IngestItem>(capacity);
    ingest_rx.emplace(std::move(channel.second));
    auto guard = app->lethe_ingest_slot->try_lock();
    ASSERT_TRUE(guard.has_value());
    **guard = std::move(channel.first);
  }
  // Takes what is queued at this moment and does not wait for more, so callers repeat it inside a
  // run_until condition. It dereferences `ingest_rx`, so fill_slot() has to come first.
  std::vector<lethe::IngestItem> drain_ingest() {
    std::vector<lethe::IngestItem> out;
    for (auto item = ingest_rx->try_recv(); item; item = ingest_rx->try_recv()) out.push_back(std::move(*item));
    return out;
  }

  // Gathers log lines into `lines` until `text` has shown up `times` times;
  // false after ten seconds.
  bool wait_for_line(std::vector<std::string>& lines, std::string_view text, int times = 1) {
    return run_until([&] {
      // take() empties the capture, so lines are moved into the caller's vector or a later look
      // would miss them. Matches already in that vector count towards `times` too; clear it first
      // when only new lines matter.
      for (auto& l : LogCapture::instance().take()) lines.push_back(std::move(l));
      return count_containing(lines, text) >= times;
    });
  }

  // Returns a copy made under the lock, so a test can compare it later while the live
  // configuration moves on. If the lock is taken, the test is marked failed and a default
  // configuration comes back.
  ui::LetheConfig config() {
    auto guard = app->lethe_config->try_lock();
    EXPECT_TRUE(guard.has_value());
    return guard ? **guard : ui::LetheConfig{};
  }
  // Changes the live configuration alone and writes no setting. Tests use that difference: a
  // setting still reading "<absent>" after a command shows that the command did not write it.
  void set_config(const ui::LetheConfig& cfg) {
    auto guard = app->lethe_config->try_lock();
    ASSERT_TRUE(guard.has_value());
    **guard = cfg;
  }
  void put_registry(std::vector<wire::LethePeer> peers) {
    auto guard = app->lethe_registry->try_lock();
    ASSERT_TRUE(guard.has_value());
    for (auto& p : peers) {
      // The key is copied out first because the peer itself is moved into the map on the next
      // line. A peer already listed under the same id is replaced.
      PeerId id = p.peer_id;
      (**guard).insert_or_assign(std::move(id), std::move(p));
    }
  }
  // A missing key and a failed read both come out as "<absent>", which keeps them apart from a
  // setting stored as an empty string.
  std::string setting(std::string_view key) {
    auto v = store->settings().get_config(key);
    return v && *v ? **v : "<absent>";
  }
  // A trigger that refuses every write of one setting.
  void refuse_setting(std::string_view key) {
    // The trigger's name is the key without its first six characters, so triggers for different
    // keys can exist side by side in one test. The key must be at least six characters long, since
    // substr throws beyond the end. RAISE(ABORT) makes the insert fail with the text that the
    // tests look for in the command's answer.
    const std::string sql = fmt::format(
        "CREATE TRIGGER refuse_{0} BEFORE INSERT ON config WHEN NEW.key = '{1}' "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
        std::string(key).substr(6), key);
    ASSERT_TRUE(store->database().write([&](store::Connection& conn) { return conn.exec(sql); }));
  }

  // Keyed by the peer's base58 text, the shard prefix and the cursor, so each page of a listing is
  // scripted on its own. A combination left out is a question that never gets its answer.
  std::map<std::tuple<std::string, std::string, std::uint64_t>, Page> pages;
  std::vector<ShardAsk> shard_asks;
  std::vector<PageReply> silent_pages;
  // Having an entry is what makes a peer answer: one with an empty set replies that it holds
  // nothing, while a peer without an entry stays silent.
  std::unordered_map<PeerId, std::set<std::string>> holds;
  std::vector<std::pair<PeerId, std::vector<std::string>>> has_asks;
  std::vector<state::Reply<std::optional<Bytes>>> silent_has;
  // Empty until fill_slot() creates the channel; this is the end that stands in for the ingest.
  std::optional<runtime::Receiver<lethe::IngestItem>> ingest_rx;
};

// --- toggle_lethe

TEST_F(LetheCommandsTest, SwitchOnWithEmptyDirectoryStartsScanAfterOneSecondAndPassAfterThree) {
  serve_scripted();
  fill_slot();
  LogCapture::instance().take();
  // Read before the call, so that the stamp can be compared with >= even if the second changes
  // while the command runs.
  const std::uint64_t before = unix_now_secs();
  const CommandReply reply = call("toggle_lethe", R"({"enabled":true})");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, "null");
  EXPECT_EQ(setting(keys::kLetheEnabled), "true");
  const ui::LetheConfig cfg = config();
  EXPECT_TRUE(cfg.enabled);
  EXPECT_GE(cfg.updated_at, before);
  EXPECT_EQ(setting(keys::kLetheUpdatedAt), std::to_string(cfg.updated_at));
  // An empty registry: no sharding, persisted in the settings' formats.
  EXPECT_EQ(cfg.shard_bits, 0);
  EXPECT_TRUE(cfg.shard_prefixes.empty());
  EXPECT_EQ(setting(keys::kLetheShardBits), "0");
  EXPECT_EQ(setting(keys::kLetheShardPrefixes), "[]");
  // What the network loop reads of it follows.
  EXPECT_EQ(app->lethe_settings->get(), (state::LetheSettings{true, 0, {}}));
  auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE] toggle enabled=true capacity=0GB bits=0 prefixes=[]"), 1);
  EXPECT_EQ(count_containing(lines, "[LETHE] subscribed silently to 0 directory groups"), 1);
  EXPECT_TRUE(subscribed.empty());

  // The clock steps bracket both delays. At 900 ms the scan must not have run; 200 ms more makes
  // 1100 ms, past its one second but short of the pass's three; the last 2000 ms reach 3100 ms,
  // where the pass starts.
  advance(900ms);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "local scan complete"), 0);
  advance(200ms);
  lines.clear();
  ASSERT_TRUE(wait_for_line(lines, "[LETHE-BOOTSTRAP] local scan complete: 0 enqueued, 0 already stored, of 0 in "
                                   "messages"));
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC]"), 0);
  advance(2000ms);
  EXPECT_TRUE(wait_for_line(lines, "[LETHE-SYNC] skipped: 0 sources (nerve/lethe registry empty)"));
}

TEST_F(LetheCommandsTest, SwitchOnTwiceJoinsTheDirectoryOnceAndStartsTwoOfEachTask) {
  serve_scripted();
  fill_slot();
  // The first group is both joined and in the directory, the other two are in the directory alone,
  // so switching on has two topics to subscribe to and not three.
  const std::string joined = std::string(64, '1'), open_a = std::string(64, '2'), open_b = std::string(64, '3');
  ASSERT_TRUE(store->groups().save_group(group(joined, "Mine")));
  for (const auto& id : {joined, open_a, open_b}) ASSERT_TRUE(store->groups().save_directory_entry(group(id, "G")));
  LogCapture::instance().take();
  ASSERT_TRUE(call("toggle_lethe", R"({"enabled":true})").ok);
  EXPECT_EQ(subscribed, (std::vector<std::string>{wire::group_topic(open_a), wire::group_topic(open_b)}));
  auto groups = store->groups().list_groups();
  ASSERT_TRUE(groups);
  // Joining silently also saved the two open groups as groups of this node, next to the one it
  // had. That record is what makes the second call below find nothing left to join.
  EXPECT_EQ(groups->size(), 3u);
  ASSERT_TRUE(call("toggle_lethe", R"({"enabled":true})").ok);
  EXPECT_EQ(subscribed.size(), 2u);  // the second call finds them joined
  // Four seconds cover both delays of both calls. The waits below need two lines of each kind,
  // since a second switch-on neither replaces nor cancels the tasks of the first.
  advance(4000ms);
  std::vector<std::string> lines;
  EXPECT_TRUE(wait_for_line(lines, "[LETHE-BOOTSTRAP] local scan complete", 2));
  EXPECT_TRUE(wait_for_line(lines, "[LETHE-SYNC] skipped: 0 sources", 2));
  EXPECT_EQ(count_containing(lines, "[LETHE] subscribed silently to 2 directory groups"), 1);
  EXPECT_EQ(count_containing(lines, "[LETHE] subscribed silently to 0 directory groups"), 1);
  EXPECT_EQ(count_containing(lines, "[LETHE-BOOTSTRAP] local scan complete"), 2);
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC] skipped: 0 sources"), 2);
}

TEST_F(LetheCommandsTest, SwitchOffLeavesTheDirectoryUnlessTheNerveFollowsAllOfIt) {
  serve_scripted();
  const std::string joined = std::string(64, '1'), open_a = std::string(64, '2');
  ASSERT_TRUE(store->groups().save_group(group(joined, "Mine")));
  for (const auto& id : {joined, open_a}) ASSERT_TRUE(store->groups().save_directory_entry(group(id, "G")));
  // The configuration starts with a shard width and prefix that differ from the defaults, so the
  // checks in the loop would notice if switching off reset them.
  set_config({true, 20, {"ab"}, 8, 5});

  struct Case {
    bool nerve;
    std::string scope;
    bool leaves;
  };
  // Staying subscribed takes both conditions at once: the nerve on and its scope "all". Each of
  // the other two rows breaks one of them, and then the open group's topic is left.
  for (const Case& c : {Case{true, "all", false}, Case{true, "some", true}, Case{false, "all", true}}) {
    SCOPED_TRACE(fmt::format("nerve={} scope={}", c.nerve, c.scope));
    app->nerve_enabled->set(c.nerve);
    app->nerve_scope->set(c.scope);
    unsubscribed.clear();
    LogCapture::instance().take();
    // From the second case on the role is already off, and the directory is still left: the
    // unsubscribing follows from the call, not from a change of the switch. The topic of the
    // joined group is never among those left, because the user's own membership needs it.
    ASSERT_TRUE(call("toggle_lethe", R"({"enabled":false})").ok);
    EXPECT_TRUE(run_until([] { return true; }));
    const auto lines = LogCapture::instance().take();
    EXPECT_EQ(unsubscribed, c.leaves ? std::vector<std::string>{wire::group_topic(open_a)} : std::vector<std::string>{});
    EXPECT_EQ(count_containing(lines, "[LETHE] unsubscribed from directory groups"), c.leaves ? 1 : 0);
    // Off touches neither the shard fields nor their settings.
    const ui::LetheConfig cfg = config();
    EXPECT_FALSE(cfg.enabled);
    EXPECT_EQ(cfg.shard_bits, 8);
    EXPECT_EQ(cfg.shard_prefixes, std::vector<std::string>{"ab"});
    // Nothing in this test wrote the width as a setting, so "<absent>" shows that switching off
    // did not store it either.
    EXPECT_EQ(setting(keys::kLetheShardBits), "<absent>");
    EXPECT_EQ(setting(keys::kLetheEnabled), "false");
  }
}

TEST_F(LetheCommandsTest, SwitchOnWithAnEmptyIngestSlotStartsNeitherTask) {
  serve_scripted();
  LogCapture::instance().take();
  ASSERT_TRUE(call("toggle_lethe", R"({"enabled":true})").ok);
  // Five seconds are past both the one-second and the three-second delay, so the missing lines
  // mean that the tasks were not started, not that they are still waiting.
  advance(5000ms);
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-BOOTSTRAP]"), 0);
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC]"), 0);
  EXPECT_TRUE(config().enabled);
}

TEST_F(LetheCommandsTest, AFailedTimeStampStillLeavesTheRoleSwitchedInMemory) {
  serve_scripted();
  refuse_setting(keys::kLetheUpdatedAt);
  // The role starts off with a width of 8, which lets the test tell how far the call got: the
  // switch and the stamp change in memory, while the live width stays 8 although the setting for
  // it already reads "0".
  set_config({false, 20, {"ab"}, 8, 0});
  const CommandReply reply = call("toggle_lethe", R"({"enabled":true})");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.text.find("disk says no"), std::string::npos) << reply.text;
  const ui::LetheConfig cfg = config();
  EXPECT_TRUE(cfg.enabled);
  EXPECT_GT(cfg.updated_at, 0u);
  // The sharding step wrote its settings; the live shard fields are unchanged.
  EXPECT_EQ(setting(keys::kLetheShardBits), "0");
  EXPECT_EQ(cfg.shard_bits, 8);
  EXPECT_TRUE(subscribed.empty());

  // Here the refused write is that of the switch itself, which comes before the change in memory.
  // The live role therefore stays on, as the failed call above left it.
  refuse_setting(keys::kLetheEnabled);
  const CommandReply off = call("toggle_lethe", R"({"enabled":false})");
  EXPECT_FALSE(off.ok);
  EXPECT_TRUE(config().enabled);  // nothing changed
}

// --- the scan and the pass

TEST_F(LetheCommandsTest, ScanOffersEveryReferencedIdOnceNotHeldWithItsSendersHint) {
  serve_scripted();
  fill_slot();
  wire::ChatMessage m;
  m.id = "m1";
  m.group_id = "g1";
  m.timestamp = 10;
  m.sender_peer_id = peer.to_bytes();
  // This message refers to five ids: the media, the thumbnail and three segments. With the one id
  // of the second message that makes the six the scan reports. The segments carry no type of their
  // own and are offered with the message's "video/mp4".
  m.media_cid = cid_of('a', 1);
  m.media_type = "video/mp4";
  m.thumb_cid = cid_of('a', 2);
  m.hls_segment_cids = {cid_of('a', 3), cid_of('a', 4), cid_of('a', 5)};
  ASSERT_TRUE(store->messages().insert_message(m));
  wire::ChatMessage other;
  other.id = "m2";
  other.group_id = "g1";
  other.timestamp = 11;
  other.sender_peer_id = {0xde, 0xad};  // not a peer id in byte form
  // No media type is set, so the scan falls back to "application/octet-stream" for this id.
  other.media_cid = cid_of('b', 1);
  ASSERT_TRUE(store->messages().insert_message(other));
  // A row in the store is enough for the scan to count an id as stored; no file is written here.
  // It takes the thumbnail out of the offers, leaving five of six.
  ASSERT_TRUE(store->lethe().save_lethe_fragment(cid_of('a', 2), "image/jpeg", 10, "a", 4));
  LogCapture::instance().take();
  ASSERT_TRUE(call("toggle_lethe", R"({"enabled":true})").ok);
  // 1100 ms start the scan but not the pass, so what arrives in the channel comes from the scan
  // alone.
  advance(1100ms);
  std::vector<lethe::IngestItem> items;
  std::vector<std::string> lines;
  ASSERT_TRUE(run_until([&] {
    for (auto& i : drain_ingest()) items.push_back(std::move(i));
    for (auto& l : LogCapture::instance().take()) lines.push_back(std::move(l));
    return count_containing(lines, "local scan complete") > 0;
  }));
  std::vector<std::pair<std::string, std::string>> got;
  // A missing type would show up as "-", which the comparison below would catch.
  for (const auto& i : items) got.emplace_back(i.cid, i.mime.value_or("-"));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{cid_of('a', 1), "video/mp4"},
                                                                   {cid_of('a', 3), "video/mp4"},
                                                                   {cid_of('a', 4), "video/mp4"},
                                                                   {cid_of('a', 5), "video/mp4"},
                                                                   {cid_of('b', 1), "application/octet-stream"}}));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].peer_hint, peer);
  EXPECT_FALSE(items[4].peer_hint.has_value());
  EXPECT_EQ(count_containing(lines, "local scan complete: 5 enqueued, 1 already stored, of 6 in messages"), 1);
}

TEST_F(LetheCommandsTest, PassAsksTwoSourcesTimesTwoPrefixesInOrderAndASilentPeerIsReleased) {
  serve_scripted();
  fill_slot();
  const PeerId nerve = PeerId::random(), lethe_peer = PeerId::random();
  {
    // The second entry cannot be parsed as a peer id and is passed over without counting as an
    // error.
    auto guard = app->nerves->try_lock();
    ASSERT_TRUE(guard);
    (**guard).push_back({nerve.to_base58(), "", "", 0});
    (**guard).push_back({"not a peer id", "", "", 0});
  }
  // The registry repeats the nerve and also lists this node's own id. The pass is expected to
  // report two sources: the nerve counts once and the node does not ask itself.
  put_registry({storage_peer(lethe_peer, unix_now_secs(), wire::Reachability::kOpen),
                storage_peer(nerve, unix_now_secs(), wire::Reachability::kOpen),
                storage_peer(peer, unix_now_secs(), wire::Reachability::kOpen)});
  set_config({true, 20, {"a", "b"}, 4, 0});
  // Both sources list this id. It is counted twice among the reported ids but reaches the ingest
  // once.
  const std::string shared = cid_of('a', 2);
  // The nerve's "a" listing has two pages; the second names the same cursor
  // again, which ends the listing although it says there is more.
  pages[{nerve.to_base58(), "a", 0}] = Page{{cid_of('a', 1), shared, std::string(64, 'A'), "../x"}, true, 5};
  pages[{nerve.to_base58(), "a", 5}] = Page{{cid_of('a', 3)}, true, 5};
  pages[{lethe_peer.to_base58(), "a", 0}] = Page{{shared}, false, 0};
  pages[{nerve.to_base58(), "b", 0}] = Page{{cid_of('b', 1)}, false, 0};
  // The storage peer never answers its "b" listing.
  LogCapture::instance().take();
  {
    // The pass is started directly because the switch would first choose a new shard assignment
    // and overwrite the two prefixes set above. The block ends the hold on the slot before the
    // clock moves.
    auto slot = app->lethe_ingest_slot->try_lock();
    ASSERT_TRUE(slot && **slot);
    start_lethe_sync_pass(*app, net.loop.executor(), ***slot);
  }
  advance(3100ms);
  ASSERT_GE(shard_asks.size(), 4u);
  std::vector<std::pair<PeerId, std::string>> first_asks;
  for (const auto& a : shard_asks) {
    if (a.cursor == 0) first_asks.emplace_back(a.peer, a.prefix);
  }
  // The prefixes form the outer loop and the sources the inner one, with nerves ahead of registry
  // peers: both are asked for "a" before either is asked for "b".
  EXPECT_EQ(first_asks, (std::vector<std::pair<PeerId, std::string>>{
                            {nerve, "a"}, {lethe_peer, "a"}, {nerve, "b"}, {lethe_peer, "b"}}));
  // Four first pages plus the nerve's page at cursor 5. Following that page's cursor, which is 5
  // again, would ask the same question without end.
  EXPECT_EQ(shard_asks.size(), 5u);  // the nerve's second "a" page and no third
  std::vector<std::string> lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "pass complete"), 0);
  // The storage peer's "b" listing is still open, which holds the pass back. Moving the clock past
  // the page time limit releases it, and the listing becomes the single error in the final line.
  advance(std::chrono::milliseconds(lethe::kShardPageTimeout) + 1000ms);
  std::vector<std::string> got;
  ASSERT_TRUE(run_until([&] {
    for (const auto& i : drain_ingest()) got.push_back(i.cid);
    for (auto& l : LogCapture::instance().take()) lines.push_back(std::move(l));
    return count_containing(lines, "pass complete") > 0;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{cid_of('a', 1), shared, cid_of('a', 3), cid_of('b', 1)}));
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC] starting pass with 2 source peer(s)"), 1);
  // The five reported are three from the nerve's "a" pages, one from the storage peer's "a" and
  // one from the nerve's "b". The upper-case id and "../x" are not counted, and the shared id
  // brings the five down to four unique.
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC] pass complete: 4 enqueued, 4 unique CIDs seen, 5 total reported, "
                                    "1 errors"),
            1);
}

// --- capacity and configuration

TEST_F(LetheCommandsTest, CapacityAcceptsZeroAndTenToTenThousandOnly) {
  struct Case {
    std::uint64_t gb;
    bool ok;
  };
  const std::string range = "capacity_gb must be 0 (ilimitado) o en [10, 10000]";
  // The stamp of 77 is a marker: a capacity change that touched the role's time stamp would
  // replace it with the current time.
  set_config({true, 50, {"ab"}, 8, 77});
  for (const Case& c : {Case{0, true}, Case{9, false}, Case{10, true}, Case{10000, true}, Case{10001, false}}) {
    SCOPED_TRACE(c.gb);
    // A refused value has to leave the last accepted one in place: after 9 the capacity is still
    // 0, and after 10001 it is still 10000.
    const std::uint32_t before = config().capacity_gb;
    LogCapture::instance().take();
    const CommandReply reply = call("set_lethe_capacity_gb", fmt::format(R"({{"capacityGb":{}}})", c.gb));
    EXPECT_EQ(reply.ok, c.ok) << reply.text;
    const ui::LetheConfig cfg = config();
    if (c.ok) {
      EXPECT_EQ(setting(keys::kLetheCapacityGb), std::to_string(c.gb));
      EXPECT_EQ(cfg.capacity_gb, c.gb);
      // An empty registry: no sharding, written in the settings' formats.
      EXPECT_EQ(cfg.shard_bits, 0);
      EXPECT_TRUE(cfg.shard_prefixes.empty());
      EXPECT_EQ(setting(keys::kLetheShardPrefixes), "[]");
      EXPECT_EQ(app->lethe_settings->get(), state::lethe_settings_of(cfg));
      EXPECT_EQ(count_containing(LogCapture::instance().take(),
                                 fmt::format("[LETHE] capacity={}GB \u2192 shard_bits=0 (1/1) network~0GB prefixes=[]",
                                             c.gb)),
                1);
    } else {
      EXPECT_EQ(reply.text, range);
      EXPECT_EQ(cfg.capacity_gb, before);
    }
    // The switch and its time stamp are the role's, never the capacity's.
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.updated_at, 77u);
  }
  // Neither number fits an unsigned 32-bit value. 4294967296 is 2^32 and would wrap to 0, which is
  // an accepted capacity, so it has to be refused before any narrowing.
  EXPECT_FALSE(call("set_lethe_capacity_gb", R"({"capacityGb":-1})").ok);
  EXPECT_FALSE(call("set_lethe_capacity_gb", R"({"capacityGb":4294967296})").ok);
}

TEST_F(LetheCommandsTest, ConfigAnswerKeepsItsKeyOrder) {
  set_config({true, 120, {"0a", "ff"}, 8, 1700000000});
  const CommandReply reply = call("get_lethe_config_cmd");
  // The raw text is compared because nlohmann::json sorts object keys when it parses, which would
  // hide a change of order.
  EXPECT_EQ(reply.text,
            R"({"enabled":true,"capacity_gb":120,"shard_prefixes":["0a","ff"],"shard_bits":8,"updated_at":1700000000})");
}

TEST_F(LetheCommandsTest, ShardSettingsFormatsAreWhatStartUpReadsBack) {
  EXPECT_EQ(lethe::shard_prefixes_setting(std::vector<std::string>{}), "[]");
  EXPECT_EQ(lethe::shard_prefixes_setting(std::vector<std::string>{"0a", "b1"}), R"(["0a","b1"])");
  EXPECT_EQ(lethe::shard_bits_setting(12), "12");
  // A failed prefixes write leaves the width written alone and answers the error.
  refuse_setting(keys::kLetheShardPrefixes);
  // The registry is empty, so the chosen width is 0. That is the "0" found in the settings below,
  // stored before the write of the prefixes failed.
  auto chosen = lethe::recompute_shard_assignment(*store, peer, 10, {}, {});
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().message().find("disk says no"), std::string::npos);
  EXPECT_EQ(setting(keys::kLetheShardBits), "0");
}

// --- inspection

TEST_F(LetheCommandsTest, StatsCombineTheConfigurationTheStoreAndTodaysHits) {
  set_config({true, 0, {"ab"}, 8, 0});
  EXPECT_EQ(json::parse(call("get_lethe_stats").text)["used_bytes"], 0);
  // The two sizes are 2^30 and 2^29 bytes: 1610612736 together, or 1.5 when divided by 2^30. One
  // prefix at a width of 8 bits covers 1 of 2^8 shards, hence 1/256 and 0.00390625.
  ASSERT_TRUE(store->lethe().save_lethe_fragment(cid_of('a', 1), "x", 1'073'741'824, "ab", 8));
  ASSERT_TRUE(store->lethe().save_lethe_fragment(cid_of('a', 2), "x", 536'870'912, "ab", 8));
  app->lethe_hits->record();
  app->lethe_hits->record();
  EXPECT_EQ(call("get_lethe_stats").text,
            R"({"enabled":true,"capacity_gb":0,"used_bytes":1610612736,"used_gb":1.5,"fragments_count":2,)"
            R"("hits_served_today":2,"shard_prefixes":["ab"],"shard_bits":8,"coverage_fraction":0.00390625,)"
            R"("coverage_label":"1/256"})");
}

TEST(LetheHits, TheCountStartsAgainAtLocalMidnight) {
  std::tm evening{};
  evening.tm_year = 2026 - 1900;
  evening.tm_mon = 2;
  evening.tm_mday = 14;
  evening.tm_hour = 23;
  evening.tm_min = 59;
  evening.tm_sec = 58;
  // -1 lets mktime work out whether daylight saving applies, so the moment is 23:59:58 local time
  // in whatever zone the test runs. The month field counts from 0 and the year field from 1900.
  evening.tm_isdst = -1;
  const auto late = std::chrono::system_clock::from_time_t(std::mktime(&evening));
  state::LetheHitCounter hits;
  hits.record(late);
  hits.record(late + 1s);
  EXPECT_EQ(hits.today(late + 1s), 2u);
  // Reading the count after midnight is enough to get 0; no new hit has to arrive first. The next
  // record then starts from 1 and does not add to the two of the day before.
  EXPECT_EQ(hits.today(late + 3s), 0u);  // 00:00:01 the next day
  hits.record(late + 3s);
  EXPECT_EQ(hits.today(late + 4s), 1u);
}

TEST_F(LetheCommandsTest, PeersSeenWithinHalfAnHourAreListed) {
  // A fixed time makes the edge exact: 1800 seconds old is still listed, 1801 is not. A peer
  // stamped 50 seconds ahead is listed as well, although now minus its stamp would wrap to a huge
  // unsigned number.
  const std::uint64_t now = 1'000'000;
  const PeerId fresh = PeerId::random(), edge = PeerId::random(), stale = PeerId::random(), future = PeerId::random();
  state::LetheRegistry registry;
  for (const auto& [id, seen] : std::vector<std::pair<PeerId, std::uint64_t>>{
           {fresh, now - 10}, {edge, now - 1800}, {stale, now - 1801}, {future, now + 50}}) {
    registry.emplace(id, storage_peer(id, seen, wire::Reachability::kRelay));
  }
  std::set<std::string> listed;
  for (const auto& v : recent_lethe_peers(registry, now)) listed.insert(v.peer_id);
  EXPECT_EQ(listed, (std::set<std::string>{fresh.to_base58(), edge.to_base58(), future.to_base58()}));
  // Before 1970 the clock reads 0: everyone is fresh.
  EXPECT_EQ(recent_lethe_peers(registry, 0).size(), 4u);

  // The command reads the real clock, unlike the direct calls above, so this peer needs a current
  // stamp to be listed.
  wire::LethePeer shown = storage_peer(fresh, unix_now_secs(), wire::Reachability::kRelay);
  shown.shard_prefixes = {"ab"};
  shown.shard_bits = 8;
  shown.multiaddrs = {"/ip4/1.2.3.4/tcp/1"};
  put_registry({shown});
  const json answer = json::parse(call("get_lethe_peers").text);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["peer_id"], fresh.to_base58());
  EXPECT_EQ(answer[0]["reachability"], "relay");
  EXPECT_EQ(answer[0]["multiaddrs"], json::array({"/ip4/1.2.3.4/tcp/1"}));
}

TEST_F(LetheCommandsTest, AttestationsNewestFirstAndLookedUpByExactText) {
  const std::string cid = cid_of('c', 1);
  // The index maps a content id to its attesters and each attester to one attestation, so the
  // count is the number of attesters of that id.
  app->attestations->with([&](auto& index) {
    wire::Attestation older, newer;
    older.timestamp = 5;
    newer.timestamp = 9;
    index[cid]["peerOld"] = older;
    index[cid]["peerNew"] = newer;
  });
  EXPECT_EQ(call("get_attestations_for", json{{"cid", cid}}.dump()).text,
            R"({"count":2,"attesters":["peerNew","peerOld"],"latest_ts_ns":9})");
  std::string upper = cid;
  upper[0] = 'C';
  // Case is not folded, so the upper-case spelling is a different, unknown id. With no attestation
  // the latest time is null and not 0.
  EXPECT_EQ(call("get_attestations_for", json{{"cid", upper}}.dump()).text,
            R"({"count":0,"attesters":[],"latest_ts_ns":null})");
}

// --- availability

TEST_F(LetheCommandsTest, AvailabilityCountsTheCensusFirstAndAsksOnlyForTheRest) {
  serve_scripted();
  const PeerId open = PeerId::random(), closed = PeerId::random();
  const std::string known = cid_of('a', 1), first = cid_of('a', 2), second = cid_of('a', 3);
  // Two replicas in the census settle this id: it is answered as 2 and never put to a peer.
  app->network.replica_census->with([&](auto& census) { census[known] = {PeerId::random(), PeerId::random()}; });

  // An empty registry: nothing is asked.
  EXPECT_EQ(json::parse(call("check_lethe_availability", json{{"cids", json::array({known, first})}}.dump()).text),
            (json{{known, 2}, {first, 0}}));
  EXPECT_TRUE(has_asks.empty());
  EXPECT_EQ(call("check_lethe_availability", R"({"cids":[]})").text, "{}");

  put_registry({storage_peer(open, unix_now_secs(), wire::Reachability::kOpen),
                storage_peer(closed, unix_now_secs(), wire::Reachability::kClosed)});
  holds[open] = {first};  // the closed peer never answers
  // `first` is passed twice, yet the peers are asked about it once and the answer has one entry
  // for it. `known` is left out of the questions because the census covers it.
  testing::Reply reply = start("check_lethe_availability", json{{"cids", json::array({known, first, second, first})}}.dump());
  ASSERT_TRUE(run_until([&] { return has_asks.size() == 2; }));
  EXPECT_FALSE(reply->has_value());  // waiting for the silent peer
  advance(5100ms);
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  // The silent peer costs waiting time but adds nothing: `first` has the open peer as its one
  // holder, `second` has none, and the command still answers normally.
  EXPECT_EQ(json::parse((*reply)->text), (json{{known, 2}, {first, 1}, {second, 0}}));
  // The open peer first, each asked once with both ids the census lacks.
  EXPECT_EQ(has_asks[0], (std::pair<PeerId, std::vector<std::string>>{open, {first, second}}));
  EXPECT_EQ(has_asks[1].first, closed);
}

TEST_F(LetheCommandsTest, TwelveHundredUncoveredIdsGoToOnePeerAsFiveHundredFiveHundredTwoHundred) {
  serve_scripted();
  const PeerId holder = PeerId::random();
  put_registry({storage_peer(holder, unix_now_secs(), wire::Reachability::kOpen)});
  std::vector<std::string> cids;
  for (int i = 0; i < 1200; ++i) cids.push_back(cid_of('d', i));
  // The held ids fall one into each batch: 0 in the first 500, 700 in the second and 1199 in the
  // last 200. Id 700 is at position 200 of its batch, so a reply matched without the batch's
  // offset would credit the wrong id.
  holds[holder] = {cids[0], cids[700], cids[1199]};
  const json answer = json::parse(call("check_lethe_availability", json{{"cids", cids}}.dump()).text);
  ASSERT_EQ(has_asks.size(), 3u);
  EXPECT_EQ(has_asks[0].second.size(), 500u);
  EXPECT_EQ(has_asks[1].second.size(), 500u);
  EXPECT_EQ(has_asks[2].second.size(), 200u);
  int held = 0;
  for (const auto& item : answer.items()) held += item.value().get<int>();
  EXPECT_EQ(held, 3);
  EXPECT_EQ(answer[cids[700]], 1);
}

// --- backup queue

TEST_F(LetheCommandsTest, BackupQueueListsCopyingThenPendingThenDoneByTheirWindows) {
  EXPECT_EQ(call("get_backup_queue").text, "[]");
  const std::string joined = std::string(64, '1');
  ASSERT_TRUE(store->groups().save_group(group(joined, "Uno")));
  // One own media row per case, in content id order (the store's order).
  struct Row {
    char c;
    std::uint64_t size;
  };
  int n = 0;
  for (const Row& r : {Row{'a', 1000}, Row{'b', 1000}, Row{'c', 1000}, Row{'d', 1000}, Row{'e', 1000},
                       Row{'f', 1000}, Row{'g', 0}, Row{'h', 1000}, Row{'i', 1000}}) {
    wire::ChatMessage m;
    m.id = fmt::format("m{}", n++);
    // Only the "a" row belongs to a group the store knows; the others get an empty group name in
    // the list.
    m.group_id = r.c == 'a' ? joined : std::string(64, '9');
    m.timestamp = n;
    m.sender_peer_id = peer.to_bytes();
    m.media_cid = std::string(64, r.c);
    m.media_type = "image/png";
    m.media_filename = fmt::format("{}.png", r.c);
    m.media_size = r.size;
    ASSERT_TRUE(store->messages().insert_message(m));
  }
  // A message from another sender. Its file is complete below, 10 of 10 bytes, yet it must not be
  // listed: the queue is about this node's own media.
  wire::ChatMessage foreign;
  foreign.id = "x";
  foreign.group_id = joined;
  foreign.sender_peer_id = PeerId::random().to_bytes();
  foreign.media_cid = std::string(64, 'j');
  foreign.media_size = 10;
  ASSERT_TRUE(store->messages().insert_message(foreign));

  const auto now = net.clock.now();
  auto id = [](char c) { return std::string(64, c); };
  // The bytes present decide whether a file counts as here: 980 of 1000 is enough and 979 is not,
  // so the edge lies at 98 percent and "b" is missing from the list. For "g", whose recorded size
  // is 0, a single byte is enough.
  app->network.backup_bytes->with([&](auto& bytes) {
    for (auto [c, count] : std::vector<std::pair<char, std::uint64_t>>{
             {'a', 980}, {'b', 979}, {'c', 1000}, {'d', 1000}, {'e', 990}, {'f', 990}, {'g', 1}, {'j', 10}}) {
      bytes[id(c)] = state::BackupBytes{count, now};
    }
  });
  // A push counts as running for less than 20 seconds. At 19 s "c" is being copied, while at 20 s
  // "d" is back to pending. The same edge decides how long "h" stays visible as done and drops
  // "i".
  app->network.backup_pushes_in_flight->with([&](auto& started) {
    started[id('c')] = now - 19s;
    started[id('d')] = now - 20s;
    started[id('h')] = now - 19s;
    started[id('i')] = now - 20s;
  });
  // The second sign of copying has a window of 30 seconds: "e" at 29 s is being copied, "f" at 30
  // s is pending.
  app->network.timed_entries_b->with([&](auto& served) {
    served[id('e')] = now - 29s;
    served[id('f')] = now - 30s;
  });
  app->network.replica_census->with([&](auto& census) {
    census[id('h')] = {PeerId::random(), PeerId::random(), PeerId::random()};
    census[id('i')] = {PeerId::random(), PeerId::random(), PeerId::random()};
  });

  const std::string text = call("get_backup_queue").text;
  const json queue = json::parse(text);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : queue) got.emplace_back(item["cid"].get<std::string>().substr(0, 1), item["status"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"c", "copying"},
                                                                   {"e", "copying"},
                                                                   {"a", "pending"},
                                                                   {"d", "pending"},
                                                                   {"f", "pending"},
                                                                   {"g", "pending"},
                                                                   {"h", "done"}}));
  ASSERT_EQ(queue.size(), 7u);
  // Matched against the raw text, which pins the order of the keys as well as their values.
  EXPECT_NE(text.find(fmt::format(R"({{"cid":"{}","filename":"a.png","mime":"image/png","size":1000,)"
                                  R"("group_id":"{}","group_name":"Uno","replicas":0,"status":"pending"}})",
                                  id('a'), joined)),
            std::string::npos)
      << text;
  EXPECT_EQ(queue[6]["replicas"], 3);
  EXPECT_EQ(queue[1]["group_name"], "");
  // The served mark 30 s old is gone; the one 29 s old stays.
  app->network.timed_entries_b->with([&](auto& served) {
    EXPECT_FALSE(served.contains(id('f')));
    EXPECT_TRUE(served.contains(id('e')));
  });
}

// The backup as the replication layer leaves it for the tray, with no storage
// peer and no nerve anywhere: an own photo whose file is here is waiting for a
// node, never "all safe"; while a push of it runs it is being copied; once a
// storage peer holds it and the push is over it leaves the list.
TEST_F(LetheCommandsTest, BackupQueueOfTheReplicationLayerWithoutAnyStoragePeer) {
  const std::string joined = std::string(64, '1');
  ASSERT_TRUE(store->groups().save_group(group(joined, "Uno")));
  const std::string photo = cid_of('a', 1);
  // This id gets a message row but no file on disk, so the queue must leave it out even though it
  // is the node's own media.
  const std::string gone = cid_of('b', 2);
  for (const auto& [cid, size] : {std::pair{photo, std::uint64_t{1000}}, std::pair{gone, std::uint64_t{2000}}}) {
    wire::ChatMessage m;
    m.id = "m-" + cid.substr(0, 4);
    m.group_id = joined;
    m.timestamp = 1;
    m.sender_peer_id = peer.to_bytes();
    m.media_cid = cid;
    m.media_type = "image/png";
    m.media_filename = "foto.png";
    m.media_size = size;
    ASSERT_TRUE(store->messages().insert_message(m));
  }
  // Only the photo's file is on this disk.
  std::filesystem::create_directories(dir.path() / "media");
  // The file has exactly the 1000 bytes the message states, so the presence check finds it whole.
  std::ofstream(dir.path() / "media" / photo, std::ios::binary) << std::string(1000, 'x');
  // The file is already on disk, but the queue reads the byte counts kept in the network state,
  // and those are filled by the presence check below.
  EXPECT_EQ(call("get_backup_queue").text, "[]");

  // The presence cycle, then one replication pass.
  const tasks::PresenceInputs presence{
      .store = store, .data_dir = dir.path(), .own = peer, .network = app->network, .clock = &net.clock};
  // The check has to finish before the pass and the queue are tried, since both the test's later
  // answers and the photo's place in the list rest on the counts it leaves.
  auto checked = state::testing::start(net.loop, tasks::run_presence_check(presence));
  ASSERT_TRUE(run_until([&] { return checked->has_value(); }));
  tasks::LetheReplication replication({.app = nullptr, .network = app->network, .clock = &net.clock,
                                       .registry = app->lethe_registry, .store = store, .data_dir = dir.path(),
                                       .own = peer});
  auto started = state::testing::start_void(net.loop, replication.start());
  ASSERT_TRUE(run_until([&] { return *started; }));
  auto passed = state::testing::start_void(net.loop, replication.pass());
  ASSERT_TRUE(run_until([&] { return *passed; }));

  // Asks the command anew on each use, so it shows the state after the latest change to the
  // pushes, the census or the clock.
  auto statuses = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : json::parse(call("get_backup_queue").text)) {
      out.emplace_back(item["cid"].get<std::string>(), item["status"].get<std::string>());
    }
    return out;
  };
  const json queue = json::parse(call("get_backup_queue").text);
  ASSERT_EQ(queue.size(), 1u) << queue.dump();
  EXPECT_EQ(queue[0]["cid"], photo);
  EXPECT_EQ(queue[0]["status"], "pending");
  EXPECT_EQ(queue[0]["replicas"], 0);
  EXPECT_EQ(queue[0]["group_name"], "Uno");
  // A push of it under way.
  app->network.backup_pushes_in_flight->with([&](auto& pushes) { pushes[photo] = net.clock.now(); });
  // The push was stamped with the current time, which puts it inside the 20-second window.
  EXPECT_EQ(statuses(), (std::vector<std::pair<std::string, std::string>>{{photo, "copying"}}));
  // A storage peer confirmed it, and the push is long over.
  app->network.replica_census->with([&](auto& census) { census[photo] = {PeerId::random()}; });
  // The push entry is never removed; 20 seconds take it to the edge where it stops counting. One
  // replica is then enough for the photo to leave the list.
  net.clock.advance(20s);
  EXPECT_TRUE(statuses().empty());
}

}  // namespace
}  // namespace quorbelle::desktop::commands
