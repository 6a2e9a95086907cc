// The group commands on a real store, a recorded network loop that answers as
// each test scripts it, loopback fake nerves and the manual clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/media/media_paths.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "desktop/commands/history_catchup.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/network/history_catch_up.h"
#include "desktop/state/testing/loopback_http_server.h"

namespace quorbelle::desktop::commands {
namespace {

using nlohmann::json;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using state::NetworkCommand;
using state::testing::LoopbackHttpServer;
using testing::Reply;
using namespace std::chrono_literals;

using GroupSender = runtime::OneshotSender<std::optional<wire::Group>>;

// Repeats one character to the 64 characters a group id has. The callers pass hex digits, so the
// result is accepted as an id. Such an id is no hash of a name and creator, so it never proves who
// created the group; tests that need a proven creator take the id from wire::Group::create
// instead.
std::string gid(char c) { return std::string(64, c); }

// Builds a record whose id is given rather than derived, so any creator in it is merely claimed.
// With the default argument it names no creator at all. The member count of 4 and the created_at
// of 100 are plain filler.
wire::Group group_record(const std::string& id, const std::string& name, Bytes creator = {}) {
  wire::Group g;
  g.id = id;
  g.name = name;
  g.description = "desc " + name;
  g.creator_peer_id = std::move(creator);
  g.created_at = 100;
  g.topic_ids = {wire::group_topic(id)};
  g.member_count = 4;
  return g;
}

// Keeps what the scripted loop is asked for and the senders with which a test answers later. The
// vectors only grow during a test, except repl_asked, which each replication query overwrites, so
// indexes into them count from the start of the test.
class GroupsTest : public testing::CommandsTest {
 protected:
  // The loop of these tests: subscriptions confirmed, DHT lookups held until
  // the test answers them (or lets them time out), member lookups answered with
  // `members`, connected peers with `connected`, replication queries with the
  // receivers the test keeps the senders of.
  void serve_scripted() {
    // A command holds one alternative, so at most one of these branches matches it. Commands
    // without a branch get no answer from here; tests look for those by name through
    // count_received.
    serve([this](NetworkCommand& c) {
      // The reply sender may be absent, which is why it is tested before use: a subscription sent
      // without one has nobody to confirm to.
      if (auto* s = std::get_if<NetworkCommand::Subscribe>(&c.kind); s && s->reply)
        (void)s->reply->send(Status{});
      if (auto* g = std::get_if<NetworkCommand::GetRecord>(&c.kind)) {
        dht_keys.emplace_back(g->key.begin(), g->key.end());
        // The answer comes in two stages. The receiver goes back at once, which tells the command
        // that the lookup has started, and the sender stays in dht_pending until the test uses it.
        // Destroying the sender ends the lookup with no record, while keeping it unused lets the
        // lookup time out.
        auto [tx, rx] = runtime::oneshot<std::optional<wire::Group>>();
        (void)g->reply.send(std::move(rx));
        dht_pending.push_back(std::move(tx));
      }
      // Both lists are read when the command arrives, so a test that changes `members` or
      // `connected` between two calls changes the next answer.
      if (auto* f = std::get_if<NetworkCommand::FindGroupMembers>(&c.kind)) (void)f->reply.send(members);
      if (auto* p = std::get_if<NetworkCommand::GetConnectedPeers>(&c.kind)) (void)p->reply.send(connected);
      if (auto* r = std::get_if<NetworkCommand::ReplQuery>(&c.kind)) {
        std::vector<state::ReplAnswerReceiver> receivers;
        // One channel is made for each asked peer, in the order of the query, so repl_pending[i]
        // answers for repl_asked[i]. That pairing holds for the first query of a test: a second
        // would append senders while repl_asked starts again.
        for (std::size_t i = 0; i < r->peers.size(); ++i) {
          auto [tx, rx] = runtime::oneshot<wire::ReplQueryResponse>();
          receivers.push_back(std::move(rx));
          repl_pending.push_back(std::move(tx));
        }
        repl_asked = r->peers;
        (void)r->reply.send(std::move(receivers));
      }
      if (auto* p = std::get_if<NetworkCommand::PutRecord>(&c.kind)) put_records.push_back(*p);
      if (auto* s = std::get_if<NetworkCommand::RequestSyncPage>(&c.kind)) sync_pages.push_back(*s);
      if (auto* s = std::get_if<NetworkCommand::SyncGroupFromPeers>(&c.kind)) member_syncs.push_back(*s);
    });
  }

  // For commands that can finish without the test stepping in. A refused command is recorded as a
  // failure and yields JSON null, on which a following at() throws, so the test stops there
  // instead of checking made-up values.
  json ok(const std::string& name, const std::string& args) {
    CommandReply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return json::parse(r.ok ? r.text : "null");
  }
  // Replaces the whole nerve list, one base URL to a line. The list may be written in the middle
  // of a test, which is how a catch-up already under way comes to find its nerves. A failed ASSERT
  // here ends this helper, not the calling test.
  void write_nerves(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    ASSERT_TRUE(write_file_atomic(dir / "nerve_nodes.txt", as_bytes(text)));
  }
  // Counts commands by name since the test began, so expectations built on it include those sent
  // by earlier steps of the same test.
  std::size_t count_received(std::string_view name) const {
    return static_cast<std::size_t>(std::count(received.begin(), received.end(), name));
  }
  // Waits (manual clock moving) until the DHT lookup is pending.
  bool dht_asked(std::size_t n = 1) {
    // `n` is the total number of lookups in the test, since answered ones stay in the vector. A
    // test's second lookup is therefore awaited with dht_asked(2) and answered through
    // dht_pending[1].
    return run_until([&] { return dht_pending.size() >= n; });
  }

