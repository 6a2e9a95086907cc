// The periodic maintenance tasks on a real store in a temporary folder, with the
// network loop played by the test (each command taken off the channel and
// answered), on a manual clock that runs hours forward without sleeping.
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/io/block_cache.h"
#include "core/runtime/local_loop.h"
#include "core/crypto/peer_id.h"
#include "core/store/store.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/tasks/maintenance/announcements.h"
#include "desktop/tasks/maintenance/auto_subscribe.h"
#include "desktop/tasks/maintenance/dht_republish.h"
#include "desktop/tasks/maintenance/media_health.h"
#include "desktop/tasks/maintenance/memory_upkeep.h"
#include "desktop/tasks/maintenance/pumps.h"
#include "desktop/tasks/maintenance/reputation_upkeep.h"

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using state::NetworkCommand;
using state::testing::RecordingAppHandle;

wire::Group group(std::string id, std::string name) {
  wire::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.created_at = 1'700'000'000;
  return g;
}

// Zero-padded to 64 hex digits, so hex_id(255) ends in ff. It serves as a group id in some tests
// and as a media id in others.
std::string hex_id(int n) {
  std::string id = fmt::format("{:064x}", n);
  return id;
}

// Base fixture: a fresh store in its own folder, a manual clock with a loop, and a recording page.
// A test spawns a task on f.loop and then calls pass(), which is what lets time go by and the task
// run. Log lines and events are collected along the way and counted afterwards.
class Upkeep : public ::testing::Test {
 protected:
  // The log capture is one instance shared by the tests in the process, so whatever an earlier
  // test left there is discarded first; otherwise it would be counted here.
  void SetUp() override {
    (void)LogCapture::instance().take();
    auto opened = store::Store::open(dir.path() / "db");
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
  }

  state::NetworkHandle& network() { return *f.handle; }
  // The Unix time is looked up when a task asks for it, so it follows pass(). The lambda holds
  // `this`, so a task using it must not outlive the fixture.
  TaskTime time() { return TaskTime{.clock = &f.clock, .unix_seconds = [this] { return unix_now; }}; }

  // Moves the clock forward by `total` in steps, letting the tasks run after each.
  void pass(runtime::Duration total, runtime::Duration step = 100ms) {
    // Lets newly spawned tasks run up to their first wait before the clock moves. Without it their
    // waits would start one step late.
    f.loop.poll();
    // The step is the precision of the test: a task notices a due time at the first step that
    // reaches it. A total that is not a multiple of the step is overshot, so 250 ms in 100 ms
    // steps moves the clock 300 ms.
    for (runtime::Duration t{}; t < total; t += step) {
      f.clock.advance(step);
      // Counted in milliseconds because a 100 ms step is zero whole seconds; ten such steps must
      // add up to one second of Unix time.
      unix_now_ms += std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
      unix_now = unix_now_ms / 1000;
      f.loop.poll();
    }
  }
  // take() hands over the captured lines, so they are added to `logged` and the full list is
  // returned. Counts made on the result therefore cover the whole test so far, not the time since
  // the last call.
  std::vector<std::string> lines() {
    for (auto& l : LogCapture::instance().take()) logged.push_back(std::move(l));
    return logged;
  }
  int events(std::string_view name) {
    int n = 0;
    for (const auto& e : app->events()) n += e.name == name ? 1 : 0;
    return n;
  }

  // Declared before the store because members are destroyed in reverse order: the fixture lets go
  // of the store before the folder is removed.
  quorbelle::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  state::testing::HandleFixture f;
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  // Has to stay 1,000 times unix_now, since pass() derives the seconds from this counter.
  std::int64_t unix_now_ms = 1'765'000'000'000;
  std::int64_t unix_now = 1'765'000'000;
  std::vector<std::string> logged;
};

// ---- the AutoNAT verdict

