/*
 * Runs the one-time import of the older key-value store through Store::open, with an in-memory
 * store in place of a real engine, and checks utf8_lossy by itself. The fixture puts a marker file
 * and a second file in the database folder, fills the fake trees with encoded wire records, and
 * passes an opener that counts its calls and returns a copy of the fake. The tests then check
 * which rows arrive, where the older files end up, and whether a later open calls the opener
 * again.
 */
#include "core/store/legacy_import.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/store/schema.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::store {
namespace {

namespace fs = std::filesystem;

// An in-memory older store: trees of ordered entries, some of which can be made
// unreadable.
struct FakeTree : LegacyTree {
  std::map<Bytes, Bytes> entries;
  // Errors reported ahead of the readable entries, so an import that gave up at the first error
  // would get nothing from the tree.
  int broken_entries = 0;
  void iterate(const std::function<void(Result<LegacyEntry>)>& visit) override {
    for (int i = 0; i < broken_entries; ++i) visit(Error(ErrorCode::kInvalidData, "damaged entry"));
    for (const auto& [k, v] : entries) visit(LegacyEntry{k, v});
  }
};

struct FakeKv : LegacyKvStore {
  // Held by shared_ptr so that copying a FakeKv, as the fixture's opener does, leaves both copies
  // with the same trees.
  std::map<std::string, std::shared_ptr<FakeTree>> trees;
  FakeTree defaults;
  // Points at a flag outside this object, because the copy handed to the import is owned there and
  // may be gone when a test looks at the flag.
  bool* closed = nullptr;

  // open_tree must give away a unique_ptr while the tree stays in the map, so it gives away this
  // forwarder, whose shared_ptr keeps the tree alive.
  struct View : LegacyTree {
    std::shared_ptr<FakeTree> tree;
    void iterate(const std::function<void(Result<LegacyEntry>)>& visit) override { tree->iterate(visit); }
  };
  Result<std::unique_ptr<LegacyTree>> open_tree(std::string_view name) override {
    auto it = trees.find(std::string(name));
    if (it == trees.end()) return Error(ErrorCode::kNotFound, "no tree");
    auto view = std::make_unique<View>();
    view->tree = it->second;
    return std::unique_ptr<LegacyTree>(std::move(view));
  }
  std::vector<Bytes> tree_names() override {
    std::vector<Bytes> names;
    for (const auto& [name, tree] : trees) names.push_back(to_bytes(name));
    return names;
  }
  LegacyTree& default_tree() override { return defaults; }
  void close() override {
    if (closed) *closed = true;
  }
};

wire::Group make_group(std::string id, std::string name) {
  wire::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.creator_peer_id = {1, 2};
  g.tags = {"t"};
  g.member_count = 3;
  return g;
}

// media_width is expected to survive the import, while thumb_cid and hls_segment_cids are set only
// so that a test can see them come back empty.
wire::ChatMessage make_message(std::string group, std::string id, std::string text) {
  wire::ChatMessage m;
  m.id = std::move(id);
  m.group_id = std::move(group);
  m.text = std::move(text);
  m.media_width = 640;
  m.thumb_cid = "not imported";
  m.hls_segment_cids = {"x"};
  return m;
}

class LegacyImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(db_dir());
    // The presence of this file makes Store::open look for an older store. Its content does not
    // matter, since the fake opener ignores the path.
    std::ofstream(db_dir() / "conf") << "old";
    std::ofstream(db_dir() / "blobs") << "old";
    auto groups = std::make_shared<FakeTree>();
    groups->entries[to_bytes("1")] = make_group("g1", "Uno").encode();
    groups->entries[to_bytes("2")] = Bytes{0xFF, 0xFF, 0xFF};  // does not decode
    groups->entries[to_bytes("3")] = make_group("g2", "Dos").encode();
    // With this the groups tree reports four entries: one unreadable, one that does not decode,
    // and two good ones that must still arrive.
    groups->broken_entries = 1;
    kv_.trees["groups"] = groups;
    auto a = std::make_shared<FakeTree>();
    a->entries[to_bytes("k1")] = make_message("a", "m", "first").encode();
    a->entries[to_bytes("k2")] = make_message("a", "m", "second").encode();  // same key later in order
    kv_.trees["msg:a"] = a;
    auto b = std::make_shared<FakeTree>();
    // The same message id as in msg:a but in another group, so the two must end up as separate
    // rows.
    b->entries[to_bytes("k")] = make_message("b", "m", "bee").encode();
    kv_.trees["msg:b"] = b;
    auto likes = std::make_shared<FakeTree>();
    // A message that would decode, in a tree without the "msg:" prefix: the import must choose
    // trees by name, not by whether their records decode.
    likes->entries[to_bytes("k")] = make_message("likes", "x", "ignored").encode();
    kv_.trees["likes"] = likes;
    auto peers = std::make_shared<FakeTree>();
    peers->entries[to_bytes("12D3KooW")] = to_bytes("[\"/ip4/127.0.0.1/tcp/1\"]");
    kv_.trees["peers"] = peers;
    kv_.defaults.entries[to_bytes("nerve:enabled")] = to_bytes("true");
    // Neither the key nor the value is valid UTF-8: 0xC3 lacks its second byte and 0xFF cannot
    // occur at all. Each becomes one U+FFFD.
    kv_.defaults.entries[Bytes{'b', 'a', 'd', 0xC3}] = Bytes{'v', 0xFF};
  }

  fs::path db_dir() const { return dir_ / "db"; }

  Result<std::unique_ptr<Store>> open() {
    Store::Options options;
    options.processors = 1;
    options.legacy_opener = [this](const fs::path&) -> Result<std::unique_ptr<LegacyKvStore>> {
      ++opens_;
      // The import takes ownership of the copy, so kv_ stays intact for another open in the same
      // test.
      auto copy = std::make_unique<FakeKv>(kv_);
      copy->closed = &closed_;
      return std::unique_ptr<LegacyKvStore>(std::move(copy));
    };
    return Store::open(db_dir(), std::move(options));
  }

  quorbelle::testing::TempDir dir_;
  FakeKv kv_;
  int opens_ = 0;
  bool closed_ = false;
};