  state::PeerSet members;
  std::vector<crypto::PeerId> connected;
  // Filled together with dht_pending, so the key and the sender of one lookup share an index.
  std::vector<std::string> dht_keys;
  std::vector<GroupSender> dht_pending;
  std::vector<runtime::OneshotSender<wire::ReplQueryResponse>> repl_pending;
  std::vector<crypto::PeerId> repl_asked;
  std::vector<NetworkCommand::PutRecord> put_records;
  std::vector<NetworkCommand::RequestSyncPage> sync_pages;
  std::vector<NetworkCommand::SyncGroupFromPeers> member_syncs;
};

// No peer id: the nerve catch-ups of these tests screen no own rows.
const Bytes kNoPeer;

// ---- group ids, create, list, leave, switch

TEST(GroupIdTest, IsTheHashOfNameCreatorAndNanosecondsLittleEndian) {
  // The six bytes are padded with 0x01 to 38, which gives a fixed creator and so a reproducible
  // hash.
  Bytes creator = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  creator.resize(38, 0x01);
  // The expected ids are written out because nodes must derive the same id from the same input. A
  // change in field order, integer width or byte order would show here, while a test that computed
  // both sides would still pass.
  EXPECT_EQ(wire::group_id_for("Amigos del barrio", creator, 1700000000123456789),
            "72ec887c75d7acfb9c0864eda95fff62653ae6282e8ddc0c3eac0958aa06f731");
  // The same name and creator with another time give another id, and a time of zero is hashed like
  // any other.
  EXPECT_EQ(wire::group_id_for("Amigos del barrio", creator, 0),
            "2e590351eee603fe06f379df5da8f3871748b31c0eb262555b0e3a775c001257");
}

TEST_F(GroupsTest, CreateFollowsStoresAndAnnouncesThreeSecondsLater) {
  serve_scripted();
  // The tags are out of order and hold a duplicate on purpose: they must be stored just as given,
  // neither sorted nor merged.
  const json item = ok("create_new_group", R"({"name":"Amigos","description":"d","tags":["b","a","b"]})");
  const std::string id = item.at("id");
  EXPECT_TRUE(is_lower_hex_id(id));
  EXPECT_EQ(item,
            json::parse(fmt::format(R"({{"id":"{}","name":"Amigos","description":"d","message_count":0,)"
                                    R"("total_size":0,"is_current":true,"is_creator":true}})",
                                    id)));
  EXPECT_EQ(subscribed, (std::vector<std::string>{wire::group_topic(id)}));
  EXPECT_EQ(count_received("ProvideGroupMembership"), 1u);
  // Two layers are checked: the outer one says whether the store could be read, the inner one
  // whether the group exists. The same double test or double dereference recurs wherever a group
  // or directory entry is read.
  auto stored = store->groups().get_group(id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->topic_ids, (std::vector<std::string>{wire::group_topic(id)}));
  EXPECT_EQ((*stored)->tags, (std::vector<std::string>{"b", "a", "b"}));
  // The creator is the first member, so a new group starts at 1 and not at 0.
  EXPECT_EQ((*stored)->member_count, 1u);
  EXPECT_EQ((*stored)->creator_name, "Ana");
  EXPECT_EQ((*stored)->creator_peer_id, peer.to_bytes());
  EXPECT_TRUE(*store->groups().get_directory_entry(id));
  const json list = ok("list_groups", "{}");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("is_current"), true);
  EXPECT_EQ(list[0].at("is_creator"), true);

  // Nothing is announced before 3 s.
  advance(2900ms);
  // At 2.9 s the timer has not fired; the next step takes the clock to 3.1 s, just past the delay.
  EXPECT_TRUE(published.empty());
  advance(200ms);
  // Waiting for the DHT record and then requiring both gossip messages at once also fixes the
  // order: the messages must already be out when the record is put.
  ASSERT_TRUE(run_until([&] { return put_records.size() == 1; }));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].topic, wire::group_topic(id));
  EXPECT_EQ(published[1].topic, "qrbl3/directory");
  auto meta = wire::GossipEnvelope::decode(published[0].data);
  auto announce = wire::GossipEnvelope::decode(published[1].data);
  ASSERT_TRUE(meta && announce);
  EXPECT_EQ(meta->envelope_type, 7);
  EXPECT_EQ(announce->envelope_type, 8);
  EXPECT_EQ(meta->sender_peer_id, peer.to_bytes());
  // A present-day time is about 1.7e9 in seconds and 1.7e12 in milliseconds, so a bound of 1e11
  // separates the two units with room on both sides.
  EXPECT_LT(meta->timestamp, 100'000'000'000);  // seconds, not milliseconds
  // One encoding of the group serves three places: the group topic as type 7, the directory topic
  // as type 8, and the DHT value. Decoded, it must equal the stored group, so nothing is lost or
  // added on the way out.
  EXPECT_EQ(meta->payload, announce->payload);
  EXPECT_EQ(put_records[0].key, "grp:" + id);
  EXPECT_EQ(put_records[0].value, meta->payload);
  EXPECT_EQ(*wire::Group::decode(meta->payload), **stored);

  // Two groups of one name get two ids.
  const json again = ok("create_new_group", R"({"name":"Amigos","description":"","tags":[]})");
  EXPECT_NE(again.at("id"), id);
  EXPECT_EQ(ok("list_groups", "{}").size(), 2u);
}

TEST_F(GroupsTest, WithTheLoopGoneNothingIsCreatedOrJoined) {
  net.stop_loop();
  CommandReply created = call("create_new_group", R"({"name":"x","description":"","tags":[]})");
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.text, "Network task dropped");
  // A subscription that fails must leave neither a group nor a directory entry behind, otherwise
  // the list would show a group that the node does not follow.
  EXPECT_TRUE(store->groups().list_groups()->empty());
  EXPECT_TRUE(store->groups().list_directory()->empty());
  EXPECT_EQ(call("join_group", R"({"groupId":")" + gid('a') + R"("})").text, "Network task dropped");
  // Questions about the network do not fail when the loop is gone: the member count falls back to
  // 0, and the statistics to a pair of zeros.
  EXPECT_EQ(call("get_group_members_count", R"({"groupId":"g"})").text, "0");
  EXPECT_EQ(call("get_directory_stats").text, "[0,0]");
}

TEST_F(GroupsTest, ListGroupsCountsAndMarks) {
  serve_scripted();
  EXPECT_EQ(ok("list_groups", "{}"), json::array());
  // Groups are saved straight into the store to control their creators. Group a names this node's
  // own peer and group b a random one, so is_creator must come out true for a and false for b.
  ASSERT_TRUE(store->groups().save_group(group_record(gid('a'), "A", peer.to_bytes())));
  ASSERT_TRUE(store->groups().save_group(group_record(gid('b'), "B", crypto::PeerId::random().to_bytes())));
  wire::ChatMessage m;
  m.id = "m1";
  m.group_id = gid('b');
  m.media_cid = gid('c');
  // The message carries a media file of 700 bytes, which makes group b's total_size 700 and its
  // message_count 1, while group a stays at zero for both.
  m.media_size = 700;
  ASSERT_TRUE(store->messages().insert_message(m));
  json list = ok("list_groups", "{}");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& item : list) {
    EXPECT_EQ(item.at("is_current"), false);
    EXPECT_EQ(item.at("is_creator"), item.at("id") == gid('a'));
    EXPECT_EQ(item.at("message_count"), item.at("id") == gid('b') ? 1 : 0);
    EXPECT_EQ(item.at("total_size"), item.at("id") == gid('b') ? 700 : 0);
  }
  // A command without a result answers with the JSON text null, which is a success and not a
  // missing reply.
  EXPECT_EQ(call("switch_group", R"({"groupId":")" + gid('b') + R"("})").text, "null");
  list = ok("list_groups", "{}");
  for (const auto& item : list) EXPECT_EQ(item.at("is_current"), item.at("id") == gid('b'));
  // A group that is not joined may be current; no listed item is marked then.
  ok("switch_group", R"({"groupId":"elsewhere"})");
  for (const auto& item : ok("list_groups", "{}")) EXPECT_EQ(item.at("is_current"), false);
}

