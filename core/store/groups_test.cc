#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/rows.h"
#include "core/store/store.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using testing::StoreTest;
using wire::Group;

Group group(std::string id, std::string name) {
  Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.description = "desc";
  g.creator_peer_id = {0x00, 0x24, 0x01};
  g.created_at = 1700000000;
  g.topic_ids = {"qrbl3/group/" + g.id};
  g.tags = {"a\"b", "ñ"};
  g.member_count = 4294967295u;
  g.creator_name = "ana";
  return g;
}

class GroupsTest : public StoreTest {};

TEST_F(GroupsTest, SaveAndReadBack) {
  Group g = group("g1", "Cocina");
  ASSERT_TRUE(store_->groups().save_group(g));
  EXPECT_EQ(*store_->groups().get_group("g1"), std::optional<Group>(g));
  EXPECT_EQ(*store_->groups().get_group("nope"), std::nullopt);
  EXPECT_EQ(*store_->groups().list_groups(), std::vector<Group>{g});
  EXPECT_EQ(*store_->groups().get_group_creator("g1"), std::optional<Bytes>(g.creator_peer_id));
  EXPECT_EQ(*store_->groups().get_group_creator("nope"), std::nullopt);
  EXPECT_EQ(scalar("SELECT tags = '[\"a\\\"b\",\"ñ\"]' FROM groups"), 1);
  g.tags.clear();
  ASSERT_TRUE(store_->groups().save_group(g));
  EXPECT_EQ(scalar("SELECT tags = '[]' FROM groups"), 1);
}

TEST_F(GroupsTest, CreatorIsFilledOnceAndThenKept) {
  Group joined = group("g1", "grupo_g1");
  joined.creator_peer_id.clear();  // joined by id: creator unknown
  ASSERT_TRUE(store_->groups().save_group(joined));
  Group meta = group("g1", "Real");
  ASSERT_TRUE(store_->groups().save_group(meta));
  EXPECT_EQ(*store_->groups().get_group_creator("g1"), std::optional<Bytes>(meta.creator_peer_id));

  Group forged = meta;
  forged.creator_peer_id = {0xEE};
  forged.name = "Renamed";
  ASSERT_TRUE(store_->groups().save_group(forged));
  forged.creator_name = "mallory";
  ASSERT_TRUE(store_->groups().save_group(forged));
  auto stored = *store_->groups().get_group("g1");
  EXPECT_EQ(stored->creator_peer_id, meta.creator_peer_id);
  EXPECT_EQ(stored->name, "Renamed");
  // The name shown for a known creator is theirs, not the copy's.
  EXPECT_EQ(stored->creator_name, "ana");

  // Without a known creator, the copy brings both.
  Group unknown = group("g2", "Dos");
  unknown.creator_peer_id.clear();
  unknown.creator_name = "someone";
  ASSERT_TRUE(store_->groups().save_group(unknown));
  Group named = group("g2", "Dos");
  ASSERT_TRUE(store_->groups().save_group(named));
  EXPECT_EQ((*store_->groups().get_group("g2"))->creator_name, "ana");
  // A known creator whose name was empty gets one.
  Group nameless = group("g3", "Tres");
  nameless.creator_name.clear();
  ASSERT_TRUE(store_->groups().save_group(nameless));
  ASSERT_TRUE(store_->groups().save_group(group("g3", "Tres")));
  EXPECT_EQ((*store_->groups().get_group("g3"))->creator_name, "ana");
}

TEST_F(GroupsTest, TopicListsThatAreNotStringArraysReadEmpty) {
  exec("INSERT INTO groups (id, topic_ids, tags) VALUES ('a', 'not json', '[1]'), ('b', ' [ \"x\" ] ', '[]');");
  auto a = *store_->groups().get_group("a");
  EXPECT_TRUE(a->topic_ids.empty());
  EXPECT_TRUE(a->tags.empty());
  EXPECT_EQ((*store_->groups().get_group("b"))->topic_ids, std::vector<std::string>{"x"});
}

TEST_F(GroupsTest, NullInRequiredColumnFailsTheRowAndTheList) {
  // NOT NULL columns cannot hold NULL; a value of another class stands in for it.
  exec("INSERT INTO groups (id, topic_ids) VALUES ('c', x'00');");
  EXPECT_FALSE(store_->groups().get_group("c"));
  EXPECT_FALSE(store_->groups().list_groups());
}