TEST_F(LegacyImportTest, ImportsEveryReadableRecordAndMovesTheOldFiles) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().message();
  Store& s = **store;
  auto groups = *s.groups().list_groups();
  ASSERT_EQ(groups.size(), 2u);
  auto g1 = *s.groups().get_group("g1");
  EXPECT_EQ(*g1, make_group("g1", "Uno"));

  auto a = *s.messages().list_recent_messages("a", -1);
  // k1 and k2 both hold message "m" of group "a". Entries arrive in key order, so k2 replaces k1
  // and one row with "second" remains.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].text, "second");
  EXPECT_EQ(a[0].media_width, 640u);
  EXPECT_EQ(a[0].thumb_cid, "");
  EXPECT_TRUE(a[0].hls_segment_cids.empty());
  EXPECT_EQ(s.messages().list_recent_messages("b", -1)->size(), 1u);
  EXPECT_TRUE(s.messages().list_recent_messages("likes", -1)->empty());

  EXPECT_EQ(*s.settings().get_config("nerve:enabled"), std::optional<std::string>("true"));
  EXPECT_EQ(*s.settings().get_config("bad\xEF\xBF\xBD"), std::optional<std::string>("v\xEF\xBF\xBD"));
  // This config row is the mark that the import is done; the tests below rely on it.
  EXPECT_EQ(*s.settings().get_config("_schema_version"), std::optional<std::string>("1"));
  EXPECT_TRUE(closed_);

  EXPECT_FALSE(fs::exists(db_dir() / "conf"));
  EXPECT_TRUE(fs::exists(dir_ / kLegacyBackupFolder / "conf"));
  EXPECT_TRUE(fs::exists(dir_ / kLegacyBackupFolder / "blobs"));
  EXPECT_TRUE(fs::exists(db_dir() / "quorbelle.db"));

  // The first store is destroyed before the folder is opened again. The second open must not reach
  // the opener: conf has moved away and the done mark is set.
  store->reset();
  ASSERT_TRUE(open());
  EXPECT_EQ(opens_, 1);
}