TEST_F(GroupsTest, LeavingStopsFollowingAndAnnouncingButKeepsTheHistory) {
  serve_scripted();
  const std::string id = ok("create_new_group", R"({"name":"G","description":"","tags":[]})").at("id");
  wire::ChatMessage m;
  m.id = "m1";
  m.group_id = id;
  ASSERT_TRUE(store->messages().insert_message(m));
  // A count is planted in the cache so that its removal by leave_group can be seen at the end.
  app->group_member_counts->with([&](auto& counts) { counts[id] = 5; });
  // Leaving a group that was never joined still sends the unsubscription and the stop of
  // providing, but must not touch the current group. This is why two of each are counted below.
  ok("leave_group", R"({"groupId":"other"})");
  EXPECT_EQ(app->current_group->get(), id);
  EXPECT_EQ(call("leave_group", R"({"groupId":")" + id + R"("})").text, "null");
  EXPECT_EQ(unsubscribed, (std::vector<std::string>{wire::group_topic("other"), wire::group_topic(id)}));
  EXPECT_EQ(count_received("StopProvidingGroupMembership"), 2u);
  EXPECT_EQ(app->current_group->get(), std::nullopt);
  EXPECT_FALSE(*store->groups().get_group(id));
  // The directory entry outlives the membership, so the group can still be found and joined again
  // without asking the network.
  EXPECT_TRUE(*store->groups().get_directory_entry(id));
  EXPECT_EQ(*store->messages().count_group_messages(id), 1);
  // The cached count no longer holds this node; the next call asks again.
  EXPECT_TRUE(app->group_member_counts->with([&](auto& counts) { return !counts.contains(id); }));
}

TEST_F(GroupsTest, SwitchingKeepsJoinedGroupsFollowedAndCatchesUpFromTheNewestMessage) {
  serve_scripted();
  const crypto::PeerId nerve = crypto::PeerId::random();
  // Opening a group asks a nerve peer for a page of history, so at least one nerve must be known
  // before the switches for requests to appear.
  net.handle->nerve_peer_ids->with([&](auto& s) { s.insert(nerve.to_base58()); });
  ASSERT_TRUE(store->groups().save_group(group_record(gid('a'), "A")));
  ASSERT_TRUE(store->groups().save_group(group_record(gid('b'), "B")));
  wire::ChatMessage m;
  m.id = "m1";
  m.group_id = gid('b');
  m.timestamp = 1234;
  ASSERT_TRUE(store->messages().insert_message(m));

  ok("switch_group", R"({"groupId":")" + gid('a') + R"("})");
  ok("switch_group", R"({"groupId":")" + gid('b') + R"("})");
  ok("switch_group", R"({"groupId":")" + gid('b') + R"("})");
  // Opening the group that is already open subscribes again; the repeated topic is expected here
  // and nothing is unsubscribed for it.
  EXPECT_EQ(subscribed, (std::vector<std::string>{wire::group_topic(gid('a')), wire::group_topic(gid('b')),
                                                  wire::group_topic(gid('b'))}));
  // Group a is joined: opening b must not stop its messages.
  EXPECT_TRUE(unsubscribed.empty());
  // A group opened without being joined is let go when another one opens.
  ok("switch_group", R"({"groupId":"preview"})");
  ok("switch_group", R"({"groupId":")" + gid('a') + R"("})");
  EXPECT_EQ(unsubscribed, (std::vector<std::string>{wire::group_topic("preview")}));

  // There is one request for each of the five switches: a, b, b, preview and a, with a single
  // nerve known. The first starts from 0 because group a has no messages, the second from 1234,
  // the time of group b's newest message.
  ASSERT_TRUE(run_until([&] { return sync_pages.size() == 5; }));
  EXPECT_EQ(sync_pages[0].after_ts, 0u);
  EXPECT_EQ(sync_pages[1].after_ts, 1234u);
  EXPECT_EQ(sync_pages[1].group_id, gid('b'));
  EXPECT_EQ(sync_pages[1].peer, nerve);
}

// ---- join_group

TEST_F(GroupsTest, JoinTakesTheDirectoryEntryWithoutAskingAnyoneElse) {
  serve_scripted();
  LoopbackHttpServer nerve_server;
  write_nerves({nerve_server.base_url()});
  wire::Group entry = group_record(gid('d'), "Ciclismo");
  // With the topics removed from the entry, the join has to supply the group's own topic itself;
  // otherwise the node would hold a group it follows nowhere.
  entry.topic_ids.clear();
  ASSERT_TRUE(store->groups().save_directory_entry(entry));
  const json item = ok("join_group", R"({"groupId":")" + gid('d') + R"("})");
  EXPECT_EQ(item, json::parse(fmt::format(
                      R"({{"id":"{}","name":"Ciclismo","description":"desc Ciclismo",)"
                      R"("message_count":0,"total_size":0,"is_current":true,"is_creator":false}})",
                      gid('d'))));
  EXPECT_TRUE(dht_keys.empty());
  auto joined = store->groups().get_group(gid('d'));
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->topic_ids, (std::vector<std::string>{wire::group_topic(gid('d'))}));
  EXPECT_EQ(app->current_group->get(), gid('d'));
  // Announced on the directory topic 5 s later, as a type-8 envelope only.
  advance(4900ms);
  EXPECT_TRUE(published.empty());
  advance(200ms);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, "qrbl3/directory");
  EXPECT_EQ(wire::GossipEnvelope::decode(published[0].data)->envelope_type, 8);
  // A joiner spreads the directory announcement alone. The type-7 message and the DHT record are
  // sent on creation, and a join must add neither.
  EXPECT_TRUE(put_records.empty());
  // No DHT or nerve request for the name: the one "/group?" the nerve sees is
  // the history catch-up's, which every join starts and which asks for the
  // messages right after it.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    // A path counts when the text stands at its very start, so the query part cannot cause a
    // match.
    for (const std::string& path : nerve_server.requests()) n += path.find(what) == 0 ? 1 : 0;
    return n;
  };
  // The catch-up asks for the group before it asks for messages. Once a messages request has been
  // seen, the number of group requests is settled, and exactly one proves that the join itself
  // sent none.
  ASSERT_TRUE(run_until([&] { return count("/messages?") >= 1; }));
  EXPECT_EQ(count("/group?"), 1u);
}