TEST_F(Upkeep, AnUndecidedNatIsTakenAsClosedAt60sAndADecidedOneIsLeftAlone) {
  // Each round has its own status and recorder, while the clock and the collected log lines carry
  // over from the first round to the second.
  for (std::string_view before : {"Desconocido", "Peer abierto"}) {
    SCOPED_TRACE(before);
    auto status = std::make_shared<state::Locked<ui::NetworkStatus>>();
    status->with([&](ui::NetworkStatus& s) { s.nat_status = std::string(before); });
    auto recorder = std::make_shared<RecordingAppHandle>();
    f.loop.spawn(run_autonat_verdict(recorder, status, time()));
    // Stops 100 ms short of the minute, where nothing may have changed yet; the 200 ms that follow
    // cross it.
    pass(59'900ms);
    EXPECT_EQ(status->get().nat_status, before);
    pass(200ms);
    const bool unknown = before == "Desconocido";
    EXPECT_EQ(status->get().nat_status, unknown ? "Peer cerrado (NAT)" : before);
    EXPECT_EQ(recorder->events().size(), unknown ? 1u : 0u);
    // One in both rounds: the first writes the line, and the second, whose status was already
    // decided, must not add another.
    EXPECT_EQ(count_containing(lines(), "[AUTONAT] No probe response after 60s, assuming NAT closed"), 1);
  }
}

// ---- the Vezuz auto-subscription

class AutoSubscribe : public Upkeep {
 protected:
  // The struct shares the fixture's role settings by pointer, so a set_roles() call made after the
  // task was spawned still reaches it.
  AutoSubscribeInputs inputs() {
    return AutoSubscribeInputs{.network = network(),
                               .store = store,
                               .lethe_config = lethe,
                               .nerve_enabled = nerve_enabled,
                               .nerve_scope = nerve_scope};
  }
  void set_roles(bool lethe_on, bool nerve_on, std::string scope) {
    // The configuration sits behind an asynchronous lock, so a small coroutine is run on the loop
    // to change it. The pointer and the flag are parameters because those are kept in the
    // coroutine's frame, whereas captures would belong to the temporary lambda.
    f.loop.run([](std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> l, bool on) -> runtime::Task<void> {
      auto guard = co_await l->lock();
      (**guard).enabled = on;
    }(lethe, lethe_on));
    nerve_enabled->set(nerve_on);
    nerve_scope->set(std::move(scope));
  }
  // Draining removes the commands, so each call reports just the topics asked for since the
  // previous one.
  std::vector<std::string> subscribed() {
    std::vector<std::string> topics;
    for (auto& c : f.drain()) {
      if (auto* s = std::get_if<NetworkCommand::Subscribe>(&c.kind)) topics.push_back(s->topic);
    }
    return topics;
  }

  std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> lethe = std::make_shared<state::AsyncLocked<ui::LetheConfig>>();
  std::shared_ptr<state::Locked<bool>> nerve_enabled = std::make_shared<state::Locked<bool>>(false);
  std::shared_ptr<state::Locked<std::string>> nerve_scope = std::make_shared<state::Locked<std::string>>("all");
  // The room of 1,024 entries matters: the burst test below sends more than that on purpose and
  // checks the exact number missed.
  runtime::BroadcastSender<std::string> groups = runtime::broadcast_channel<std::string>(1024);
};

// One running task goes through all the cases, with the roles switched between them. The expected
// lines show that the log carries the first eight characters of the id, a1b2c3d4 for a1b2c3d4e5,
// and a shorter id whole.
TEST_F(AutoSubscribe, FollowsNewGroupsOnlyWhileARoleThatFollowsTheDirectoryIsOn) {
  struct Case {
    const char* name;
    bool lethe_on;
    bool nerve_on;
    std::string scope;
    const char* id;
    bool subscribed;
    const char* line;
  };
  const Case cases[] = {
      {"nerve all", false, true, "all", "a1b2c3d4e5", true,
       "[LETHE-AUTO] subscribed to new directory group a1b2c3d4 (lethe_on=false nerve_all=true)"},
      {"vezuz", true, false, "all", "ffee", true,
       "[LETHE-AUTO] subscribed to new directory group ffee (lethe_on=true nerve_all=false)"},
      {"nerve other scope", false, true, "my_groups", "b1", false, nullptr},
      {"nerve off, scope all", false, false, "all", "c1", false, nullptr},
      {"joined group", true, true, "all", "joined-one", false, nullptr},
  };
  // This group is in the store as joined, so its case expects no subscription although both roles
  // are on.
  ASSERT_TRUE(store->groups().save_group(group("joined-one", "Joined")));
  f.loop.spawn(run_lethe_auto_subscribe(groups.subscribe(), inputs()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_roles(c.lethe_on, c.nerve_on, c.scope);
    ASSERT_TRUE(groups.send(c.id));
    pass(100ms);
    const auto topics = subscribed();
    EXPECT_EQ(topics, c.subscribed ? std::vector<std::string>{wire::group_topic(c.id)} : std::vector<std::string>{});
    if (c.line) {
      EXPECT_EQ(count_containing(lines(), c.line), 1);
    }
  }
  // Two of the five cases subscribe, and the collected log holds both lines; a line from any of
  // the other three would raise the count.
  EXPECT_EQ(count_containing(lines(), "[LETHE-AUTO] subscribed"), 2);
  // The task keeps no memory: the same id twice is subscribed twice.
  set_roles(true, false, "all");
  ASSERT_TRUE(groups.send("dd"));
  ASSERT_TRUE(groups.send("dd"));
  pass(100ms);
  EXPECT_EQ(subscribed().size(), 2u);
}

// A burst larger than the broadcast holds: the receiver falls behind, makes up
// for it from the directory, and keeps following new groups afterwards.
TEST_F(AutoSubscribe, ABurstBeyondTheBroadcastsRoomStillSubscribesEveryGroupAndTheTaskGoesOn) {
  set_roles(true, false, "all");
  ASSERT_TRUE(store->groups().save_group(group(hex_id(5), "Joined")));
  f.loop.spawn(run_lethe_auto_subscribe(groups.subscribe(), inputs()));
  // Brings the task to its wait on the receiver before the burst arrives.
  f.loop.poll();
  // An import of 1,100 new groups, sent before the task gets to run again.
  for (int i = 0; i < 1100; ++i) {
    // The directory entry is saved before the id is sent, because the directory is where the task
    // finds the ids it missed.
    ASSERT_TRUE(store->groups().save_directory_entry(group(hex_id(i), fmt::format("g{}", i))));
    ASSERT_TRUE(groups.send(hex_id(i)));
  }
  pass(100ms);
  const auto topics = subscribed();
  // The set counts each topic once, so a group met both in the directory and in the broadcast
  // would not disturb the totals.
  const std::set<std::string> distinct(topics.begin(), topics.end());
  // Ids 0 to 1099 make 1,100 groups, and group 5 is already joined. Id 0 is checked by name
  // because it is among the oldest entries, the ones pushed out when 1,100 messages meet room for
  // 1,024; the difference is the 76 in the log line.
  EXPECT_EQ(distinct.size(), 1099u);  // every one but the joined group
  EXPECT_EQ(distinct.count(wire::group_topic(hex_id(5))), 0u);
  EXPECT_EQ(distinct.count(wire::group_topic(hex_id(0))), 1u);
  EXPECT_EQ(count_containing(lines(), "[LETHE-AUTO] new directory groups missed (receiver lagged behind by 76 items)"),
            1);
  // Still running.
  ASSERT_TRUE(groups.send(hex_id(2000)));
  pass(100ms);
  EXPECT_EQ(subscribed(), std::vector<std::string>{wire::group_topic(hex_id(2000))});
  // Only a closed broadcast ends it.
  auto done = state::testing::start_void(f.loop, run_lethe_auto_subscribe(groups.subscribe(), inputs()));
  // Gives up the fixture's sender; the role inputs hold none, so the channel closes and the second
  // task can finish.
  groups.reset();
  pass(100ms);
  EXPECT_TRUE(*done);
}

// ---- reputation upkeep on a real store

class Reputation : public Upkeep {
 protected:
  std::string peer_text = crypto::PeerId::random().to_base58();
  // The pass lists a group's peers from its reputation rows, so a peer without a row would never
  // be looked at.
  void add_row(const std::string& group_id, const std::string& peer) {
    ASSERT_TRUE(store->reputation().ensure_reputation_row(group_id, peer));
  }
};

TEST_F(Reputation, APeerInTwoGroupsIsRecomputedInBothAndOnceGlobally) {
  ASSERT_TRUE(store->groups().save_group(group("g1", "One")));
  ASSERT_TRUE(store->groups().save_group(group("g2", "Two")));
  add_row("g1", peer_text);
  add_row("g2", peer_text);
  // Not base58 (the digit 0): skipped without a word.
  add_row("g1", "0notbase58");
  // Called directly, without the task around it, so the clock plays no part. Three rows exist but
  // a single distinct valid peer, which is why peers is 1 while groups is 2.
  const auto report = recompute_reputation(*store, *app, unix_now);
  EXPECT_EQ(report.peers, 1u);
  EXPECT_EQ(report.groups, 2u);
  EXPECT_EQ(count_containing(lines(), "[REPUTATION] Recalculated 1 peers across 2 groups"), 1);
  EXPECT_EQ(events("reputation-updated"), 1);
  // The recomputed score replaced the 0.5 of a new row in both groups, and the
  // global row averages them.
  auto global = store->reputation().get_global_reputation(peer_text);
  ASSERT_TRUE(global && *global);
  EXPECT_EQ((*global)->groups_active, 2);
  auto invalid = store->reputation().get_global_reputation("0notbase58");
  // Two layers: the outer value says the read worked, the inner one whether a row exists. The
  // skipped text never reaches the set of recomputed peers, so no global row is made for it.
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(invalid->has_value());
}

TEST_F(Reputation, NothingToRecomputeLogsAndEmitsNothing) {
  ASSERT_TRUE(store->groups().save_group(group("g1", "One")));
  // The joined group has no reputation rows, so the set of recomputed peers stays empty, and the
  // log line and the event both depend on that set.
  const auto report = recompute_reputation(*store, *app, unix_now);
  EXPECT_EQ(report.peers, 0u);
  EXPECT_EQ(count_containing(lines(), "[REPUTATION]"), 0);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(Reputation, OnlyRecordsStrictlyOlderThan180DaysExpire) {
  const std::int64_t now = unix_now;
  const Bytes sig(64, 1);
  ASSERT_TRUE(store->moderation().insert_like("l-old", "m1", "g1", "v1", 0.5, now - 15'552'001, sig));
  // Dated exactly at the cutoff, now - 15,552,000, and so kept; the record one second older goes.
  // The reports below form the same pair.
  ASSERT_TRUE(store->moderation().insert_like("l-edge", "m2", "g1", "v1", 0.5, now - 15'552'000, sig));
  ASSERT_TRUE(store->moderation().insert_report("r-old", "m3", "g1", "v1", 0.5, "spam", now - 15'552'001, sig));
  ASSERT_TRUE(store->moderation().insert_report("r-edge", "m4", "g1", "v1", 0.5, "spam", now - 15'552'000, sig));
  // A tombstone whose only report expires now goes in the same clean-up.
  ASSERT_TRUE(store->moderation().save_tombstone("m3", "g1", 1.0, now - 15'552'001));
  // Stays because the report r-edge on m4 survives, which leaves one orphan, m3, for the count
  // below.
  ASSERT_TRUE(store->moderation().save_tombstone("m4", "g1", 1.0, now - 15'552'000));
  const auto report = expire_moderation_records(*store, now);
  EXPECT_EQ(report.likes, 1u);
  EXPECT_EQ(report.reports, 1u);
  EXPECT_EQ(report.tombstones, 1u);
  EXPECT_EQ(count_containing(lines(), "[CLEANUP] Expired 1 likes, 1 reports, 1 orphaned tombstones"), 1);
  // The argument order differs between the calls: has_liked takes the group before the message,
  // insert_like the message before the group.
  EXPECT_TRUE(*store->moderation().has_liked("g1", "m2", "v1"));
  EXPECT_FALSE(*store->moderation().has_liked("g1", "m1", "v1"));
  // Nothing left to delete: no line.
  (void)expire_moderation_records(*store, now);
  // Still one, the line of the first clean-up: lines() returns everything logged so far.
  EXPECT_EQ(count_containing(lines(), "[CLEANUP]"), 1);
}

// The task's own timeline: the first clean-up in the first pass (at 60 s), so a
// node restarted within the hour still expires old records; then every 60th.
TEST_F(Reputation, TheFirstPassCleansUpThenEverySixtieth) {
  EXPECT_TRUE(cleans_up(0));
  EXPECT_FALSE(cleans_up(1));
  EXPECT_FALSE(cleans_up(59));
  EXPECT_TRUE(cleans_up(60));
  const Bytes sig(64, 1);
  // 20,000,000 seconds is about 231 days, well past the 180-day limit, so the first clean-up that
  // runs must delete it.
  ASSERT_TRUE(store->moderation().insert_like("l1", "m1", "g1", "v1", 0.5, unix_now - 20'000'000, sig));
  f.loop.spawn(run_reputation_maintenance(store, app, time()));
  // Stops one second before the first pass, so the like must still be there; the next two seconds
  // take the clock to 61 s and past it.
  pass(59s, 1s);
  EXPECT_TRUE(*store->moderation().has_liked("g1", "m1", "v1"));
  pass(2s, 1s);
  EXPECT_FALSE(*store->moderation().has_liked("g1", "m1", "v1"));
  EXPECT_EQ(count_containing(lines(), "[CLEANUP] Expired 1 likes, 0 reports, 0 orphaned tombstones"), 1);
  // Passes 2 to 60 do not clean up; the 61st (one hour later) does.
  ASSERT_TRUE(store->moderation().insert_like("l2", "m2", "g1", "v1", 0.5, unix_now - 20'000'000, sig));
  // Brings the clock to 3,601 s. Pass number 59 has run by then without cleaning up; number 60,
  // the next one that does, comes about a minute later, within the 80 s that follow.
  pass(3540s, 10s);
  EXPECT_TRUE(*store->moderation().has_liked("g1", "m2", "v1"));
  pass(80s, 10s);
  EXPECT_FALSE(*store->moderation().has_liked("g1", "m2", "v1"));
}

// ---- the DHT re-publish and the announcements, against the commands they send

TEST_F(Upkeep, JoinedGroupsArePutAt60sOneEvery100msAndAgainFourHoursLater) {
  for (const char* id : {"g1", "g2", "g3"}) ASSERT_TRUE(store->groups().save_group(group(id, id)));
  std::vector<std::string> keys;
  // Plays the network loop by noting the key of each record the task asks to put.
  f.serve([&](NetworkCommand& c) {
    if (auto* put = std::get_if<NetworkCommand::PutRecord>(&c.kind)) keys.push_back(put->key);
  });
  f.loop.spawn(run_dht_republish(store, network(), time()));
  // The 10 ms step is needed here: the puts are 100 ms apart, and the checks look 10 ms before and
  // exactly at each one.
  pass(59'990ms, 10ms);
  EXPECT_TRUE(keys.empty());
  // One put at 60 s, the next ones 100 ms apart; the line once the last is out.
  for (std::size_t put = 1; put <= 3; ++put) {
    // Each turn of the loop moves the clock 100 ms in all, 10 + 80 + 10. The first part reaches
    // the moment of the put (60.0 s, 60.1 s, 60.2 s) and the rest shows that no further put comes
    // early.
    pass(10ms, 10ms);
    EXPECT_EQ(keys.size(), put);
    EXPECT_EQ(count_containing(lines(), "[DHT] Re-published 3 joined groups to DHT"), put == 3 ? 1 : 0);
    pass(80ms, 10ms);
    EXPECT_EQ(keys.size(), put);
    pass(10ms, 10ms);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"grp:g1", "grp:g2", "grp:g3"}));
  // Four hours are 14,400 seconds. This stops a second short, at about 14,459 s, where the count
  // must not have moved; the next two seconds see all three keys put again.
  pass(14'399s, 1s);
  EXPECT_EQ(keys.size(), 3u);
  pass(2s, 10ms);
  EXPECT_EQ(keys.size(), 6u);
}

TEST_F(Upkeep, WithoutGroupsOnlyTheMemberCountsSpeakOnEveryPass) {
  std::vector<std::string> kinds;
  // Notes the name of any command whatever its kind, so the empty list checked below means that
  // none of the five tasks sent anything.
  f.serve([&](NetworkCommand& c) { kinds.emplace_back(c.name()); });
  auto counts = std::make_shared<MemberCounts>();
  f.loop.spawn(run_dht_republish(store, network(), time()));
  f.loop.spawn(run_membership_announce(store, network(), time()));
  f.loop.spawn(run_directory_reannounce(store, network(), Bytes{1, 2}, time()));
  f.loop.spawn(run_media_provider_announce(store, network(), dir.path(), time()));
  f.loop.spawn(run_member_count_refresh(store, network(), app, counts, time()));
  pass(400s, 1s);
  EXPECT_TRUE(kinds.empty());
  EXPECT_EQ(count_containing(lines(), "[DHT] Updated member counts for 0 groups"), 2);  // at 50 s and 350 s
  // The event goes out although there are no groups, once with each of the two log lines.
  EXPECT_EQ(events("group-members-updated"), 2);
  EXPECT_EQ(count_containing(lines(), "[DHT] Re-published"), 0);
  EXPECT_EQ(count_containing(lines(), "[ANNOUNCE]"), 0);
  EXPECT_EQ(count_containing(lines(), "[DHT] Announcing membership"), 0);
}

TEST_F(Upkeep, PlaceholderNamedGroupsAreAnnouncedOnTheDirectoryOnly) {
  struct Case {
    const char* name;
    bool own_topic;
  };
  // As the cases show, a lower-case "grupo_" or "group_" start marks a placeholder; a capital
  // letter or a missing underscore makes it an ordinary name. own_topic is the opposite of being a
  // placeholder.
  const Case cases[] = {{"grupo_ab12", false}, {"group_x", false}, {"Group_x", true}, {"grupo", true}, {"Fotos", true}};
  // Checks the name rule by itself first, so a wrong rule is told apart from a wrong announcement.
  for (const auto& c : cases) EXPECT_EQ(wire::is_placeholder_name(c.name), !c.own_topic) << c.name;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(store->groups().save_group(group(fmt::format("id{}", i), cases[i].name)));
  }
  std::vector<std::pair<std::string, wire::GossipEnvelope>> published;
  // Keeps the publish commands alone, decoded on arrival; value() makes a malformed envelope fail
  // the test here.
  f.serve([&](NetworkCommand& c) {
    if (auto* p = std::get_if<NetworkCommand::Publish>(&c.kind)) {
      published.emplace_back(p->topic, wire::GossipEnvelope::decode(p->data).value());
    }
  });
  const Bytes me{9, 9, 9};
  f.loop.spawn(run_directory_reannounce(store, network(), me, time()));
  // Stops inside the second after 45 s. The announcements all have to be out by then, since every
  // envelope is checked for the same Unix second.
  pass(46s, 50ms);
  std::map<std::string, int> directory_by_id;
  std::set<std::string> own_topic_ids;
  for (const auto& [topic, envelope] : published) {
    EXPECT_EQ(envelope.sender_peer_id, me);
    EXPECT_EQ(envelope.timestamp, 1'765'000'045);  // the Unix time when it was published, 45 s in
    // Both kinds of announcement carry an encoded group as payload. The envelope type differs: 8
    // on the directory topic, 7 on the group's own topic.
    auto g = wire::Group::decode(envelope.payload).value();
    if (topic == wire::directory_topic()) {
      EXPECT_EQ(envelope.envelope_type, 8);
      ++directory_by_id[g.id];
    } else {
      EXPECT_EQ(topic, wire::group_topic(g.id));
      EXPECT_EQ(envelope.envelope_type, 7);
      own_topic_ids.insert(g.id);
    }
  }
  // All five groups must appear on the directory topic, placeholders included; the loop below then
  // checks which of them also used their own topic.
  EXPECT_EQ(directory_by_id.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(own_topic_ids.count(fmt::format("id{}", i)), cases[i].own_topic ? 1u : 0u) << cases[i].name;
  }
  EXPECT_EQ(count_containing(lines(), "[ANNOUNCE] Re-announced 5 groups to directory + group topics"), 1);
}

TEST_F(Upkeep, MediaProvidersSkipEmptyAndMissingFiles) {
  const std::filesystem::path root = dir.path() / "media";
  std::filesystem::create_directories(root);
  // Three media ids for three situations: a file with content, a file of zero bytes, and no file
  // at all.
  const std::string full(64, 'a'), empty(64, 'b'), missing(64, 'c');
  std::ofstream(root / full) << "bytes";
  // Opening the stream creates the file and writing nothing leaves it empty.
  std::ofstream(root / empty);
  for (const auto& cid : {full, empty, missing}) {
    wire::ChatMessage m;
    // Four characters are enough to keep the ids apart here: m-aaaa, m-bbbb and m-cccc.
    m.id = "m-" + cid.substr(0, 4);
    m.group_id = "g1";
    m.timestamp = 1;
    m.media_cid = cid;
    ASSERT_TRUE(store->messages().insert_message(m));
  }
  std::vector<std::string> provided;
  f.serve([&](NetworkCommand& c) {
    if (auto* p = std::get_if<NetworkCommand::ProvideMedia>(&c.kind)) provided.push_back(p->cid);
  });
  f.loop.spawn(run_media_provider_announce(store, network(), dir.path(), time()));
  pass(35s, 100ms);
  // The skipped two are not offered to the network at all, and the summary line still accounts for
  // them: one announced and two skipped make the three ids.
  EXPECT_EQ(provided, std::vector<std::string>{full});
  EXPECT_EQ(count_containing(lines(), "[DHT] Bulk announce complete (1 announced, 2 skipped empty/missing)"), 1);
}

// ---- media health against the loop's answers

TEST(MediaHealthEntry, CountsLiveUserHoldersOnly) {
  const auto self = crypto::PeerId::random();
  std::vector<crypto::PeerId> users;
  for (int i = 0; i < 5; ++i) users.push_back(crypto::PeerId::random());
  const auto nerve1 = crypto::PeerId::random(), nerve2 = crypto::PeerId::random();
  const state::StringSet nerves = {nerve1.to_base58(), nerve2.to_base58()};
  struct Case {
    const char* name;
    state::PeerSet providers;
    state::PeerSet connected;
    std::size_t holders;
    std::uint64_t replicas;
  };
  // A provider is a holder if it is this node or is connected; this node needs no entry in the
  // connected set. Nerves count as holders but not as replicas, so two connected nerves give 2
  // holders and 0 replicas, and the user listed beside them drops out because it is not connected.
  const Case cases[] = {
      {"only this node", {self}, {}, 1, 1},
      {"this node and four users", {self, users[0], users[1], users[2], users[3]},
       {users[0], users[1], users[2], users[3]}, 5, 5},
      {"two nerves, one user away", {nerve1, nerve2, users[4]}, {nerve1, nerve2}, 2, 0},
      {"listed but not connected", {users[0]}, {users[1]}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = health_entry(c.providers, c.connected, nerves, self, 42);
    EXPECT_EQ(entry.holders.size(), c.holders);
    EXPECT_EQ(entry.replicas, c.replicas);
    EXPECT_EQ(entry.updated_at, 42u);
  }
}

class MediaHealth : public Upkeep {
 protected:
  void add_media(const std::string& cid) {
    wire::ChatMessage m;
    // The message id is built from the media id, which lets a test delete the message later
    // knowing just the media id.
    m.id = "m-" + cid;
    m.group_id = "g1";
    m.timestamp = 1;
    m.media_cid = cid;
    ASSERT_TRUE(store->messages().insert_message(m));
  }
  MediaHealthInputs inputs() {
    return MediaHealthInputs{.network = network(),
                             .store = store,
                             .app = app,
                             .nerve_peers = nerves,
                             .health = health,
                             .local_peer = self};
  }
  // Answers the loop's part: the connected peers, each CID's providers (this
  // node for every one), the pin requests.
  void serve() {
    // With no connected peers and this node as the sole provider, each media id ends up with one
    // replica. The tests rely on that to have every one of them sent out as a pin request.
    f.serve([this](NetworkCommand& c) {
      if (auto* g = std::get_if<NetworkCommand::GetConnectedPeers>(&c.kind)) {
        (void)g->reply.send({});
      } else if (auto* p = std::get_if<NetworkCommand::FindMediaProviders>(&c.kind)) {
        ++lookups;
        (void)p->reply.send(state::PeerSet{self});
      } else if (auto* r = std::get_if<NetworkCommand::PinRequests>(&c.kind)) {
        pins.push_back(r->items);
      }
    });
  }
  crypto::PeerId self = crypto::PeerId::random();
  std::shared_ptr<state::Locked<state::StringSet>> nerves = std::make_shared<state::Locked<state::StringSet>>();
  std::shared_ptr<HealthMap> health = std::make_shared<HealthMap>();
  int lookups = 0;
  // One entry per pin command, so the outer size counts the commands and an inner size the media
  // ids in one of them.
  std::vector<std::vector<state::PinItem>> pins;
};

TEST_F(MediaHealth, LooksUpInBatchesOfTenWithHalfSecondPauses) {
  for (int i = 0; i < 25; ++i) add_media(hex_id(i));
  serve();
  f.loop.spawn(run_media_health_check(inputs(), time()));
  // The first look-ups fall at 45 s, the last step of this call, so the extra poll after it gives
  // the task another turn to take up the answers.
  pass(45s, 1s);
  f.loop.poll();
  EXPECT_EQ(lookups, 10);  // the first batch, then a 500 ms pause
  pass(500ms, 500ms);
  // 25 media ids split into batches of 10, 10 and 5, which gives totals of 10, 20 and 25 at the
  // three checks.
  EXPECT_EQ(lookups, 20);
  pass(500ms, 500ms);
  EXPECT_EQ(lookups, 25);
  // Another half second after the last, shorter batch; then the summary line, the event and the
  // pin command are all out.
  pass(500ms, 500ms);
  EXPECT_EQ(count_containing(lines(), "[HEALTH] Updated health for 25 CIDs (connected peers: 0)"), 1);
  EXPECT_EQ(events("health-updated"), 1);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].size(), 25u);  // one replica each: at risk
  EXPECT_EQ(pins[0][0].replicas, 1u);
}

// Media the user deleted leave the map and are no longer sent to the nerves; a
// store that cannot be read drops nothing.
TEST_F(MediaHealth, DeletedMediaAreDroppedAndNoLongerPinned) {
  add_media(hex_id(1));
  add_media(hex_id(2));
  serve();
  f.loop.spawn(run_media_health_check(inputs(), time()));
  // Long enough for the first round, which starts at 45 s, to finish with both media ids.
  pass(47s, 500ms);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].size(), 2u);
  // Deleting the message removes the last mention of that media id, so the next round no longer
  // finds it.
  ASSERT_TRUE(store->messages().delete_message("g1", "m-" + hex_id(2)));
  // Each of the two 302 s stretches holds one more round; the pin count going from 1 to 2 confirms
  // it for this one.
  pass(302s, 500ms);
  ASSERT_EQ(pins.size(), 2u);
  ASSERT_EQ(pins[1].size(), 1u);
  EXPECT_EQ(pins[1][0].cid, hex_id(1));
  EXPECT_EQ(health->with([](auto& m) { return m.size(); }), 1u);
  ASSERT_TRUE(store->messages().delete_message("g1", "m-" + hex_id(1)));
  pass(302s, 500ms);
  // With an empty list no command is sent at all, so the count stays at 2 instead of gaining an
  // empty entry.
  EXPECT_EQ(pins.size(), 2u);  // nothing left to ask for
  EXPECT_EQ(health->with([](auto& m) { return m.size(); }), 0u);
}