TEST_F(GroupsTest, ADirectoryEntryIsReplacedOnlyByItsCreatorsRecordAndKeepsItsCreator) {
  const Bytes ana = group("g", "").creator_peer_id;
  const Bytes mallory = {0x00, 0x24, 0x02};
  auto record = [](std::string id, std::string name, Bytes creator) {
    Group g = group(std::move(id), std::move(name));
    g.creator_peer_id = std::move(creator);
    g.description = "desc " + g.name;
    g.creator_name = g.name + "-owner";
    g.member_count = 7;
    return g;
  };
  auto entry = [&](const std::string& id) { return **store_->groups().get_directory_entry(id); };

  // The first record of another peer names no creator; the creator's own does.
  ASSERT_TRUE(store_->groups().save_directory_entry(record("a", "Cocina", ana), mallory));
  EXPECT_EQ(entry("a"), record("a", "Cocina", {}));
  ASSERT_TRUE(store_->groups().save_directory_entry(record("a", "Cocina", ana), ana));
  EXPECT_EQ(entry("a"), record("a", "Cocina", ana));

  struct Case {
    std::string id;
    Group incoming;
    Bytes publisher;
    // The entry afterwards: creator, name, description.
    Bytes creator;
    std::string name, description;
  };
  Group renamed_blank = record("a", "Robado", mallory);
  renamed_blank.description.clear();
  const Case cases[] = {
      // Another peer claiming the group, or renaming it in its creator's name.
      {"a", record("a", "Robado", mallory), mallory, ana, "Cocina", "desc Cocina"},
      {"a", record("a", "Robado", ana), mallory, ana, "Cocina", "desc Cocina"},
      // Nobody vouches (a DHT record, a nerve's list).
      {"a", record("a", "Robado", mallory), {}, ana, "Cocina", "desc Cocina"},
      // The creator renames; naming another creator changes no creator.
      {"a", record("a", "Cocina 2", ana), ana, ana, "Cocina 2", "desc Cocina 2"},
      {"a", record("a", "Cocina 3", mallory), ana, ana, "Cocina 3", "desc Cocina 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incoming.name);
    ASSERT_TRUE(store_->groups().save_directory_entry(c.incoming, c.publisher));
    const Group now = entry(c.id);
    EXPECT_EQ(now.creator_peer_id, c.creator);
    EXPECT_EQ(now.name, c.name);
    EXPECT_EQ(now.description, c.description);
  }

  // A known group without creator, name or texts: another peer's record fills the
  // placeholder name and the empty fields, never the creator nor the member
  // count; a self-claim does.
  Group bare;
  bare.id = "b";
  bare.name = "grupo_b";
  ASSERT_TRUE(store_->groups().save_directory_entry(bare));
  ASSERT_TRUE(store_->groups().save_directory_entry(record("b", "Pesca", ana), mallory));
  Group filled = record("b", "Pesca", {});
  filled.member_count = 0;
  EXPECT_EQ(entry("b"), filled);
  // Once named, another peer's record renames nothing.
  ASSERT_TRUE(store_->groups().save_directory_entry(record("b", "Robado", ana), mallory));
  EXPECT_EQ(entry("b").name, "Pesca");
  // The creator's own record, while none is known, sets it; then it stays.
  ASSERT_TRUE(store_->groups().save_directory_entry(record("b", "Pesca de Ana", ana), ana));
  EXPECT_EQ(entry("b"), record("b", "Pesca de Ana", ana));
  ASSERT_TRUE(store_->groups().save_directory_entry(record("b", "Robado", mallory), mallory));
  EXPECT_EQ(entry("b"), record("b", "Pesca de Ana", ana));
}

// Whoever names the creator may delete the group: a creator the id proves
// outranks one that was only claimed first, whoever passes the proof on, and what
// the id proves stays.
TEST_F(GroupsTest, AProvenCreatorReplacesAClaimedOneAndWhatTheIdProvesNeverChanges) {
  const Bytes ana = group("g", "").creator_peer_id;
  const Bytes mallory = {0x00, 0x24, 0x02};
  const Group proven = Group::create("Cocina", "de Ana", {"comida"}, ana, "Ana", 1700000000);
  ASSERT_TRUE(wire::creator_is_proven(proven));
  Group claim = proven;
  claim.name = "Robado";
  claim.description = "ahora es mío";
  claim.creator_peer_id = mallory;
  claim.creator_name = "Ladrón";
  claim.member_count = 900;
  ASSERT_FALSE(wire::creator_is_proven(claim));
  auto entry = [&] { return **store_->groups().get_directory_entry(proven.id); };

  // Mallory's self-claim comes first and is taken as a claim; the proof, passed
  // on by nobody in particular, replaces it whole.
  ASSERT_TRUE(store_->groups().save_directory_entry(claim, mallory));
  EXPECT_EQ(entry().creator_peer_id, mallory);
  ASSERT_TRUE(store_->groups().save_directory_entry(proven));
  EXPECT_EQ(entry(), proven);
  // Claims after it change nothing; Ana's own record may change what the id does
  // not prove, never the name or the creation time.
  ASSERT_TRUE(store_->groups().save_directory_entry(claim, mallory));
  EXPECT_EQ(entry(), proven);
  Group later = proven;
  later.name = "Otra cosa";
  later.created_at = 1600000000;
  later.description = "nueva";
  ASSERT_TRUE(store_->groups().save_directory_entry(later, ana));
  Group want = proven;
  want.description = "nueva";
  EXPECT_EQ(entry(), want);
  // A first record with a proof names its creator, whoever passed it on.
  const Group other = Group::create("Pesca", "", {}, ana, "Ana", 1700000001);
  ASSERT_TRUE(store_->groups().save_directory_entry(other, mallory));
  EXPECT_EQ((**store_->groups().get_directory_entry(other.id)).creator_peer_id, ana);

  // A joined group: save_group keeps the claimed creator, the proof replaces it,
  // and a record without proof is refused.
  ASSERT_TRUE(store_->groups().save_group(claim));
  ASSERT_TRUE(store_->groups().save_group(proven));
  EXPECT_EQ((**store_->groups().get_group(proven.id)).creator_peer_id, mallory);
  const Status refused = store_->groups().prove_group_creator(claim);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidArgument);
  ASSERT_TRUE(store_->groups().prove_group_creator(proven));
  const Group joined = **store_->groups().get_group(proven.id);
  EXPECT_EQ(joined.creator_peer_id, ana);
  EXPECT_EQ(joined.creator_name, "Ana");
  EXPECT_EQ(joined.name, "Cocina");
  EXPECT_EQ(joined.created_at, 1700000000);
}