TEST_F(GroupsTest, JoinUsesTheDhtRecordButNeverItsCreatorForAKnownGroup) {
  serve_scripted();
  LoopbackHttpServer nerve_server;
  write_nerves({nerve_server.base_url()});
  // A joined group this node knows the creator of, without a directory entry.
  const Bytes real_creator = crypto::PeerId::random().to_bytes();
  wire::Group known = group_record(gid('e'), "Real", real_creator);
  known.creator_name = "Rosa";
  ASSERT_TRUE(store->groups().save_group(known));
  // The command is started, not awaited: its reply stays empty until the test has answered the DHT
  // lookup, which happens in between.
  Reply reply = start("join_group", R"({"groupId":")" + gid('e') + R"("})");
  ASSERT_TRUE(dht_asked());
  EXPECT_EQ(dht_keys[0], "grp:" + gid('e'));
  // The record names this node as creator, so that accepting it would turn is_creator true and be
  // noticed. The new name is taken over, while the known creator and creator name stay, because
  // the id does not prove the claim.
  wire::Group claimed = group_record(gid('e'), "Renamed", peer.to_bytes());
  claimed.creator_name = "Mallory";
  ASSERT_TRUE(dht_pending[0].send(claimed));
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  ASSERT_TRUE((*reply)->ok) << (*reply)->text;
  auto joined = store->groups().get_group(gid('e'));
  EXPECT_EQ((*joined)->name, "Renamed");
  EXPECT_EQ((*joined)->creator_peer_id, real_creator);
  EXPECT_EQ((*joined)->creator_name, "Rosa");
  EXPECT_EQ(json::parse((*reply)->text).at("is_creator"), false);
  // The nerve (which knows no group) is not asserted on: the history catch-up that
  // every join starts asks it for the group at a moment of its own.
}

// A DHT record is signed by nobody: a group this node does not know yet takes its
// name and texts from one, never a creator, whether it is joined or looked up,
// and the directory entry it leaves names none either. So whoever stored the
// record cannot delete the group; the creator's own record names it later.
TEST_F(GroupsTest, ADhtRecordNamesNoCreatorOfAGroupNotKnownYet) {
  serve_scripted();
  const Bytes forger = crypto::PeerId::random().to_bytes();
  Reply reply = start("join_group", R"({"groupId":")" + gid('9') + R"("})");
  ASSERT_TRUE(dht_asked());
  // The id is a row of nines and proves no creator, so the forger must be dropped from both the
  // joined group and the directory entry, while the name is still used.
  ASSERT_TRUE(dht_pending[0].send(group_record(gid('9'), "Forjado", forger)));
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  ASSERT_TRUE((*reply)->ok) << (*reply)->text;
  const wire::Group joined = **store->groups().get_group(gid('9'));
  EXPECT_EQ(joined.name, "Forjado");
  EXPECT_EQ(joined.creator_peer_id, Bytes{});
  EXPECT_EQ((**store->groups().get_directory_entry(gid('9'))).creator_peer_id, Bytes{});

  // Looked up, with this node itself named as the creator.
  reply = start("lookup_group", R"({"groupId":")" + gid('8') + R"("})");
  ASSERT_TRUE(dht_asked(2));
  // Naming this node is the telling case: were the claim kept, the page would offer the user a
  // group to delete that is not theirs.
  ASSERT_TRUE(dht_pending[1].send(group_record(gid('8'), "Mio", peer.to_bytes())));
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  ASSERT_TRUE((*reply)->ok) << (*reply)->text;
  EXPECT_EQ(json::parse((*reply)->text).at("is_creator"), false);
  EXPECT_EQ((**store->groups().get_directory_entry(gid('8'))).creator_peer_id, Bytes{});
}

TEST_F(GroupsTest, JoinWaitsFiveSecondsForTheDhtThenAsksTheNervesInTurn) {
  serve_scripted();
  LoopbackHttpServer empty_name, amigos, never_asked;
  // The three nerves cover three cases: an empty name counts as no answer and the next nerve is
  // tried, the first real name ends the search, and the nerve after it is not asked for the name.
  empty_name.serve_body("/group?id=" + gid('f'), R"({"name":""})");
  amigos.serve_body("/group?id=" + gid('f'), R"({"name":"Amigos","description":"ignored"})");
  never_asked.serve_body("/group?id=" + gid('f'), R"({"name":"Otro"})");
  // The first URL ends in two slashes. The exact request path expected further down shows that
  // they are removed before the path is appended.
  write_nerves({empty_name.base_url() + "//", amigos.base_url(), never_asked.base_url()});
  (void)LogCapture::instance().take();
  Reply reply = start("join_group", R"({"groupId":")" + gid('f') + R"("})");
  ASSERT_TRUE(dht_asked());
  // At 4.9 s the DHT may still answer, so there is neither a reply nor a nerve request. The next
  // step reaches 5.1 s, past kDhtLookupLimit, and the nerves get their turn.
  advance(4900ms);
  EXPECT_FALSE(reply->has_value());
  EXPECT_TRUE(empty_name.requests().empty());
  advance(200ms);
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  ASSERT_TRUE((*reply)->ok) << (*reply)->text;
  EXPECT_EQ(json::parse((*reply)->text).at("name"), "Amigos");
  // From a nerve only the name is taken: the description it sent is left out, and the stored group
  // has no creator and a member count of 0.
  EXPECT_EQ(json::parse((*reply)->text).at("description"), "");
  EXPECT_EQ(empty_name.requests().at(0), "/group?id=" + gid('f'));
  EXPECT_EQ(amigos.requests().at(0), "/group?id=" + gid('f'));
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[JOIN] DHT lookup timed out for group ffffffff"), 1);
  EXPECT_EQ(count_containing(lines, "[JOIN] Nerve resolved group name: 'Amigos'"), 1);
  auto joined = store->groups().get_group(gid('f'));
  EXPECT_EQ((*joined)->member_count, 0u);
  EXPECT_TRUE((*joined)->creator_peer_id.empty());
  EXPECT_TRUE(*store->groups().get_directory_entry(gid('f')));
  // The catch-ups started by the join may ask the third nerve; the name came from the second.
  for (const std::string& path : never_asked.requests()) EXPECT_EQ(path.find("/group?"), std::string::npos);
}

TEST_F(GroupsTest, JoinWithNoSourceMakesAPlaceholderThatIsNeitherListedNorAnnounced) {
  serve_scripted();
  Reply reply = start("join_group", R"({"groupId":")" + gid('1') + R"("})");
  ASSERT_TRUE(dht_asked());
  // Destroying the sender ends the lookup without a record, so the join need not sit out the five
  // seconds. No nerve list exists either, which leaves no source for a name.
  dht_pending[0].reset();  // the loop dropped the lookup
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  const json item = json::parse((*reply)->text);
  // The placeholder is "grupo_" followed by the first eight characters of the id.
  EXPECT_EQ(item.at("name"), "grupo_11111111");
  EXPECT_FALSE(*store->groups().get_directory_entry(gid('1')));
  // Six seconds lie beyond the five after which a join with a known name is announced. The silence
  // therefore means that no announcement was planned, and not that it is still to come.
  advance(6s);
  EXPECT_TRUE(published.empty());
  // Even under a placeholder the node is a member and offers itself as one, so that others can
  // find it for the group.
  EXPECT_EQ(count_received("ProvideGroupMembership"), 1u);
}

