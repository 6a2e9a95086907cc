// Likes, reports, the moderation state, the filter switch and the reputation
// queries on a real store.
#include "core/wire/moderation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/store/config_keys.h"
#include "core/store/reputation.h"
#include "core/ui/moderation_records.h"
#include "core/wire/chat_message.h"
#include "desktop/commands/moderation.h"
#include "desktop/commands/reputation.h"
#include "desktop/commands/testing/commands_fixture.h"

namespace quorbelle::desktop::commands {
namespace {

using nlohmann::json;

// Each test here runs commands by name through the inherited `call` and checks the reply text, the
// store and what was published. The helpers agree on group "g1": `args` and `tombstoned` have it
// fixed, so a message or report planted in another group would not be seen by the commands they
// build.
class ModerationTest : public testing::CommandsTest {
 protected:
  // A refused command is recorded as a failure but does not stop the test: the text "null" is
  // parsed instead, so the caller gets a JSON null, and a following `at` on it throws rather than
  // reading an error text as data.
  json ok(const std::string& name, const std::string& args) {
    CommandReply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return json::parse(r.ok ? r.text : "null");
  }
  // Without a sender the message gets a random peer id, so it counts as somebody else's. The
  // ASSERT only leaves this helper, not the calling test, although the failure is still recorded.
  void put_message(const std::string& id, const std::string& text, const std::string& group = "g1",
                   Bytes sender = {}) {
    wire::ChatMessage m;
    m.id = id;
    m.group_id = group;
    m.text = text;
    m.sender_peer_id = sender.empty() ? crypto::PeerId::random().to_bytes() : sender;
    m.timestamp = 10;
    ASSERT_TRUE(store->messages().insert_message(m));
  }
  // Reports by other members, `count` of them weighing `weight` each.
  void plant_reports(const std::string& message_id, int count, double weight,
                     const std::string& group = "g1") {
    // Each row gets its own random reporter, because one user may report a message once. The ids
    // come from the message id and the index, such as r-m1-0 and r-m1-1, so a second call for the
    // same message would repeat them.
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(*store->moderation().insert_report(fmt::format("r-{}-{}", message_id, i), message_id, group,
                                                     crypto::PeerId::random().to_base58(), weight, "spam", 5,
                                                     {}));
    }
  }
  // The doubled braces are how fmt writes a literal brace. `extra` is pasted in after the group,
  // so it must bring its own leading comma: `,"reason":"x"` gives
  // {"messageId":"m1","groupId":"g1","reason":"x"}. Nothing is escaped, so ids must be plain text.
  std::string args(const std::string& message_id, const std::string& extra = "") {
    return fmt::format(R"({{"messageId":"{}","groupId":"g1"{}}})", message_id, extra);
  }
  bool tombstoned(const std::string& message_id) {
    // Asks through the command rather than the tombstones table, so it tests what the page would
    // be told.
    return ok("get_messages_moderation", json{{"messageIds", {message_id}}, {"groupId", "g1"}}.dump())
        .at(message_id)
        .at("is_tombstoned");
  }
};

TEST_F(ModerationTest, AReportIsSignedStoredPublishedAndExcludesALike) {
  serve(nullptr);
  put_message("m1", "hola");
  // An empty reason is accepted. The second attempt has a different one and is still refused, so
  // the reason plays no part in telling reports apart.
  EXPECT_EQ(call("report_message", args("m1", R"(,"reason":"")")).text, "null");
  EXPECT_EQ(call("report_message", args("m1", R"(,"reason":"otra vez")")).text, "Ya reportaste este mensaje");
  EXPECT_EQ(call("like_message", args("m1")).text, "No puedes dar like a un mensaje que reportaste");

  // The publication is waited for, not read straight after the reply. The ASSERT must hold before
  // `published[0]` may be touched.
  ASSERT_TRUE(run_until([&] { return published.size() == 1; }));
  EXPECT_EQ(published[0].topic, "qrbl3/group/g1");
  auto envelope = wire::GossipEnvelope::decode(published[0].data);
  ASSERT_TRUE(envelope);
  // A report travels as envelope type 10, while the like test below expects 11.
  EXPECT_EQ(envelope->envelope_type, 10);
  EXPECT_EQ(envelope->sender_peer_id, peer.to_bytes());
  auto report = wire::ContentReport::decode(envelope->payload);
  ASSERT_TRUE(report);
  // The envelope and the report inside carry the same timestamp. It is also part of the signed
  // text, so the verification below has to rebuild the text from this value and not from a clock
  // read here.
  EXPECT_EQ(report->timestamp, envelope->timestamp);
  EXPECT_EQ(report->reporter_peer_id, peer.to_bytes());
  EXPECT_EQ(report->id.size(), 36u);
  // The reason is not part of the signed text.
  EXPECT_TRUE(key.public_key().verify(
      as_bytes(fmt::format("report:m1:g1:{}:{}", peer.to_base58(), report->timestamp)), report->signature));
  // A reporter whose row was made today, with no media and no likes, weighs 0.
  EXPECT_EQ(report->reporter_score, 0.0);
  // Two layers are checked: that the query worked, and that it found a row. The row of the
  // reporter, not of the message's sender, is the one looked up.
  auto counters = store->reputation().get_reputation_counters("g1", peer.to_base58());
  ASSERT_TRUE(counters && *counters);

  // The answer is an object keyed by message id, so the repeated m1 folds into one entry and three
  // ids give two. m2 was never stored, yet it gets an entry with zero counts instead of an error.
  const json state = ok("get_messages_moderation", R"({"messageIds":["m1","m1","m2"],"groupId":"g1"})");
  EXPECT_EQ(state.size(), 2u);
  EXPECT_EQ(state.at("m1"),
            json::parse(R"({"like_count":0,"report_count":1,"weighted_sum":0.0,"is_tombstoned":false,)"
                        R"("user_liked":false,"user_reported":true,"weighted_like_sum":0.0})"));
  EXPECT_EQ(state.at("m2").at("report_count"), 0);
  EXPECT_EQ(ok("get_messages_moderation", R"({"messageIds":[],"groupId":"g1"})"), json::object());
  // The same id in another group counts nothing here.
  EXPECT_EQ(
      ok("get_messages_moderation", R"({"messageIds":["m1"],"groupId":"g2"})").at("m1").at("report_count"),
      0);
}

TEST_F(ModerationTest, ALikeAnswersTheWeightedSumAndExcludesAReport) {
  serve(nullptr);
  put_message("m1", "hola");
  // Stored under the local peer's own bytes, for the last check that liking one's own message is
  // allowed.
  put_message("own", "mio", "g1", peer.to_bytes());
  // Somebody else's like of weight 0.4 is there first. The user's own weighs 0, so the sum the
  // command answers is 0.4 + 0 = 0.4, while the like count below rises to 2.
  ASSERT_TRUE(
      *store->moderation().insert_like("l0", "m1", "g1", crypto::PeerId::random().to_base58(), 0.4, 5, {}));
  EXPECT_EQ(call("like_message", args("m1")).text, "0.4");
  EXPECT_EQ(call("like_message", args("m1")).text, "Ya diste like a este mensaje");
  EXPECT_EQ(call("report_message", args("m1", R"(,"reason":"x")")).text,
            "No puedes reportar un mensaje al que diste like");
  ASSERT_TRUE(run_until([&] { return published.size() == 1; }));
  auto envelope = wire::GossipEnvelope::decode(published[0].data);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->envelope_type, 11);
  auto like = wire::ContentLike::decode(envelope->payload);
  ASSERT_TRUE(like);
  EXPECT_EQ(like->timestamp, envelope->timestamp);
  // The text starts with "like:" where a report's starts with "report:", so the signature of one
  // does not verify as the other, even for the same message, group, peer and second.
  EXPECT_TRUE(key.public_key().verify(
      as_bytes(fmt::format("like:m1:g1:{}:{}", peer.to_base58(), like->timestamp)), like->signature));
  const json state = ok("get_messages_moderation", R"({"messageIds":["m1"],"groupId":"g1"})").at("m1");
  EXPECT_EQ(state.at("user_liked"), true);
  EXPECT_EQ(state.at("like_count"), 2);
  EXPECT_EQ(state.at("weighted_like_sum"), 0.4);
  // One's own message may be liked too.
  EXPECT_TRUE(call("like_message", args("own")).ok);
}