// ---- the pumps

TEST_F(Upkeep, PeersPumpSendsAtMostOneEventPerTwoSeconds) {
  auto peers = std::make_shared<state::Locked<state::StringSet>>();
  auto changed = std::make_shared<std::atomic<bool>>(false);
  f.loop.spawn(run_peers_pump(app, peers, changed, time()));
  // The flag is never raised in this minute, so the ticks pass without an event. The pump ticks at
  // once and then every 2 s, which puts one exactly at 60 s.
  pass(60s, 500ms);
  EXPECT_EQ(events("peers-changed"), 0);
  // Ten new peers between two ticks: one event with the size at the tick.
  pass(500ms, 500ms);  // now 0.5 s after a tick
  // Ten raises of the flag leave it simply raised, so they fold into one event. The set is changed
  // before the flag goes up; the other way round, a tick in between could lower the flag and
  // report the old size.
  for (int i = 0; i < 10; ++i) {
    peers->with([&](auto& s) { s.insert(fmt::format("p{}", i)); });
    changed->store(true);
  }
  // Brings the clock from 60.5 s to the tick at 62 s.
  pass(1500ms, 500ms);
  ASSERT_EQ(events("peers-changed"), 1);
  EXPECT_EQ(app->events().back().payload, "10");
  // The set still holds ten peers, but the flag was lowered at the tick, so the five ticks in this
  // stretch stay silent.
  pass(10s, 500ms);
  EXPECT_EQ(events("peers-changed"), 1);
}