TEST_F(GroupsTest, ADhtRecordOfAnotherGroupIsNoRecord) {
  serve_scripted();
  Reply reply = start("lookup_group", R"({"groupId":")" + gid('2') + R"("})");
  ASSERT_TRUE(dht_asked());
  // The lookup was for the group of twos, and the record carries the id of the group of threes. It
  // must be discarded as if nothing had been found, and must not enter the directory under either
  // id.
  ASSERT_TRUE(dht_pending[0].send(group_record(gid('3'), "Impostor")));
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  EXPECT_EQ((*reply)->text, "null");
  EXPECT_TRUE(store->groups().list_directory()->empty());
}

TEST_F(GroupsTest, JoinStartsBothCatchUpsAndTheNerveOneKeepsToTheGroup) {
  serve_scripted();
  const crypto::PeerId nerve_peer = crypto::PeerId::random();
  net.handle->nerve_peer_ids->with([&](auto& s) { s.insert(nerve_peer.to_base58()); });
  const std::string id = gid('7');
  // A message stored earlier, from its real sender.
  wire::ChatMessage earlier;
  // This message is already stored. The nerve will send the same id with another sender and text,
  // and the stored row has to win.
  earlier.id = "m-old";
  earlier.group_id = id;
  earlier.sender_peer_id = crypto::PeerId::random().to_bytes();
  earlier.text = "original";
  earlier.timestamp = 5000;
  ASSERT_TRUE(store->messages().insert_message(earlier));

  LoopbackHttpServer nerve;
  nerve.serve_body("/group?id=" + id, R"({"name":"Senderismo"})");
  const std::string forged_sender = to_hex(crypto::PeerId::random().to_bytes());
  // The nerve is asked from 0 although a message with time 5000 is stored. Of the four entries,
  // m-new and m-media are to be added, m-other is dropped because it belongs to another group, and
  // m-old must not overwrite the stored message.
  nerve.serve_body(
      "/messages?group_id=" + id + "&after=0&limit=1000",
      json{{"messages",
            {{{"id", "m-new"}, {"group_id", id}, {"text", "hola"}, {"timestamp", 60}},
             {{"id", "m-other"}, {"group_id", gid('8')}, {"text", "otro grupo"}, {"timestamp", 61}},
             {{"id", "m-old"}, {"group_id", id}, {"sender_peer_id", forged_sender}, {"text", "forged"}},
             {{"id", "m-media"}, {"group_id", id}, {"media_cid", gid('9')}, {"timestamp", 62}}}}}
          .dump());
  // The DHT and the first nerve request give the name: the group is joined
  // under a placeholder only when nothing does, so give it none here.
  Reply reply = start("join_group", R"({"groupId":")" + id + R"("})");
  ASSERT_TRUE(dht_asked());
  // The catch-up starts with no nerve list on disk and waits for one, so the join gets its
  // placeholder first and the real name can arrive later.
  dht_pending[0].reset();
  // With the nerve list written only now, the name comes from the catch-up.
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  EXPECT_EQ(json::parse((*reply)->text).at("name"), "grupo_77777777");
  write_nerves({nerve.base_url()});
  (void)LogCapture::instance().take();
  // The members are asked, from the newest message of the others less the
  // look-back, and that gap is recorded for a restart to go on with.
  ASSERT_EQ(member_syncs.size(), 1u);
  EXPECT_EQ(member_syncs[0].group_id, id);
  EXPECT_EQ(member_syncs[0].gap_from, 5000 - network::HistoryCatchUp::kLookbackSeconds);
  EXPECT_EQ((*store->history().gap(id))->gap_from, 5000 - network::HistoryCatchUp::kLookbackSeconds);
  // A nerve peer is known, so opening the group would have asked it for a page. The join goes
  // through the member sync instead and must not send both.
  EXPECT_TRUE(sync_pages.empty());
  advance(5s);
  // Polls for the message event, because the rename and its event come first; once it is there,
  // both effects can be checked.
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : events.events()) {
      if (e.name == "new-message") return true;
    }
    return false;
  }));
  EXPECT_EQ((*store->groups().get_group(id))->name, "Senderismo");
  EXPECT_EQ(*store->messages().count_group_messages(id), 3);  // m-old, m-new, m-media
  EXPECT_FALSE(*store->messages().count_group_messages(gid('8')));
  EXPECT_EQ(*store->messages().get_message_text("m-old"), "original");
  EXPECT_EQ(**store->messages().get_message_sender(id, "m-old"), earlier.sender_peer_id);
  const auto seen = events.events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "groups-changed");
  // Payloads are JSON text, so a string payload includes its own quotation marks.
  EXPECT_EQ(seen[0].payload, "\"name-updated\"");
  EXPECT_EQ(seen[1].name, "new-message");
  EXPECT_EQ(seen[1].payload, "\"sync\"");
  const auto lines = LogCapture::instance().take();
  // The 4 equals the number of entries in the nerve's answer, not the two that were added to the
  // store.
  EXPECT_EQ(count_containing(lines, "Synced 4 history msgs from nerve for group " + id), 1);
  EXPECT_EQ(count_containing(lines, "[MEDIA] 1 media files pending from nerve history sync"), 1);

  // A nerve may not rename a group that has its real name.
  auto renamer = std::make_unique<LoopbackHttpServer>();
  renamer->serve_body("/group?id=" + id, R"({"name":"Spam"})");
  write_nerves({renamer->base_url()});
  bool finished = false;
  // The coroutine takes what it needs as parameters and captures nothing. Parameters live in the
  // coroutine's frame, whereas captures would belong to the lambda object, which is gone after
  // this statement while the coroutine still runs. The pointers passed in must outlive it.
  net.loop.spawn([](auto* self, std::string group, bool* done) -> runtime::Task<void> {
    co_await sync_group_history_from_nerves(&self->events, self->dir.path(), self->store, group, kNoPeer,
                                            self->net.clock);
    *done = true;
  }(this, id, &finished));
  ASSERT_TRUE(run_until([&] { return finished; }));
  EXPECT_EQ((*store->groups().get_group(id))->name, "Senderismo");
  EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(GroupsTest, TheNerveCatchUpWaitsUpToThirtySecondsForANerveList) {
  serve(nullptr);
  bool finished = false;
  net.loop.spawn([](GroupsTest* self, bool* done) -> runtime::Task<void> {
    co_await sync_group_history_from_nerves(&self->events, self->dir.path(), self->store, gid('5'), kNoPeer,
                                            self->net.clock);
    *done = true;
  }(this, &finished));
  // Drains the ready work so that the coroutine reaches its first wait before the clock moves.
  // Time advanced earlier would pass before its timer is set, and the thirty seconds would not be
  // counted in full.
  while (net.loop.poll() > 0) {
  }
  advance(30s);
  EXPECT_TRUE(finished);

  LoopbackHttpServer nerve;
  finished = false;
  net.loop.spawn([](GroupsTest* self, bool* done) -> runtime::Task<void> {
    co_await sync_group_history_from_nerves(&self->events, self->dir.path(), self->store, gid('5'), kNoPeer,
                                            self->net.clock);
    *done = true;
  }(this, &finished));
  while (net.loop.poll() > 0) {
  }
  // At 20 s the wait is still open. The list is written then, and the next five seconds suffice
  // for the catch-up to notice it, well before the limit of thirty.
  advance(20s);
  EXPECT_FALSE(finished);
  write_nerves({nerve.base_url()});
  advance(5s);
  ASSERT_TRUE(run_until([&] { return finished; }));
  EXPECT_EQ(nerve.requests().size(), 2u);
}