TEST_F(ModerationTest, ReportsHideAMessageAtItsThresholdInclusive) {
  serve(nullptr);
  // The planted weight 0.5 is exact in binary, so two of them make exactly 1.0 and six exactly
  // 3.0. That lets the table test a sum equal to the threshold without rounding; one report fewer
  // gives 0.5 or 2.5 and must leave the message visible.
  struct Case {
    std::string text;
    bool stored;
    int planted;  // reports of weight 0.5 before the user's own (which weighs 0)
    bool hidden;
  };
  const Case cases[] = {
      {"mira https://example.org", true, 2, true},  // 1.0 reaches the link threshold
      {"mira https://example.org", true, 1, false},
      {"llamame al +34 612 345 678", true, 2, true},
      {"1234567", true, 2, false},  // no number by the page's test: needs 3.0
      {"1234567", true, 6, true},
      {"hola", true, 6, true},  // 3.0 exactly
      {"hola", true, 5, false},
      {"", false, 6, true},  // not stored here: judged as an empty text
      {"", false, 5, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id for each case, since the user's second report of the same message would be
    // refused and the sums of two cases would mix.
    const std::string id = fmt::format("m{}", n++);
    if (c.stored) put_message(id, c.text);
    // Planted before the command runs, so that the user's report finds these weights already in
    // the sum. It adds 0 itself, which leaves the planted sum to decide the case.
    plant_reports(id, c.planted, 0.5);
    ASSERT_EQ(call("report_message", args(id, R"(,"reason":"spam")")).text, "null");
    EXPECT_EQ(tombstoned(id), c.hidden) << c.text << " with " << c.planted;
  }
}

TEST_F(ModerationTest, EveryFurtherReportRewritesTheTombstone) {
  serve(nullptr);
  put_message("m1", "hola");
  plant_reports("m1", 6, 0.5);
  // The tombstone starts with sum 3.0 and hidden time 1, values that the checks below can tell
  // from rewritten ones. With r-extra there are seven reports of 0.5, and the user's adds 0, so
  // the new sum must be 3.5.
  ASSERT_TRUE(store->moderation().save_tombstone("m1", "g1", 3.0, 1));
  ASSERT_TRUE(*store->moderation().insert_report("r-extra", "m1", "g1", crypto::PeerId::random().to_base58(),
                                                 0.5, "", 5, {}));
  // Read before the command, so the new hidden time can be equal to it within the same second but
  // not smaller. An untouched row would still say 1.
  const std::int64_t before = runtime::unix_seconds();
  ASSERT_EQ(call("report_message", args("m1", R"(,"reason":"spam")")).text, "null");
  auto row = store->database().read([](store::Connection& conn) {
    return store::query_one<double>(conn,
                                    "SELECT weighted_report_sum FROM tombstones WHERE message_id = 'm1'");
  });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, 3.5);
  auto hidden_at = store->database().read([](store::Connection& conn) {
    return store::query_one<std::int64_t>(conn, "SELECT hidden_at FROM tombstones WHERE message_id = 'm1'");
  });
  EXPECT_GE(*hidden_at, before);
}