// The count the directory shows is a claim: only the group's creator makes it
// for its group; anyone else's record (a relay, a DHT record, a nerve's list)
// leaves the stored count as it is.
TEST_F(GroupsTest, OnlyTheCreatorsRecordChangesADirectoryEntrysMemberCount) {
  const Bytes ana = group("g", "").creator_peer_id;
  const Bytes mallory = {0x00, 0x24, 0x02};
  auto record = [](std::uint32_t members, Bytes creator) {
    Group g = group("c", "Cocina");
    g.creator_peer_id = std::move(creator);
    g.member_count = members;
    return g;
  };
  ASSERT_TRUE(store_->groups().save_directory_entry(record(3, ana), ana));
  struct Case {
    Group incoming;
    Bytes publisher;
    std::uint32_t want;
  };
  const Case cases[] = {
      {record(4294967295u, mallory), mallory, 3},
      {record(4294967295u, ana), mallory, 3},
      {record(4294967295u, ana), {}, 3},
      {record(12, ana), ana, 12},
      {record(0, mallory), mallory, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incoming.member_count);
    ASSERT_TRUE(store_->groups().save_directory_entry(c.incoming, c.publisher));
    EXPECT_EQ((**store_->groups().get_directory_entry("c")).member_count, c.want);
  }
}