TEST_F(GroupsTest, ATypedIdThatIsNoGroupIdIsNeverSentToANerveNorTheDhtNorJoined) {
  serve_scripted();
  LoopbackHttpServer nerve;
  write_nerves({nerve.base_url()});
  // The samples have characters that would change a query, parts that would change a path, and a
  // length far beyond an id. The check has to come before any use of the text in a URL, a DHT key
  // or a topic.
  for (const std::string& typed : {std::string("x&admin=1"), std::string("../../x"), std::string(5000, 'z')}) {
    SCOPED_TRACE(typed.substr(0, 12));
    // The two commands refuse differently: a lookup answers null, as for a group that was not
    // found, while a join fails with an error.
    EXPECT_EQ(call("lookup_group", json{{"groupId", typed}}.dump()).text, "null");
    const auto joined = call("join_group", json{{"groupId", typed}}.dump());
    EXPECT_FALSE(joined.ok);
    EXPECT_EQ(joined.text, "invalid group id");
    EXPECT_FALSE(*store->groups().get_group(typed));
  }
  EXPECT_TRUE(dht_keys.empty());
  EXPECT_TRUE(subscribed.empty());
  EXPECT_TRUE(nerve.requests().empty());
}

// Whoever names the creator may delete the group: a join takes a creator only
// where the group's id proves it, from the directory or the DHT, and a proof
// replaces the creator a rejoined group was only told of.
TEST_F(GroupsTest, AJoinTakesOnlyAProvenCreatorAndAProofReplacesAClaimedOne) {
  serve_scripted();
  const Bytes creator = crypto::PeerId::random().to_bytes();
  const Bytes claimant = crypto::PeerId::random().to_bytes();
  // From the directory: a claimed creator stays behind, a proven one comes along.
  wire::Group claimed_entry = group_record(gid('c'), "Dicho", claimant);
  // With the claimant as second argument the directory keeps the claimed creator, which the next
  // line confirms. This matters for the test: the join must drop a creator that is really there.
  ASSERT_TRUE(store->groups().save_directory_entry(claimed_entry, claimant));
  ASSERT_EQ((**store->groups().get_directory_entry(gid('c'))).creator_peer_id, claimant);
  ASSERT_TRUE(ok("join_group", json{{"groupId", gid('c')}}.dump()).is_object());
  EXPECT_EQ((**store->groups().get_group(gid('c'))).creator_peer_id, Bytes{});
  // Group::create derives the id from the name, creator and time, so anyone can recompute it from
  // the record and see that the creator is the true one.
  const wire::Group listed = wire::Group::create("Listado", "", {}, creator, "Rosa", 1700000000);
  ASSERT_TRUE(store->groups().save_directory_entry(listed));
  ASSERT_TRUE(ok("join_group", json{{"groupId", listed.id}}.dump()).is_object());
  EXPECT_EQ((**store->groups().get_group(listed.id)).creator_peer_id, creator);

  // From the DHT, for a group rejoined whose creator was only claimed.
  const wire::Group proven = wire::Group::create("Probado", "d", {}, creator, "Rosa", 1700000001);
  // The same id with another name and creator: the id no longer matches the content, so the
  // claimant is unproven and may be replaced. No directory entry exists for it, so the join goes
  // on to the DHT.
  wire::Group claimed = proven;
  claimed.name = "grupo_robado";
  claimed.creator_peer_id = claimant;
  ASSERT_TRUE(store->groups().save_group(claimed));
  Reply reply = start("join_group", json{{"groupId", proven.id}}.dump());
  ASSERT_TRUE(dht_asked());
  ASSERT_TRUE(dht_pending[0].send(proven));
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  ASSERT_TRUE((*reply)->ok) << (*reply)->text;
  const wire::Group joined = **store->groups().get_group(proven.id);
  EXPECT_EQ(joined.creator_peer_id, creator);
  EXPECT_EQ(joined.name, "Probado");
  EXPECT_EQ(joined.creator_name, "Rosa");
  EXPECT_EQ((**store->groups().get_directory_entry(proven.id)).creator_peer_id, creator);
}

// ---- lookup_group

TEST_F(GroupsTest, LookupAsksDirectoryJoinedGroupsDhtAndNervesInTurn) {
  serve_scripted();
  // The joined group and the directory entry carry different names, so the answer shows which was
  // read: the directory comes first.
  ASSERT_TRUE(store->groups().save_group(group_record(gid('a'), "Joined", peer.to_bytes())));
  ASSERT_TRUE(store->groups().save_directory_entry(group_record(gid('a'), "Listed", peer.to_bytes()), peer.to_bytes()));
  ok("switch_group", R"({"groupId":")" + gid('a') + R"("})");
  json item = ok("lookup_group", R"({"groupId":")" + gid('a') + R"("})");
  EXPECT_EQ(item.at("name"), "Listed");
  EXPECT_EQ(item.at("is_current"), true);
  EXPECT_EQ(item.at("is_creator"), true);
  EXPECT_TRUE(dht_keys.empty());

  // Found in the DHT: answered with zero counts and kept in the directory.
  Reply reply = start("lookup_group", R"({"groupId":")" + gid('b') + R"("})");
  ASSERT_TRUE(dht_asked());
  ASSERT_TRUE(dht_pending[0].send(group_record(gid('b'), "FromDht")));
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  item = json::parse((*reply)->text);
  EXPECT_EQ(item.at("name"), "FromDht");
  EXPECT_EQ(item.at("is_current"), false);
  EXPECT_TRUE(*store->groups().get_directory_entry(gid('b')));
  EXPECT_EQ(ok("lookup_group", R"({"groupId":")" + gid('b') + R"("})").at("name"), "FromDht");
  // Still one DHT request after the second lookup of this group, because the first left an entry
  // in the directory.
  EXPECT_EQ(dht_keys.size(), 1u);

  // Neither: the nerves, after the DHT's 5 s.
  LoopbackHttpServer nerve;
  nerve.serve_body("/group?id=" + gid('c'), R"({"name":"Amigos"})");
  write_nerves({nerve.base_url() + "/"});
  reply = start("lookup_group", R"({"groupId":")" + gid('c') + R"("})");
  ASSERT_TRUE(dht_asked(2));
  advance(5100ms);
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  EXPECT_EQ(json::parse((*reply)->text),
            json::parse(fmt::format(R"({{"id":"{}","name":"Amigos","description":"","message_count":0,)"
                                    R"("total_size":0,"is_current":false,"is_creator":false}})",
                                    gid('c'))));
  // A name found through a nerve by looking up is not kept in the directory, whereas a join that
  // gets its name in the same way does store an entry.
  EXPECT_FALSE(*store->groups().get_directory_entry(gid('c')));
}