TEST_F(ModerationTest, ABrokenIdentityKeyRefusesToSign) {
  serve(nullptr);
  // Three bytes cannot be decoded as a key pair. The shared pointer is replaced as a whole, so the
  // bytes it held before are not altered.
  app->keypair_bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  const CommandReply like = call("like_message", args("m1"));
  EXPECT_FALSE(like.ok);
  EXPECT_TRUE(like.text.starts_with("Keypair error: ")) << like.text;
  EXPECT_TRUE(call("report_message", args("m1", R"(,"reason":"x")")).text.starts_with("Keypair error: "));
  // The refusal must leave no like row behind, or the user would later be told that the message is
  // already liked.
  EXPECT_FALSE(*store->moderation().has_liked("g1", "m1", peer.to_base58()));
}

// Concurrent likes (reports) of one message by the same user: the store decides
// under its write lock, so exactly one lands.
TEST_F(ModerationTest, SimultaneousLikesAndReportsStoreExactlyOne) {
  // A runtime of its own runs the commands in parallel, while the dispatcher still works on the
  // fixture's `app` and therefore on the same store.
  runtime::Runtime rt(4, 2);
  Dispatcher parallel(DispatchContext{.state = app.get(), .handle = &events, .executor = rt.executor()});
  // Starts sixteen calls of one command and returns their replies in the order of the calls,
  // whichever finished first.
  auto burst = [&](const std::string& name, const std::string& json_args) {
    std::vector<std::future<CommandReply>> replies;
    for (int i = 0; i < 16; ++i) {
      // The promise is shared with the callback because the reply may come after this turn of the
      // loop has ended, when a local promise would be gone.
      auto promise = std::make_shared<std::promise<CommandReply>>();
      replies.push_back(promise->get_future());
      EXPECT_TRUE(parallel.invoke(name, Payload(json::parse(json_args)),
                                  [promise](CommandReply r) { promise->set_value(std::move(r)); }));
    }
    std::vector<CommandReply> out;
    // Waiting starts only after all sixteen are under way. A `get` inside the first loop would run
    // them one after another and no race would be tested.
    for (auto& f : replies) out.push_back(f.get());
    return out;
  };
  // Successes and the one expected refusal are counted apart. 1 + 15 accounts for all 16 replies,
  // so none of them failed for another reason, such as a busy database.
  int liked = 0, refused_likes = 0;
  for (const CommandReply& r : burst("like_message", args("m1"))) {
    if (r.ok) ++liked;
    if (r.text == "Ya diste like a este mensaje") ++refused_likes;
  }
  EXPECT_EQ(liked, 1);
  EXPECT_EQ(refused_likes, 15);
  // Uses m2, because m1 now carries the user's like and every report of it would be refused for
  // that reason instead.
  int reported = 0, refused_reports = 0;
  for (const CommandReply& r : burst("report_message", args("m2", R"(,"reason":"x")"))) {
    if (r.ok) ++reported;
    if (r.text == "Ya reportaste este mensaje") ++refused_reports;
  }
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(refused_reports, 15);
  auto likes = store->database().read([](store::Connection& conn) {
    return store::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM likes WHERE message_id = 'm1'");
  });
  EXPECT_EQ(*likes, 1);
  auto reports = store->database().read([](store::Connection& conn) {
    return store::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM reports WHERE message_id = 'm2'");
  });
  EXPECT_EQ(*reports, 1);
  // The reports_made counter counts the one report.
  auto made = store->database().read([&](store::Connection& conn) {
    return store::query_one<std::int64_t>(conn, "SELECT reports_made FROM reputation WHERE peer_id = ?1",
                                          peer.to_base58());
  });
  EXPECT_EQ(*made, 1);
}