TEST_F(LegacyImportTest, ExistingBackupFolderLeavesFilesAndLaterOpensStopAtTheMarker) {
  // A backup folder that already exists stops the move but not the import, so conf stays in place
  // and the done mark alone keeps the second open from importing again.
  fs::create_directories(dir_ / kLegacyBackupFolder);
  ASSERT_TRUE(open());
  EXPECT_TRUE(fs::exists(db_dir() / "conf"));
  EXPECT_TRUE(fs::is_empty(dir_ / kLegacyBackupFolder));
  ASSERT_TRUE(open());
  EXPECT_EQ(opens_, 1);
}

TEST_F(LegacyImportTest, DoneMarkerMeansNothingIsOpened) {
  {
    auto store = Store::open(db_dir(), Store::Options{.processors = 1, .legacy_opener = [](const fs::path&) {
      return Result<std::unique_ptr<LegacyKvStore>>(std::make_unique<FakeKv>());
    }});
    ASSERT_TRUE(store);
    // Written explicitly, so that the test does not depend on the import of the empty fake having
    // set it.
    ASSERT_TRUE((*store)->settings().set_config("_schema_version", "1"));
  }
  // Removing the backup and putting conf back makes the folder look ready for import again, so
  // only the mark can hold it back.
  fs::remove_all(dir_ / kLegacyBackupFolder);
  std::ofstream(db_dir() / "conf") << "old";
  ASSERT_TRUE(open());
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(fs::exists(db_dir() / "conf"));
}

TEST_F(LegacyImportTest, UnreadableOlderStoreFailsTheOpen) {
  // With no legacy_opener given, Store::open fails as a whole rather than starting without the
  // older data.
  auto store = Store::open(db_dir(), Store::Options{.processors = 1});
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("Failed to open the older key-value store for import"));
  // Nothing was imported or moved; the next attempt can still import.
  EXPECT_TRUE(fs::exists(db_dir() / "conf"));
  ASSERT_TRUE(open());
  // One, not two: the failed attempt above did not use the fixture's opener.
  EXPECT_EQ(opens_, 1);
}

// A record that does not decode is skipped, but a statement that fails (a trigger
// stands in for a full disk) stops the import: marking it done with rows missing
// would lose them for good, since the older store is never read again.
TEST_F(LegacyImportTest, FailedStatementStopsTheImportAndLeavesItForTheNextOpen) {
  {
    // The database is created ahead of the import so that the trigger is already there. g1
    // precedes g2 in key order, so the failure comes after a good group, and the count of 0 below
    // shows that g1 was undone too.
    auto conn = Connection::open(db_dir() / "quorbelle.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(kBaseSchema));
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON groups WHEN NEW.id = 'g2' "
                           "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  }
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("disk says no"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(fs::exists(db_dir() / "conf"));
  EXPECT_FALSE(fs::exists(dir_ / kLegacyBackupFolder));
  {
    auto conn = Connection::open(db_dir() / "quorbelle.db");
    ASSERT_TRUE(conn);
    // Adds the imported groups and the done mark in one figure, so 0 proves that neither was kept.
    auto count = Statement::prepare(*conn, "SELECT (SELECT COUNT(*) FROM groups) + (SELECT COUNT(*) FROM config "
                                           "WHERE key = '_schema_version')");
    ASSERT_TRUE(count);
    ASSERT_TRUE(count->step_row());
    EXPECT_EQ(*count->integer(0), 0);
    ASSERT_TRUE(conn->exec("DROP TRIGGER refuse;"));
  }
  auto store = open();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->groups().list_groups()->size(), 2u);
  EXPECT_EQ(opens_, 2);
}

TEST(Utf8LossyTest, ReplacesEachBrokenSequence) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // E2 82 is a valid beginning cut short and gives one replacement. After F4 only 80 to 8F may
  // follow, so F4 90 80 80, which would lie above U+10FFFF, gives four.
  const Case cases[] = {
      {to_bytes("plain"), "plain"},
      {to_bytes("ñ€😀"), "ñ€😀"},
      {{0xFF}, r},
      {{'a', 0xC3}, "a" + r},
      {{0xE2, 0x82, 'x'}, r + "x"},  // truncated three-byte form: one replacement
      {{0xED, 0xA0, 0x80}, r + r + r},  // surrogate: each byte stands alone
      {{0xC0, 0xAF}, r + r},            // overlong
      {{0xF4, 0x90, 0x80, 0x80}, r + r + r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorbelle::store