// ---- delete_group

class DeleteGroupTest : public GroupsTest {
 protected:
  // Every test here starts as the creator of one freshly created group. The record of published
  // messages is emptied so that later checks see what delete_group sends.
  void SetUp() override {
    serve_scripted();
    id = ok("create_new_group", R"({"name":"Pequeño","description":"","tags":[]})").at("id");
    published.clear();
  }
  std::filesystem::path file(const std::filesystem::path& rel) { return dir.path() / rel; }
  // Creates a one-byte file with its parent directories, enough to show whether a deletion reaches
  // that place.
  void plant(const std::filesystem::path& rel) {
    std::filesystem::create_directories(file(rel).parent_path());
    ASSERT_TRUE(write_file_atomic(file(rel), as_bytes("x")));
  }
  std::string id;
};

TEST_F(DeleteGroupTest, OnlyTheCreatorOfASmallGroupMayDelete) {
  EXPECT_EQ(call("delete_group", R"({"groupId":")" + gid('0') + R"("})").text,
            "Solo el creador puede eliminar el grupo");
  // A listing is not enough to delete: this group is in the directory but not joined, and gets the
  // same refusal as an unknown one.
  ASSERT_TRUE(store->groups().save_directory_entry(group_record(gid('9'), "OnlyListed", peer.to_bytes())));
  EXPECT_EQ(call("delete_group", R"({"groupId":")" + gid('9') + R"("})").text,
            "Solo el creador puede eliminar el grupo");
  ASSERT_TRUE(
      store->groups().save_group(group_record(gid('8'), "Other's", crypto::PeerId::random().to_bytes())));
  EXPECT_EQ(call("delete_group", R"({"groupId":")" + gid('8') + R"("})").text,
            "Solo el creador puede eliminar el grupo");
  // Four is the first count above kMaxMembersToDelete. This node is the creator here, so the
  // refusal comes from the size alone, and its text gives both the count and the limit.
  for (int i = 0; i < 4; ++i) members.insert(crypto::PeerId::random());
  EXPECT_EQ(call("delete_group", R"({"groupId":")" + id + R"("})").text,
            "No se puede eliminar: el grupo tiene 4 miembros (maximo 3)");
  // A refused deletion must leave no trace: nothing is sent to the other members, and the group is
  // still stored.
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(*store->groups().get_group(id));
}

TEST_F(DeleteGroupTest, SignsPublishesTwiceAndRemovesTheGroupAndItsOwnFiles) {
  // Exactly three members, the largest group that may still be deleted.
  for (int i = 0; i < 3; ++i) members.insert(crypto::PeerId::random());
  const std::string own = gid('c'), shared = gid('d'), thumb = gid('e'), init = gid('f'), segment = gid('1');
  wire::ChatMessage m;
  m.id = "video";
  m.group_id = id;
  m.media_cid = own;
  m.media_type = "video/mp4";
  m.thumb_cid = thumb;
  m.hls_init_cid = init;
  m.hls_segment_cids = {segment};
  ASSERT_TRUE(store->messages().insert_message(m));
  // The copy keeps the thumbnail and stream files of the first message. Use by two messages of the
  // same group must not save them, because both messages go away together.
  wire::ChatMessage reshared = m;
  reshared.id = "photo";
  reshared.media_cid = shared;
  ASSERT_TRUE(store->messages().insert_message(reshared));
  // The same photo is a message of another group too.
  wire::ChatMessage elsewhere = reshared;
  // Another group uses the photo but none of the thumbnail or stream files, as those fields are
  // cleared. So the photo is the one file that must survive among those the deleted group refers
  // to.
  elsewhere.group_id = gid('2');
  elsewhere.thumb_cid = "";
  elsewhere.hls_init_cid = "";
  elsewhere.hls_segment_cids = {};
  ASSERT_TRUE(store->messages().insert_message(elsewhere));
  // This file also has a recorded path inside a folder of the group, relative to the media
  // directory. Deletion has to remove both the file there and the recorded path.
  ASSERT_TRUE(store->media().set_media_path(own, "Pequeno_" + id + "/clip.mp4"));
  for (const std::string& rel :
       {"media/" + own, "media/" + own + ".mime", "media/Pequeno_" + id + "/clip.mp4",
        "media/_fragments/" + own + ".mime", "media/" + shared, "thumbs/" + thumb, "thumbs_hq/" + own,
        "media/" + init, "media/_fragments/" + segment, "hls/" + own + "/playlist.m3u8",
        std::string("media/unrelated")}) {
    plant(rel);
  }
  ok("switch_group", R"({"groupId":")" + id + R"("})");
  // Emptied after the switch, so the single unsubscription expected later can come only from the
  // deletion.
  unsubscribed.clear();
  (void)LogCapture::instance().take();

  EXPECT_EQ(call("delete_group", R"({"groupId":")" + id + R"("})").text, "null");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].topic, wire::group_topic(id));
  EXPECT_EQ(published[1].topic, "qrbl3/directory");
  // Both topics get the very same bytes, so members and nodes that merely list the group receive
  // one signed statement.
  EXPECT_EQ(published[0].data, published[1].data);
  auto envelope = wire::GossipEnvelope::decode(published[0].data);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->envelope_type, 13);
  auto signal = wire::DeleteGroupSignal::decode(envelope->payload);
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->group_id, id);
  EXPECT_EQ(signal->creator_peer_id, peer.to_bytes());
  EXPECT_EQ(signal->timestamp, envelope->timestamp);
  // The signature covers this text, with the peer id in base58, although the signal carries the
  // peer as raw bytes. The time is the same in the envelope, the signal and the text; a difference
  // in any part would make the signature fail to verify.
  const std::string statement = fmt::format("delete_group:{}:{}:{}", id, peer.to_base58(), signal->timestamp);
  EXPECT_TRUE(key.public_key().verify(as_bytes(statement), signal->signature));

  // The stream directory is checked as a whole although just the playlist was planted in it: the
  // directory itself has to go, not merely its content.
  for (const std::string& gone :
       {"media/" + own, "media/" + own + ".mime", "media/Pequeno_" + id + "/clip.mp4",
        "media/_fragments/" + own + ".mime", "thumbs/" + thumb, "thumbs_hq/" + own, "media/" + init,
        "media/_fragments/" + segment, "hls/" + own}) {
    EXPECT_FALSE(std::filesystem::exists(file(gone))) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists(file("media/" + shared)));
  EXPECT_TRUE(std::filesystem::exists(file("media/unrelated")));
  EXPECT_FALSE(*store->media().get_media_path(own));
  EXPECT_FALSE(*store->groups().get_group(id));
  EXPECT_FALSE(*store->groups().get_directory_entry(id));
  EXPECT_EQ(*store->messages().count_group_messages(id), 0);
  // The message of the other group stays, and with it the reason for keeping the shared file.
  EXPECT_EQ(*store->messages().count_group_messages(gid('2')), 1);
  EXPECT_EQ(unsubscribed, (std::vector<std::string>{wire::group_topic(id)}));
  EXPECT_EQ(app->current_group->get(), std::nullopt);
  const auto seen = events.events();
  // Events pile up from the start of the test, so a size of one also shows that creating and
  // opening the group raised none.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "groups-changed");
  EXPECT_EQ(seen[0].payload, "null");
  EXPECT_EQ(
      count_containing(LogCapture::instance().take(), "[CMD] delete_group: deleted group " + id.substr(0, 8)),
      1);
}