TEST_F(ModerationTest, TheFilterSwitchIsKeptInTheSettings) {
  // Nothing is stored yet, so a missing setting counts as switched on.
  EXPECT_EQ(call("get_filter_enabled").text, "true");
  EXPECT_EQ(call("set_filter_enabled", R"({"enabled":false})").text, "null");
  EXPECT_EQ(call("get_filter_enabled").text, "false");
  // The setting is kept as the text "false". The reader checked next must agree with the command
  // on how to take it.
  EXPECT_EQ(*store->settings().get_config(store::config_keys::kModerationFilterEnabled), "false");
  EXPECT_FALSE(state::read_moderation_switch(*store));
  EXPECT_EQ(call("set_filter_enabled", R"({"enabled":"yes"})").text,
            "invalid args `enabled` for command `set_filter_enabled`: invalid type: string \"yes\", expected "
            "a boolean");
  ok("set_filter_enabled", R"({"enabled":true})");
  EXPECT_TRUE(state::read_moderation_switch(*store));
}

TEST_F(ModerationTest, ContentFilterStatusDefaultsToNothingBlocked) {
  EXPECT_EQ(
      ok("get_content_filter_status", "{}"),
      json::parse(R"({"csam_active":true,"terrorism_active":true,"blocklist_sha256_count":0,)"
                  R"("blocklist_phash_count":0,"total_blocked_events":0,"last_blocklist_update":"Nunca"})"));
  ASSERT_TRUE(store->settings().set_config(store::config_keys::kContentFilterLastUpdate, "1700000000"));
  // The stored text is passed on unchanged, as a JSON string and not as a number or a formatted
  // date.
  EXPECT_EQ(ok("get_content_filter_status", "{}").at("last_blocklist_update"), "1700000000");
}