TEST_F(GroupsTest, StubNamesNeverReplaceADirectoryEntry) {
  struct Case {
    std::string name;
    bool stub;
  };
  const Case cases[] = {
      {"grupo_1a2b3c4d", true},
      {"group_1a2b3c4d", true},
      {"Grupo_1a2b3c4d", false},
      {"grupo_" + std::string(13, 'x'), true},   // 19 bytes
      {"grupo_" + std::string(14, 'x'), false},  // 20 bytes
      {"grupo_ñññññññ", false},                  // 20 bytes, 13 characters
      {"grupo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire::is_placeholder_name(c.name), c.stub);
    // Published by the entry's creator, who may rename it.
    const Bytes creator = group("g", "").creator_peer_id;
    ASSERT_TRUE(store_->groups().save_directory_entry(group("g", "Stored name"), creator));
    ASSERT_TRUE(store_->groups().save_directory_entry(group("g", c.name), creator));
    EXPECT_EQ((*store_->groups().get_directory_entry("g"))->name, c.stub ? "Stored name" : c.name);
  }
  // A stub is still added when the id is new.
  ASSERT_TRUE(store_->groups().save_directory_entry(group("new", "grupo_12345678")));
  EXPECT_EQ((*store_->groups().get_directory_entry("new"))->name, "grupo_12345678");
  EXPECT_EQ(*store_->groups().count_directory(), 2);
  EXPECT_EQ(store_->groups().list_directory()->size(), 2u);
}

TEST_F(GroupsTest, RepairCopiesRealNamesBothWays) {
  exec("INSERT INTO groups (id, name, description) VALUES ('a', 'Cocina', 'g-desc'), ('b', 'grupo_bbbbbbbb', 'own');"
       "INSERT INTO directory (id, name, description, creator_name) VALUES "
       "('a', 'grupo_aaaaaaaa', 'd', ''), ('b', 'Jardín', '', 'luis'), ('c', 'Grupos', '', '');"
       "INSERT INTO groups (id, name) VALUES ('c', 'Otro');");
  auto changed = store_->groups().repair_placeholder_group_names();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 2);  // a in the directory, b in groups
  EXPECT_EQ((*store_->groups().get_directory_entry("a"))->name, "Cocina");
  // "Grupos" is a name: neither its case nor its sixth character make it a stub.
  EXPECT_EQ((*store_->groups().get_directory_entry("c"))->name, "Grupos");
  auto b = *store_->groups().get_group("b");
  EXPECT_EQ(b->name, "Jardín");
  EXPECT_EQ(b->description, "own");
  EXPECT_EQ(b->creator_name, "luis");
  EXPECT_EQ(*store_->groups().repair_placeholder_group_names(), 0);
}

TEST_F(GroupsTest, DeleteGroupDataClearsThatGroupOnly) {
  for (auto g : {"g", "keep"}) {
    exec(fmt::format("INSERT INTO messages (id, group_id) VALUES ('m', '{0}');"
                     "INSERT INTO groups (id) VALUES ('{0}'); INSERT INTO directory (id) VALUES ('{0}');"
                     "INSERT INTO reports (id, message_id, group_id, reporter_peer_id) VALUES ('r{0}', 'm', '{0}', 'p');"
                     "INSERT INTO likes (id, message_id, group_id, voter_peer_id) VALUES ('l{0}', 'm', '{0}', 'p');"
                     "INSERT INTO tombstones (message_id, group_id) VALUES ('m', '{0}');"
                     "INSERT INTO reputation (group_id, peer_id) VALUES ('{0}', 'p');"
                     "INSERT INTO group_stats (group_id) VALUES ('{0}');"
                     "INSERT INTO group_sync_state (group_id) VALUES ('{0}');"
                     "INSERT INTO nerve_outbox (msg_id, group_id, envelope) VALUES ('m{0}', '{0}', x'01');",
                     g));
  }
  ASSERT_TRUE(store_->groups().delete_group_data("g"));
  for (auto table : {"messages", "groups", "directory", "reports", "likes", "tombstones", "reputation",
                     "group_stats", "group_sync_state", "nerve_outbox"}) {
    std::string column = std::string_view(table) == "groups" || std::string_view(table) == "directory" ? "id" : "group_id";
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = 'g'", table, column)),
              std::string_view(table) == "nerve_outbox" ? 1 : 0)
        << table;
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = 'keep'", table, column)), 1) << table;
  }
  ASSERT_TRUE(store_->groups().delete_group_data("never-there"));
}

TEST_F(GroupsTest, DeleteGroupRowKeepsMessages) {
  ASSERT_TRUE(store_->groups().save_group(group("g", "x")));
  exec("INSERT INTO messages (id, group_id) VALUES ('m', 'g');");
  ASSERT_TRUE(store_->groups().delete_group_row("g"));
  EXPECT_EQ(*store_->groups().get_group("g"), std::nullopt);
  EXPECT_EQ(store_->messages().count_messages(), 1);
  EXPECT_TRUE(store_->groups().list_groups()->empty());
}

class GroupStatsTest : public testing::StoreTest {};