// ---- members and replication

// A joined group's count is asked once and kept (the refresh keeps it current);
// another group's is asked whenever the page wants it, as nothing else would.
TEST_F(GroupsTest, AJoinedGroupsMemberCountIsAskedOnceAndKeptAnotherEveryTime) {
  serve_scripted();
  ASSERT_TRUE(store->groups().save_group(group_record(gid('a'), "A")));
  members = {crypto::PeerId::random(), crypto::PeerId::random()};
  const std::string joined = R"({"groupId":")" + gid('a') + R"("})";
  EXPECT_EQ(call("get_group_members_count", joined).text, "2");
  EXPECT_EQ(call("get_group_members_count", R"({"groupId":"g"})").text, "2");
  // A third member appears after both counts were read. The joined group still answers 2 from its
  // cached count, while the other group answers 3.
  members.insert(crypto::PeerId::random());
  EXPECT_EQ(call("get_group_members_count", joined).text, "2");
  EXPECT_EQ(call("get_group_members_count", R"({"groupId":"g"})").text, "3");
  // One request for the joined group and two for the other make three.
  EXPECT_EQ(count_received("FindGroupMembers"), 3u);
}

TEST_F(GroupsTest, ReplicationCountsTheConnectedNervesThatAnswerInTime) {
  serve_scripted();
  // No nerve known.
  json r = ok("get_group_replication", R"({"groupId":"g"})");
  // The target of 3 is reported even when no nerve is known, and no query is sent, as there is
  // nobody to ask.
  EXPECT_EQ(r.at("has_nerves"), false);
  EXPECT_EQ(r.at("replication"), 0);
  EXPECT_EQ(r.at("target"), 3);
  EXPECT_EQ(count_received("ReplQuery"), 0u);
  // Known but not connected.
  const crypto::PeerId n1 = crypto::PeerId::random(), n2 = crypto::PeerId::random(),
                       n3 = crypto::PeerId::random();
  net.handle->nerve_peer_ids->with([&](auto& s) {
    for (const auto& n : {n1, n2, n3}) s.insert(n.to_base58());
  });
  r = ok("get_group_replication", R"({"groupId":"g"})");
  EXPECT_EQ(r.at("has_nerves"), true);
  EXPECT_EQ(r.at("total_known_nerves"), 3);
  // Knowing a nerve is not enough to query it: three are known and none is connected, so the query
  // is skipped.
  EXPECT_EQ(r.at("queryable_nerves"), 0);
  EXPECT_EQ(count_received("ReplQuery"), 0u);

  // The fourth connected peer is no nerve and must not be asked, which is why three queries are
  // awaited and not four.
  connected = {n1, n2, n3, crypto::PeerId::random()};
  ASSERT_TRUE(store->groups().save_group(group_record("g", "Grupo")));
  Reply reply = start("get_group_replication", R"({"groupId":"g"})");
  ASSERT_TRUE(run_until([&] { return repl_pending.size() == 3; }));
  // Finds the sender that belongs to a peer, since the order in which the nerves are asked is not
  // fixed. A peer that was not asked would give an index past the end.
  auto index_of = [&](const crypto::PeerId& p) {
    return static_cast<std::size_t>(std::find(repl_asked.begin(), repl_asked.end(), p) - repl_asked.begin());
  };
  // The first two nerves report 1 and 5 copies. The result below is 5, the higher report and not
  // the sum of 6, and the 99 in the second field has no part in it. One nerve that says it is
  // syncing makes the whole answer syncing.
  ASSERT_TRUE(repl_pending[index_of(n1)].send({true, 99, 1, false}));
  ASSERT_TRUE(repl_pending[index_of(n2)].send({true, 0, 5, true}));
  // Lets the command take in both answers before the clock moves, so that they count as given in
  // time.
  while (net.loop.poll() > 0) {
  }
  advance(9900ms);
  // One nerve has not answered, so the reply is held until kReplicationWindow closes: nothing at
  // 9.9 s, and the result at 10.1 s with the two answers received.
  EXPECT_FALSE(reply->has_value());
  advance(200ms);
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  (void)repl_pending[index_of(n3)].send({true, 0, 50, false});  // too late
  r = json::parse((*reply)->text);
  SCOPED_TRACE((*reply)->text);
  EXPECT_EQ(r.at("group_name"), "Grupo");
  EXPECT_EQ(r.at("replication"), 5);
  EXPECT_EQ(r.at("syncing"), true);
  EXPECT_EQ(r.at("queryable_nerves"), 3);
  std::vector<std::string> with = r.at("nerves_with_group");
  // The order of the nerves in the reply is not part of the contract, so both lists are sorted
  // before they are compared.
  std::sort(with.begin(), with.end());
  std::vector<std::string> expected = {n1.to_base58(), n2.to_base58()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(with, expected);
}

TEST_F(GroupsTest, ReplicationOfNervesReportingNoCountIsTheNumberThatHoldIt) {
  serve_scripted();
  const crypto::PeerId n1 = crypto::PeerId::random(), n2 = crypto::PeerId::random();
  net.handle->nerve_peer_ids->with([&](auto& s) {
    s.insert(n1.to_base58());
    s.insert(n2.to_base58());
  });
  connected = {n1, n2};
  Reply reply = start("get_group_replication", R"({"groupId":"not-joined"})");
  ASSERT_TRUE(run_until([&] { return repl_pending.size() == 2; }));
  // Both nerves hold the group but report a count of 0. The result then falls back to how many
  // hold it, here 2, rather than claiming that there is no copy.
  for (auto& tx : repl_pending) ASSERT_TRUE(tx.send({true, 0, 0, false}));
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  const json r = json::parse((*reply)->text);
  EXPECT_EQ(r.at("replication"), 2);
  // The name comes from the store, so a group that is not joined gets an empty one and the query
  // still succeeds.
  EXPECT_EQ(r.at("group_name"), "");
  EXPECT_EQ(r.at("syncing"), false);
}

}  // namespace
}  // namespace quorbelle::desktop::commands