// ---- reputation

TEST(GroupReputationTest, TiersAreInclusiveFromBelow) {
  // The values sit on both sides of each limit: 0.149 and 0.15, 0.299 and 0.3. Media are allowed
  // from 0.15 on, so the "limited" tier may already post them.
  const std::tuple<double, bool, const char*> cases[] = {
      {0.0, false, "blocked"},  {0.149, false, "blocked"}, {0.15, true, "limited"},
      {0.299, true, "limited"}, {0.3, true, "normal"},     {1.0, true, "normal"},
  };
  for (const auto& [score, media, tier] : cases) {
    const ui::GroupReputation r = ui::GroupReputation::from_score(score);
    EXPECT_EQ(r.can_post_media, media) << score;
    EXPECT_EQ(r.rate_limit, tier) << score;
  }
}

TEST_F(ModerationTest, AFreshUserHasARowMadeAndIsBlocked) {
  // The query itself creates the row: it is absent before the command and present after it, so
  // this getter writes to the store.
  EXPECT_FALSE(*store->reputation().get_reputation_counters("g1", peer.to_base58()));
  EXPECT_EQ(ok("get_group_reputation", R"({"groupId":"g1"})"),
            json::parse(R"({"my_score":0.0,"can_post_media":false,"rate_limit":"blocked"})"));
  EXPECT_TRUE(*store->reputation().get_reputation_counters("g1", peer.to_base58()));
}

TEST_F(ModerationTest, PeerReputationBreakdown) {
  const crypto::PeerId other = crypto::PeerId::random();
  const std::string text = other.to_base58();
  const std::string query = json{{"peerId", text}, {"groupId", "g1"}}.dump();
  json r = ok("get_peer_reputation", query);
  // A peer that nothing is known about gets zeros and counts as new, not an error. Its global
  // score here is 0.0, whereas `get_global_score` answers 0.5 when it has none.
  EXPECT_EQ(
      r, json::parse(R"({"group_score":0.0,"global_score":0.0,"likes_received":0.0,"reports_received":0.0,)"
                     R"("media_sent":0,"days_active":0.0,"is_new_user":true,)"
                     R"("likes_count":0,"reports_count":0,"media_count":0})"));

  const std::int64_t now = runtime::unix_seconds();
  // The first sighting is a setting, keyed by group and peer, holding Unix seconds as text. 45
  // days are 3888000 seconds; the tolerance of 0.01 days, about 864 seconds, covers the time until
  // the command reads its own clock.
  ASSERT_TRUE(store->settings().set_config(first_seen_key("g1", text), std::to_string(now - 45 * 86400)));
  r = ok("get_peer_reputation", query);
  EXPECT_NEAR(r.at("days_active").get<double>(), 45.0, 0.01);
  EXPECT_EQ(r.at("is_new_user"), false);
  // The age term alone: 0.15 * log2(46) / 10.
  EXPECT_NEAR(r.at("group_score").get<double>(), 0.15 * std::log2(46.0) / 10.0, 1e-3);

  // Media sent count fully, whatever the media_reported counter says.
  ASSERT_TRUE(store->reputation().ensure_reputation_row("g1", text));
  ASSERT_TRUE(store->database().write([&](store::Connection& conn) {
    return store::run(conn, "UPDATE reputation SET media_sent = 4, media_reported = 4 WHERE peer_id = ?1",
                      text);
  }));
  // An unreadable date counts as 0 days, which takes the age term out of the score. The rest is
  // then exactly 0.2 + 0.2 and can be checked to 1e-9.
  ASSERT_TRUE(store->settings().set_config(first_seen_key("g1", text), "ayer"));
  r = ok("get_peer_reputation", query);
  EXPECT_EQ(r.at("days_active"), 0.0);
  EXPECT_EQ(r.at("media_sent"), 4);
  EXPECT_NEAR(r.at("group_score").get<double>(), 0.2 + 0.2, 1e-9);  // media term and the unreported term

  ASSERT_TRUE(store->database().write([&](store::Connection& conn) {
    return store::run(conn, "INSERT INTO global_reputation (peer_id, global_score) VALUES (?1, 0.75)", text);
  }));
  EXPECT_EQ(ok("get_peer_reputation", query).at("global_score"), 0.75);
  EXPECT_EQ(call("get_global_score", json{{"peerId", text}}.dump()).text, "0.75");
  // A text that is no peer id gets the default score here, while `get_peer_reputation` refuses it
  // with an error.
  EXPECT_EQ(call("get_global_score", R"({"peerId":"not a peer"})").text, "0.5");
  EXPECT_TRUE(call("get_peer_reputation", R"({"peerId":"nope","groupId":"g1"})")
                  .text.starts_with("Invalid PeerId: "));
}

