// The directory commands on a real store: order, Unicode-aware search, paging
// and the trending list, and the card projections they are built on.
#include "desktop/commands/directory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ui/to_json.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/events/command_projections.h"
#include "desktop/state/upload_record.h"

namespace quorbelle::desktop::commands {
namespace {

using nlohmann::json;

// Drives the directory commands by name through the fixture's call, with JSON arguments, against
// entries written straight to the store, and compares the parsed replies. Each test fills its
// directory with add and reads cards through ok, search or a local page helper; names reduces a
// card list to its order. The last three tests need no store: they call the projection functions
// directly with hand-made groups, uploads and peers. Times and member counts are chosen so that
// each expected order has one reading.
wire::Group entry(std::string id, std::string name, std::int64_t created_at,
                  std::vector<std::string> tags = {}, std::uint32_t members = 0, std::string creator = "",
                  std::string description = "") {
  wire::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.created_at = created_at;
  g.tags = std::move(tags);
  g.member_count = members;
  g.creator_name = std::move(creator);
  g.description = std::move(description);
  return g;
}

// Keeps the order of the cards, so one comparison checks both which cards came back and how they
// were sorted. A null reply yields an empty list, while a card without a name throws.
std::vector<std::string> names(const json& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.at("name"));
  return out;
}

class DirectoryTest : public testing::CommandsTest {
 protected:
  // Writes a directory entry only, which does not make the group joined; that takes save_group as
  // well. A failed assertion leaves this helper, not the calling test.
  void add(const wire::Group& g) { ASSERT_TRUE(store->groups().save_directory_entry(g)); }
  // A refused command is recorded as a failure with its text and then read as JSON null, so the
  // test goes on instead of throwing on error text that is not JSON.
  json ok(const std::string& name, const std::string& args) {
    CommandReply r = call(name, args);
    EXPECT_TRUE(r.ok) << r.text;
    return json::parse(r.ok ? r.text : "null");
  }
  // Sends both keys even when they are empty, because the command declares neither as optional.
  json search(const std::string& query, const std::string& tag) {
    return ok("search_groups", json{{"query", query}, {"tag", tag}}.dump());
  }
};

TEST_F(DirectoryTest, ListsNewestFirstAndMarksJoinedGroups) {
  EXPECT_EQ(ok("discover_groups", "{}"), json::array());
  EXPECT_EQ(search("", ""), json::array());
  add(entry("id1", "cien", 100));
  add(entry("id3", "trescientos", 300));
  add(entry("id2", "doscientos", 200));
  add(entry("id2b", "doscientos bis", 200));
  // The same id in the joined groups is what marks the directory entry as joined.
  ASSERT_TRUE(store->groups().save_group(entry("id2", "doscientos", 200)));
  const json cards = ok("discover_groups", "{}");
  EXPECT_EQ(names(cards), (std::vector<std::string>{"trescientos", "doscientos", "doscientos bis", "cien"}));
  // id2b shares a prefix with the joined id2 and must still be unmarked.
  for (const auto& c : cards) EXPECT_EQ(c.at("is_joined"), c.at("id") == "id2");
  // Looks at the raw text because parsing into nlohmann::json sorts the keys and would hide the
  // order in which the fields are written.
  EXPECT_TRUE(call("discover_groups")
                  .text.starts_with(R"([{"id":"id3","name":"trescientos","description":"",)"
                                    R"("creator_name":"","created_at":300,"tags":[],)"));
}

TEST_F(DirectoryTest, SearchFoldsCaseTheUnicodeWayAndTagsKeepTheirAccents) {
  // The times fall from 5 to 1, so newest first equals the order of these lines and the expected
  // lists can be read from top to bottom.
  add(entry(std::string(64, 'a'), "Amigos del barrio", 5, {"Fútbol"}));
  add(entry(std::string(64, 'b'), "Recetas", 4, {"cocina", "FÚTBOL"}, 0, "Camila"));
  add(entry(std::string(64, 'c'), "Ciclismo", 3, {"futbol"}));
  add(entry(std::string(64, 'd'), "ΣΟΦΙΑ", 2, {}, 0, "", "una descripción"));
  add(entry("0123456789abcdef-xyz", "Sin etiquetas", 1));
  // The second hit comes from the creator name Camila, not from the group's own name.
  EXPECT_EQ(names(search("ami", "")), (std::vector<std::string>{"Amigos del barrio", "Recetas"}));
  EXPECT_EQ(names(search("AMI", "")), (std::vector<std::string>{"Amigos del barrio", "Recetas"}));
  EXPECT_EQ(names(search("σοφια", "")), (std::vector<std::string>{"ΣΟΦΙΑ"}));
  EXPECT_EQ(names(search("DESCRIPCIÓN", "")), (std::vector<std::string>{"ΣΟΦΙΑ"}));
  // Part of an id is enough, and the upper-case query is folded before it is compared with the
  // lower-case id.
  EXPECT_EQ(names(search("0123456789ABC", "")), (std::vector<std::string>{"Sin etiquetas"}));
  EXPECT_EQ(names(search("", "Fútbol")), (std::vector<std::string>{"Amigos del barrio", "Recetas"}));
  EXPECT_EQ(names(search("", "futbol")), (std::vector<std::string>{"Ciclismo"}));
  EXPECT_EQ(search("", "Todos").size(), 5u);
  EXPECT_EQ(search("", "").size(), 5u);
  // Both filters must hold: the tag alone keeps two groups, and the text then drops "Amigos del
  // barrio".
  EXPECT_EQ(names(search("re", "fútbol")), (std::vector<std::string>{"Recetas"}));
  // A blank is searched for like other text, not trimmed to an empty query. Two names hold one,
  // and the third hit is the description "una descripción".
  EXPECT_EQ(search(" ", "").size(), 3u);  // the names with a blank
  EXPECT_EQ(unicode_lower("\xC4\xB0STANBUL \xC3\x80\xC3\x89 Stra\xC3\x9F"
                          "e"),
            "i\xCC\x87stanbul \xC3\xA0\xC3\xA9 stra\xC3\x9F"
            "e");
}

TEST_F(DirectoryTest, PagesAreClampedAndCountTheMatches) {
  // Falling times make "grupo 00" the newest of the 45.
  for (int i = 0; i < 45; ++i)
    add(entry(fmt::format("id{:02}", i), fmt::format("grupo {:02}", i), 1000 - i, {"x"}));
  // Together with the 45 above this gives 175 entries, enough to run past the cap of 100 when no
  // tag is set.
  for (int i = 0; i < 130; ++i) add(entry(fmt::format("other{:03}", i), "otro", 10, {"y"}));
  auto page = [&](std::uint64_t offset, std::uint64_t limit, const std::string& tag = "x",
                  const std::string& sort = "newest") {
    return ok("search_groups_remote",
              json{{"query", ""}, {"tag", tag}, {"sort", sort}, {"offset", offset}, {"limit", limit}}.dump());
  };
  json p = page(0, 20);
  EXPECT_EQ(p.at("groups").size(), 20u);
  EXPECT_EQ(p.at("total"), 45);
  EXPECT_EQ(p.at("has_more"), true);
  EXPECT_EQ(p.at("nerve_page_size"), 20);
  EXPECT_EQ(p.at("groups")[0].at("name"), "grupo 00");
  // 40 skipped plus 5 returned reaches the total of 45, so nothing more follows.
  p = page(40, 20);
  EXPECT_EQ(p.at("groups").size(), 5u);
  EXPECT_EQ(p.at("has_more"), false);
  // An offset past the end is no error: the page is empty, but the total still counts all the
  // matches.
  p = page(60, 20);
  EXPECT_EQ(p.at("groups").size(), 0u);
  EXPECT_EQ(p.at("total"), 45);
  EXPECT_EQ(p.at("nerve_page_size"), 0);
  EXPECT_EQ(page(0, 0).at("groups").size(), 20u);
  EXPECT_EQ(page(0, 500, "").at("groups").size(), 100u);
  EXPECT_EQ(page(0, 500, "").at("total"), 175);
  EXPECT_EQ(page(5, 10, "x", "newest"), page(5, 10, "x", "members"));
  EXPECT_EQ(page(0, 10, "nadie").at("total"), 0);
  // Adding the limit to this offset in 64 bits would wrap to 9, which is below 45 and would
  // wrongly announce more pages.
  EXPECT_EQ(page(std::numeric_limits<std::uint64_t>::max(), 10).at("has_more"), false);
  EXPECT_EQ(directory_page_size(1), 1u);
  EXPECT_EQ(directory_page_size(100), 100u);
  EXPECT_EQ(directory_page_size(101), 100u);
}

TEST_F(DirectoryTest, TrendingIsByMembersStableAndClamped) {
  // The two groups with 7 members must keep their order, and the newest group, with 0 members, is
  // the one that a limit of 3 leaves out.
  add(entry("a", "siete", 900, {}, 7));
  add(entry("b", "doce", 100, {}, 12));
  add(entry("c", "cero", 999, {}, 0));
  add(entry("d", "siete bis", 50, {}, 7));
  const json cards = ok("get_trending_groups", R"({"limit":3})");
  EXPECT_EQ(names(cards), (std::vector<std::string>{"doce", "siete", "siete bis"}));
  for (const auto& c : cards) EXPECT_EQ(c.at("activity_score"), 0);
  // Now 84 entries exist, so the results of 10 and 50 below come from the clamping and not from a
  // short directory.
  for (int i = 0; i < 80; ++i) add(entry(fmt::format("m{}", i), "m", 1, {}, 1));
  EXPECT_EQ(ok("get_trending_groups", R"({"limit":0})").size(), 10u);
  EXPECT_EQ(ok("get_trending_groups", R"({"limit":80})").size(), 50u);
  EXPECT_EQ(ok("get_trending_groups", R"({"limit":50})").size(), 50u);
  EXPECT_EQ(names(ok("get_trending_groups", R"({"limit":50})")).front(), "doce");
}

TEST_F(DirectoryTest, StatsCountEntriesAndConnectedPeers) {
  add(entry("a", "a", 1));
  add(entry("b", "b", 1));
  // Stands in for the network side: the three ids sent here become the second number of the reply,
  // and the two stored entries the first.
  serve([](state::NetworkCommand& c) {
    if (auto* g = std::get_if<state::NetworkCommand::GetConnectedPeers>(&c.kind)) {
      (void)g->reply.send({crypto::PeerId::random(), crypto::PeerId::random(), crypto::PeerId::random()});
    }
  });
  EXPECT_EQ(call("get_directory_stats").text, "[2,3]");
}

TEST(CommandProjectionsTest, CardsCopyTheGroupAndMarkJoinedOnes) {
  std::vector<wire::Group> groups = {entry("g1", "Uno", 10, {"a", "b"}, 3, "Ana", "d"),
                                     entry("g2", "Dos", 20)};
  groups[0].avatar_cid = "avatar";
  auto cards = events::collect_directory_cards(groups, {"g1"});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].id, "g1");
  EXPECT_EQ(cards[0].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cards[0].member_count, 3u);
  EXPECT_EQ(cards[0].creator_name, "Ana");
  EXPECT_TRUE(cards[0].is_joined);
  EXPECT_FALSE(cards[1].is_joined);
  EXPECT_TRUE(cards[1].tags.empty());
  EXPECT_FALSE(events::collect_directory_cards(groups, {})[0].is_joined);
  // Ids are compared byte for byte.
  EXPECT_FALSE(events::collect_directory_cards(groups, {"G1"})[0].is_joined);
  auto trending = events::collect_trending_cards(groups, {"g2"});
  EXPECT_EQ(trending[1].activity_score, 0u);
  EXPECT_TRUE(trending[1].is_joined);
  // Checks the written text, in which is_joined and activity_score must be the last two fields, in
  // this order.
  EXPECT_EQ(ui::to_json(trending[1]).find("\"is_joined\":true,\"activity_score\":0}") != std::string::npos,
            true);
}