TEST_F(GroupStatsTest, RebuildRecountsAndDropsStaleRows) {
  exec("INSERT INTO messages (id, group_id, media_size) VALUES ('a', 'g1', 5), ('b', 'g1', 7), ('c', 'g2', 0);"
       "INSERT INTO group_stats VALUES ('g1', 99, 99), ('stale', 3, 3);");
  EXPECT_EQ(*store_->groups().rebuild_group_stats(), 2);
  EXPECT_EQ(*store_->groups().get_group_stats("g1"), (GroupStats{2, 12}));
  EXPECT_EQ(*store_->groups().get_group_stats("g2"), (GroupStats{1, 0}));
  EXPECT_EQ(*store_->groups().get_group_stats("stale"), (GroupStats{0, 0}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_stats"), 2);
}

TEST_F(GroupStatsTest, StatsAgreeWithRebuildAfterMixedWrites) {
  for (int i = 0; i < 40; ++i) {
    wire::ChatMessage m;
    m.group_id = i % 3 == 0 ? "a" : "b";
    m.id = std::to_string(i % 25);  // some ids come twice
    m.media_size = static_cast<std::uint64_t>(i * 3);
    ASSERT_TRUE(store_->messages().insert_message(m));
    if (i % 7 == 0) {
      ASSERT_TRUE(store_->messages().delete_message(m.group_id, std::to_string(i % 11)));
    }
  }
  GroupStats a = *store_->groups().get_group_stats("a");
  GroupStats b = *store_->groups().get_group_stats("b");
  ASSERT_TRUE(store_->groups().rebuild_group_stats());
  EXPECT_EQ(*store_->groups().get_group_stats("a"), a);
  EXPECT_EQ(*store_->groups().get_group_stats("b"), b);
}

// Media sizes come from peers. Claims of 2^62 bytes (or the 2^64 - 16 that a
// signed column stores as a negative number) must not push the running total past
// what SQLite keeps as an integer, or every read of the group's figures fails.
TEST_F(GroupStatsTest, ClaimedSizesAreClampedSoTheFiguresStayReadable) {
  const std::uint64_t claims[] = {std::uint64_t{1} << 62, std::uint64_t{1} << 62, 0xFFFFFFFFFFFFFFF0ull, 5};
  int id = 0;
  for (std::uint64_t claim : claims) {
    wire::ChatMessage m;
    m.group_id = "g";
    m.id = std::to_string(id++);
    m.media_size = claim;
    ASSERT_TRUE(store_->messages().insert_message(m));
  }
  auto stats = store_->groups().get_group_stats("g");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->message_count, 4u);
  EXPECT_EQ(stats->total_size, 3 * kMaxCountedMediaSize + 5);
  EXPECT_EQ(scalar("SELECT typeof(total_size) = 'integer' FROM group_stats"), 1);
  ASSERT_TRUE(store_->groups().rebuild_group_stats());
  EXPECT_EQ(*store_->groups().get_group_stats("g"), *stats);
  ASSERT_TRUE(store_->messages().delete_message("g", "0"));
  EXPECT_EQ(store_->groups().get_group_stats("g")->total_size, 2 * kMaxCountedMediaSize + 5);
  // The message itself keeps what it claimed.
  EXPECT_EQ(scalar("SELECT media_size FROM messages WHERE id = '1'"), std::int64_t{1} << 62);

  // A total that an earlier version let overflow into a float reads as the bound
  // and heals with the next write.
  exec("UPDATE group_stats SET total_size = 1.0e19;");
  EXPECT_EQ(store_->groups().get_group_stats("g")->total_size, kMaxGroupTotalSize);
  wire::ChatMessage more;
  more.group_id = "g";
  more.id = "more";
  more.media_size = 1;
  ASSERT_TRUE(store_->messages().insert_message(more));
  EXPECT_EQ(scalar("SELECT typeof(total_size) = 'integer' FROM group_stats"), 1);
}

TEST_F(GroupStatsTest, FailedRebuildKeepsTheFiguresItHad) {
  exec("INSERT INTO messages (id, group_id, media_size) VALUES ('a', 'g1', 5);"
       "INSERT INTO group_stats VALUES ('g1', 1, 5), ('g2', 2, 2);"
       "CREATE TRIGGER refuse BEFORE INSERT ON group_stats BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(store_->groups().rebuild_group_stats());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_stats"), 2);
  EXPECT_EQ(*store_->groups().get_group_stats("g2"), (GroupStats{2, 2}));
}

TEST_F(GroupStatsTest, FullHistoryFlag) {
  EXPECT_TRUE(*store_->groups().needs_full_history_sync("g"));
  exec("INSERT INTO group_sync_state VALUES ('z', 0);");
  EXPECT_TRUE(*store_->groups().needs_full_history_sync("z"));
  ASSERT_TRUE(store_->groups().mark_full_history_synced("z"));
  ASSERT_TRUE(store_->groups().mark_full_history_synced("g"));
  ASSERT_TRUE(store_->groups().mark_full_history_synced("g"));
  EXPECT_FALSE(*store_->groups().needs_full_history_sync("z"));
  EXPECT_FALSE(*store_->groups().needs_full_history_sync("g"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_sync_state WHERE full_history_synced = 1"), 2);
}

}  // namespace
}  // namespace quorbelle::store