TEST(FirstSeenTest, SignedDecimalSecondsOnly) {
  EXPECT_EQ(parse_unix_seconds("1700000000"), 1700000000);
  EXPECT_EQ(parse_unix_seconds("+5"), 5);
  EXPECT_EQ(parse_unix_seconds("-5"), -5);
  // A lone sign, a second sign, blanks, suffixes, exponents and hex are refused, and so is the
  // twenty-digit number, which does not fit in 64 bits.
  for (const char* bad : {"", "+", "-", "+-5", "5s", " 5", "1e9", "99999999999999999999", "0x10"}) {
    EXPECT_EQ(parse_unix_seconds(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(days_between(0, 86400 * 3), 3.0);
  // An end before the start gives 0 rather than a negative number of days, so a clock set back
  // cannot yield a negative age.
  EXPECT_EQ(days_between(100, 50), 0.0);
}

TEST_F(ModerationTest, LookupPeerNamesItFromItsNewestMessage) {
  const crypto::PeerId other = crypto::PeerId::random();
  const std::string query = json{{"peerId", other.to_base58()}}.dump();
  // The handler captures this list by reference, so the assignment further down changes what the
  // next lookup is told without serving again.
  std::vector<crypto::PeerId> connected;
  serve([&](state::NetworkCommand& c) {
    if (auto* g = std::get_if<state::NetworkCommand::GetConnectedPeers>(&c.kind))
      (void)g->reply.send(connected);
  });
  EXPECT_EQ(ok("lookup_peer", query),
            json::parse(fmt::format(R"({{"peer_id":"{}","display_name":"Desconocido","global_score":0.5,)"
                                    R"("is_connected":false}})",
                                    other.to_base58())));
  wire::ChatMessage m;
  m.id = "m1";
  // The lookup takes no group, so the name may come from a message in any group the peer wrote to,
  // here g9.
  m.group_id = "g9";
  m.sender_peer_id = other.to_bytes();
  m.sender_name = "Lucia";
  m.timestamp = 7;
  ASSERT_TRUE(store->messages().insert_message(m));
  connected = {crypto::PeerId::random(), other};
  const json r = ok("lookup_peer", query);
  EXPECT_EQ(r.at("display_name"), "Lucia");
  EXPECT_EQ(r.at("is_connected"), true);
  EXPECT_TRUE(call("lookup_peer", R"({"peerId":"zzz"})").text.starts_with("PeerID invalido: "));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