TEST(CommandProjectionsTest, UploadSnapshotsCarryOnlyTheirTotals) {
  events::UploadRegistry uploads;
  for (auto [id, total] : {std::pair<std::string, std::uint64_t>{"u1", 100}, {"u2", 250}}) {
    auto record = std::make_shared<state::UploadRecord>();
    record->upload_id = id;
    record->filename = id + ".mp4";
    record->mime_type = "video/mp4";
    record->bytes_total = total;
    record->bytes_sent = 40;  // under way: still reported as 0 here
    uploads[id] = record;
  }
  auto snapshots = events::collect_upload_snapshots(uploads);
  ASSERT_EQ(snapshots.size(), 2u);
  // The expected values are worked out from each upload_id, so the test does not depend on the
  // order in which the registry is walked.
  for (const auto& s : snapshots) {
    EXPECT_EQ(s.bytes_sent, 0u);
    EXPECT_EQ(s.pct, 0u);
    EXPECT_EQ(s.bytes_total, s.upload_id == "u1" ? 100u : 250u);
    EXPECT_EQ(s.filename, s.upload_id + ".mp4");
  }
}

TEST(CommandProjectionsTest, UnavailableCidsAndAttesters) {
  std::map<std::string, std::uint32_t> all_found = {{"c1", 1}, {"c2", 4}};
  EXPECT_TRUE(events::collect_unavailable_cids(all_found).empty());
  // A count of 0 means that no source was found; the ids come back in the key order of the map.
  std::map<std::string, std::uint32_t> some = {{"c1", 0}, {"c2", 2}, {"c3", 0}};
  EXPECT_EQ(events::collect_unavailable_cids(some), (std::vector<std::string>{"c1", "c3"}));
  EXPECT_TRUE(events::collect_attester_ids({}).empty());
  const crypto::PeerId a = crypto::PeerId::random(), b = crypto::PeerId::random();
  // The ids are random, so the expected list, b before a, holds reliably only if the entries are
  // not sorted by id.
  std::vector<std::pair<crypto::PeerId, std::int64_t>> entries = {{b, 5}, {a, 1}};
  EXPECT_EQ(events::collect_attester_ids(entries), (std::vector<std::string>{b.to_base58(), a.to_base58()}));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