TEST_F(Upkeep, AnIntervalAfterALateTickComesAFullPeriodLater) {
  std::vector<runtime::TimePoint> ticks;
  // The lambda captures nothing and takes references as parameters: the coroutine outlives the
  // lambda object, so captures would dangle, while the clock and the vector live on in the test.
  f.loop.spawn([](runtime::Clock& clock, std::vector<runtime::TimePoint>& out) -> runtime::Task<void> {
    Interval interval(clock, 2s);
    for (;;) {
      Status ticked = co_await interval.tick();
      if (!ticked) co_return;
      out.push_back(clock.now());
    }
  }(f.clock, ticks));
  // Equal to the time of the first tick, as the clock has not moved since the spawn.
  const runtime::TimePoint t0 = f.clock.now();
  // The first tick comes without waiting, because an Interval starts out due at the moment it is
  // built; the second is then due at 2 s.
  f.loop.poll();
  f.clock.advance(5s);  // the task was held up past two due ticks
  f.loop.poll();
  // Now 6 s. A schedule pinned to 2, 4, 6 would tick here, but the late tick at 5 s moved the next
  // one to 7 s, so the final count of three also proves that this poll added nothing.
  f.clock.advance(1s);
  f.loop.poll();
  f.clock.advance(1s);
  f.loop.poll();
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[0], t0);
  EXPECT_EQ(ticks[1], t0 + 5s);  // late: one tick, not two
  EXPECT_EQ(ticks[2], t0 + 7s);  // a full period after the late one
}

TEST_F(Upkeep, AttestationsPumpHandsOverEachSecondsBatchOnce) {
  auto batch = std::make_shared<AttestationBatch>();
  f.loop.spawn(run_attestations_pump(app, batch, time()));
  // The ticks in these three seconds find the batch empty and emit nothing. The clock stops on a
  // tick, so the counts added next wait for the one at 4 s.
  pass(3s, 250ms);
  EXPECT_EQ(events("attestations-batch"), 0);
  batch->with([](auto& m) {
    m["cid-a"] = 3;
    m["cid-b"] = 1;
  });
  pass(1s, 250ms);
  ASSERT_EQ(events("attestations-batch"), 1);
  // Compared as parsed JSON, so key order and spacing in the payload do not matter.
  EXPECT_EQ(nlohmann::json::parse(app->events().back().payload), nlohmann::json({{"cid-a", 3}, {"cid-b", 1}}));
  // The pump took the entries out rather than copying them, which is why the three seconds that
  // follow bring no second event.
  EXPECT_TRUE(batch->with([](auto& m) { return m.empty(); }));
  pass(3s, 250ms);
  EXPECT_EQ(events("attestations-batch"), 1);
}

// The memory upkeep on a manual clock: the release waits until a period has
// passed with no bulk transfer noted, comes once per burst, and comes at once
// when HLS objects nobody read for the idle limit were dropped.
TEST(MemoryUpkeep, ReleasesOnceABurstIsOverAndWhenIdleHlsObjectsGo) {
  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  // Gets the same manual clock as the task, so the idle time of its objects moves with the periods
  // driven below.
  auto hls = std::make_shared<media::SharedHlsCache>(1 << 20, clock);
  int releases = 0;
  loop.spawn(run_memory_upkeep({.hls_cache = hls, .release = [&] { ++releases; }}, TaskTime{.clock = &clock}));
  loop.poll();
  // Notes the transfers first and moves the clock afterwards, so they belong to the period that is
  // just ending. It returns the total number of releases so far, not those of this period, so the
  // expected values never go down.
  const auto period = [&](int churn) {
    for (int i = 0; i < churn; ++i) io::note_memory_churn();
    clock.advance(kMemoryUpkeepEvery);
    loop.poll();
    return releases;
  };
  EXPECT_EQ(period(0), 0) << "nothing happened: nothing to give back";
  EXPECT_EQ(period(3), 0) << "inside the burst";
  EXPECT_EQ(period(2), 0) << "the burst goes on";
  EXPECT_EQ(period(0), 1) << "a quiet period after it";
  EXPECT_EQ(period(0), 1) << "once per burst";
  // A second burst of one transfer: still 1 while it lasts, then 2 after the quiet period in the
  // next line.
  EXPECT_EQ(period(1), 1);
  EXPECT_EQ(period(0), 2);

  {
    // The test is not a coroutine and cannot wait for the lock, so it tries once and requires
    // success; the task must not be holding it between polls. The block gives the lock back before
    // the clock moves on.
    auto guard = hls->mutex.try_lock();
    ASSERT_TRUE(guard);
    hls->cache.insert("seg", Bytes(1000, 7));
  }
  // Read back before the limit keeps it.
  const int periods_to_limit = static_cast<int>(kHlsIdleLimit / kMemoryUpkeepEvery);
  // Runs one period fewer than the limit, so the object is nearly idle long enough but must still
  // be there.
  for (int i = 0; i + 1 < periods_to_limit; ++i) EXPECT_EQ(period(0), 2);
  {
    auto guard = hls->mutex.try_lock();
    ASSERT_TRUE(guard);
    // This read restarts the idle time, which is the point of the step: by the end of the next
    // loop the object is older than the limit but has been unread for less than it.
    EXPECT_TRUE(hls->cache.get("seg"));
  }
  for (int i = 0; i + 1 < periods_to_limit; ++i) EXPECT_EQ(period(0), 2);
  // The period that completes the idle limit. No transfer was noted, so this release comes from
  // the dropped object alone.
  EXPECT_EQ(period(0), 3) << "the object unread for the limit went, and its memory with it";
  EXPECT_EQ(hls->cache.item_count(), 0u);
  // The cache is empty now, so a further quiet period releases nothing more.
  EXPECT_EQ(period(0), 3);
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
