#include "core/store/store.h"

#include <fstream>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/config_keys.h"
#include "core/store/schema.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

void touch(const fs::path& file, std::string_view content = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

const std::vector<std::string> kMessageColumnOrder = {
    "id",           "group_id",     "sender_peer_id", "sender_name",       "timestamp",
    "text",         "reply_to_id",  "media_cid",      "media_type",        "media_filename",
    "media_size",   "media_width",  "media_height",   "thumb_cid",         "reshare_of_msg_id",
    "thumb_data",   "hls_manifest", "hls_init_cid",   "hls_segment_cids"};

TEST(ReadPoolSizeTest, OnePerProcessorCappedAtEightTwoWhenUnknown) {
  const std::pair<unsigned, std::size_t> cases[] = {{0, 2}, {1, 1}, {4, 4}, {8, 8}, {12, 8}, {16, 8}};
  for (auto [processors, pool] : cases) {
    EXPECT_EQ(read_pool_size(processors), pool) << processors;
  }
}

TEST_F(StoreTest, FreshOpenCreatesFolderAndExactSchema) {
  EXPECT_TRUE(fs::exists(db_dir() / "quorbelle.db"));
  EXPECT_EQ(column_names("messages"), kMessageColumnOrder);
  EXPECT_EQ(column_names("groups"), column_names("directory"));
  EXPECT_EQ(column_names("groups"),
            (std::vector<std::string>{"id", "name", "description", "avatar_cid", "creator_peer_id", "created_at",
                                      "topic_ids", "tags", "member_count", "creator_name"}));
  EXPECT_EQ(column_names("lethe_fragments"),
            (std::vector<std::string>{"cid", "mime_type", "size", "stored_at", "last_served_at", "hit_count",
                                      "shard_prefix", "shard_bits"}));
  EXPECT_EQ(column_names("nerve_outbox"),
            (std::vector<std::string>{"msg_id", "group_id", "envelope", "attempts", "created_at", "last_attempt"}));
  // 21 tables besides sqlite_sequence (which AUTOINCREMENT brings) and the
  // statistics table of ANALYZE; 14 indexes of the original layout and 7 for lookups.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 21);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 21);
  EXPECT_EQ(*store_->get_config("network_version"), std::optional<std::string>("3"));
  EXPECT_EQ(store_->reader_count(), 2u);
}

TEST_F(StoreTest, ReopenChangesNothing) {
  exec("INSERT INTO config (key, value) VALUES ('k', 'v');");
  auto before = scalar("SELECT COUNT(*) FROM sqlite_master");
  reopen();
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master"), before);
  EXPECT_EQ(column_names("messages"), kMessageColumnOrder);
  EXPECT_EQ(*store_->get_config("k"), std::optional<std::string>("v"));
}

TEST_F(StoreTest, InsertsThatLeaveOutColumnsWithoutDefaultFail) {
  Connection conn = raw();
  EXPECT_FALSE(conn.exec("INSERT INTO nerve_client_backfill (group_id, peer_id) VALUES ('g', 'p');"));
  EXPECT_FALSE(conn.exec("INSERT INTO nerve_outbox (msg_id, group_id) VALUES ('m', 'g');"));
  EXPECT_TRUE(conn.exec("INSERT INTO groups (id) VALUES ('g');"));
  EXPECT_TRUE(conn.exec("INSERT INTO lethe_fragments (cid) VALUES ('c');"));
}

TEST(StoreOpenTest, FolderThatCannotBeCreatedNamesIt) {
  quorbelle::testing::TempDir dir;
  touch(dir / "db");  // a file where the folder should be
  auto store = Store::open(dir / "db");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("Failed to create storage dir " + (dir / "db").string()))
      << store.error().message();
}

TEST(StoreOpenTest, CorruptDatabaseIsAnErrorNotACrash) {
  quorbelle::testing::TempDir dir;
  touch(dir / "db" / "quorbelle.db", std::string(8192, 'Z'));
  auto store = Store::open(dir / "db");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("not a database"), std::string::npos) << store.error().message();
}

TEST_F(StoreTest, ReadConnectionsRefuseChanges) {
  auto result = store_->with_read([](Connection& conn) { return conn.exec("DELETE FROM config;"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::kPermissionDenied) << result.error().message();
}

TEST_F(StoreTest, ReadersAreTakenInTurn) {
  reopen(Store::Options{.processors = 3});
  ASSERT_EQ(store_->reader_count(), 3u);
  std::vector<Connection*> seen;
  for (int i = 0; i < 4; ++i) {
    store_->with_read([&](Connection& conn) { seen.push_back(&conn); });
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_EQ(seen[0], seen[3]);
}

TEST_F(StoreTest, OpenRefreshesPlannerFiguresOfLargeTablesOnly) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO messages (id, group_id, timestamp) SELECT 'm' || i, 'g' || (i % 7), i FROM n;"
       "INSERT INTO groups (id) VALUES ('g1');");
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = 'idx_messages_group_ts'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'groups'"), 0);
}

// ---- upgrades ----

constexpr std::string_view kOldSchema = R"sql(
CREATE TABLE messages (
  id TEXT NOT NULL, group_id TEXT NOT NULL, sender_peer_id BLOB NOT NULL DEFAULT x'',
  sender_name TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL DEFAULT 0, text TEXT NOT NULL DEFAULT '',
  reply_to_id TEXT NOT NULL DEFAULT '', media_cid TEXT NOT NULL DEFAULT '', media_type TEXT NOT NULL DEFAULT '',
  media_filename TEXT NOT NULL DEFAULT '', media_size INTEGER NOT NULL DEFAULT 0,
  media_height INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, id)) WITHOUT ROWID;
INSERT INTO messages (id, group_id, text) VALUES ('m1', 'g1', 'hola');
CREATE TABLE reputation (group_id TEXT NOT NULL, peer_id TEXT NOT NULL, score REAL NOT NULL DEFAULT 0.05,
  PRIMARY KEY (group_id, peer_id));
INSERT INTO reputation VALUES ('g', 'low', 0.05), ('g', 'zero', 0.0), ('g', 'kept', 0.06);
CREATE TABLE storj_refs (x);
CREATE TABLE stash_fragments (cid TEXT PRIMARY KEY, mime_type TEXT NOT NULL DEFAULT 'application/octet-stream',
  size INTEGER NOT NULL DEFAULT 0, stored_at INTEGER NOT NULL DEFAULT 0, last_served_at INTEGER NOT NULL DEFAULT 0,
  hit_count INTEGER NOT NULL DEFAULT 0, shard_prefix TEXT NOT NULL DEFAULT '', shard_bits INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_stash_lru ON stash_fragments(last_served_at);
CREATE INDEX idx_stash_shard ON stash_fragments(shard_prefix);
INSERT INTO stash_fragments (cid, size) VALUES ('c1', 10);
CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');
INSERT INTO config VALUES ('network_version', '3'), ('other', 'x');
)sql";

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "db");
    auto conn = Connection::open(dir_ / "db" / "quorbelle.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(kOldSchema));
  }
  quorbelle::testing::TempDir dir_;
};

TEST_F(UpgradeTest, OldDatabaseReachesCurrentLayoutAndKeepsRows) {
  auto store = Store::open(dir_ / "db", Store::Options{.processors = 1});
  ASSERT_TRUE(store) << store.error().message();
  auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
  auto names = [&](std::string_view sql) {
    auto stmt = *Statement::prepare(conn, sql);
    std::vector<std::string> out;
    while (*stmt.step()) out.push_back(*stmt.text(0));
    return out;
  };
  // media_width joins after the columns the old table had; media_height was there.
  auto columns = names("SELECT name FROM pragma_table_info('messages') ORDER BY cid");
  EXPECT_EQ(columns.size(), 19u);
  EXPECT_EQ(columns[11], "media_height");
  EXPECT_EQ(columns[12], "media_width");
  auto messages = (*store)->list_recent_messages("g1", -1);
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].text, "hola");

  EXPECT_EQ(names("SELECT peer_id || '=' || score FROM reputation ORDER BY peer_id"),
            (std::vector<std::string>{"kept=0.06", "low=0.5", "zero=0.5"}));
  EXPECT_TRUE(names("SELECT name FROM sqlite_master WHERE name IN ('storj_refs', 'stash_fragments')").empty());
  EXPECT_EQ(names("SELECT cid FROM lethe_fragments"), std::vector<std::string>{"c1"});
  EXPECT_EQ(names("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='lethe_fragments' "
                  "AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_lethe_lru", "idx_lethe_shard", "idx_lethe_shard_stored",
                                      "idx_lethe_stored"}));
  // An existing database gains the lookup indexes, built over the rows it has.
  EXPECT_EQ(names("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='messages' "
                  "AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_messages_group_sender", "idx_messages_group_ts", "idx_messages_hls_init",
                                      "idx_messages_hls_segments", "idx_messages_id", "idx_messages_media",
                                      "idx_messages_sender_media", "idx_messages_sender_media_cover",
                                      "idx_messages_sender_ts", "idx_messages_thumb"}));
  // The marker was already 3: the old rows survive.
  EXPECT_EQ(*(*store)->get_config("other"), std::optional<std::string>("x"));
}

// A column upgrade that fails part way (an authorizer refuses the second ALTER,
// standing in for a full disk) undoes the columns it had added and says so, so the
// open stops instead of going on with a table that lacks columns queries read.
int refuse_second_alter(void* calls, int action, const char*, const char*, const char*, const char*) {
  if (action != SQLITE_ALTER_TABLE) return SQLITE_OK;
  return ++*static_cast<int*>(calls) >= 2 ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(UpgradeTest, FailedColumnUpgradeAddsNothingAndIsReported) {
  auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
  int calls = 0;
  sqlite3_set_authorizer(conn.handle(), refuse_second_alter, &calls);
  auto upgraded = add_missing_message_columns(conn);
  sqlite3_set_authorizer(conn.handle(), nullptr, nullptr);
  ASSERT_FALSE(upgraded);
  EXPECT_NE(upgraded.error().message().find("not authorized"), std::string::npos) << upgraded.error().message();
  EXPECT_FALSE(conn.in_transaction());
  auto stmt = *Statement::prepare(conn, "SELECT COUNT(*) FROM pragma_table_info('messages')");
  ASSERT_TRUE(stmt.step_row());
  EXPECT_EQ(*stmt.integer(0), 12);  // as the old layout had it
  stmt = *Statement::prepare(conn, "SELECT COUNT(*) FROM pragma_table_info('messages')");
  ASSERT_TRUE(add_missing_message_columns(conn));
  ASSERT_TRUE(stmt.step_row());
  EXPECT_EQ(*stmt.integer(0), 19);
}

// Only the columns a database lacks are added: one of a group already present
// does not keep the rest of its group out.
TEST_F(UpgradeTest, ColumnsMissingFromAGroupAreAddedOneByOne) {
  auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
  ASSERT_TRUE(conn.exec("ALTER TABLE messages ADD COLUMN hls_init_cid TEXT NOT NULL DEFAULT '';"));
  auto store = Store::open(dir_ / "db", Store::Options{.processors = 1});
  ASSERT_TRUE(store) << store.error().message();
  auto stmt = *Statement::prepare(conn, "SELECT name FROM pragma_table_info('messages') ORDER BY cid");
  std::vector<std::string> columns;
  while (*stmt.step()) columns.push_back(*stmt.text(0));
  EXPECT_EQ(columns.size(), 19u);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "hls_segment_cids"), 1);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "hls_manifest"), 1);
}

TEST_F(UpgradeTest, BothFragmentTablesPresentLeavesBothAlone) {
  auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE lethe_fragments (cid TEXT PRIMARY KEY, mime_type TEXT NOT NULL DEFAULT '', "
                        "size INTEGER NOT NULL DEFAULT 0, stored_at INTEGER NOT NULL DEFAULT 0, last_served_at "
                        "INTEGER NOT NULL DEFAULT 0, hit_count INTEGER NOT NULL DEFAULT 0, shard_prefix TEXT NOT "
                        "NULL DEFAULT '', shard_bits INTEGER NOT NULL DEFAULT 0);"));
  ASSERT_TRUE(Store::open(dir_ / "db", Store::Options{.processors = 1}));
  auto stmt = *Statement::prepare(conn, "SELECT COUNT(*) FROM stash_fragments");
  ASSERT_TRUE(stmt.step_row());
  EXPECT_EQ(*stmt.integer(0), 1);
}

// ---- network generation reset ----

const std::string kCid(64, 'a');
const std::string kCid2 = std::string(63, 'b') + "c";

TEST_F(StoreTest, FirstOpenRemovesPeerBooksAndEmptiesMedia) {
  // The fixture already opened once; recreate the state a fresh install sees.
  store_.reset();
  fs::remove_all(db_dir());
  for (auto name : {"bootstrap_nodes.txt", "known_peers.txt", "nerve_nodes.txt", "pinner_nodes.txt",
                    "lethe_registry.json", "peer_filter_v2.done", "bootstrap_known_alive.txt"}) {
    touch(data_dir() / name);
  }
  touch(data_dir() / "identity.key");
  touch(data_dir() / "media" / kCid);
  reopen();
  for (auto name : {"bootstrap_nodes.txt", "known_peers.txt", "nerve_nodes.txt", "pinner_nodes.txt",
                    "lethe_registry.json", "peer_filter_v2.done", "bootstrap_known_alive.txt"}) {
    EXPECT_FALSE(fs::exists(data_dir() / name)) << name;
  }
  EXPECT_TRUE(fs::exists(data_dir() / "identity.key"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "media"));
  EXPECT_TRUE(fs::is_empty(data_dir() / "media"));

  // Runs once: a later open leaves new files alone.
  touch(data_dir() / "known_peers.txt");
  touch(data_dir() / "media" / kCid);
  reopen();
  EXPECT_TRUE(fs::exists(data_dir() / "known_peers.txt"));
  EXPECT_TRUE(fs::exists(data_dir() / "media" / kCid));
}

TEST_F(StoreTest, OlderGenerationClearsTablesButOnlyOurFilesInChosenFolders) {
  quorbelle::testing::TempDir chosen;
  const fs::path media = chosen / "Media";
  const fs::path lethe = chosen / "Vezuz";
  ASSERT_TRUE(store_->set_config(config_keys::kMediaCustomPath, media.string()));
  ASSERT_TRUE(store_->set_config(config_keys::kLetheCustomPath, lethe.string()));
  ASSERT_TRUE(store_->set_config("keep", "me"));
  ASSERT_TRUE(store_->set_config("network_version", "2"));
  exec("INSERT INTO messages (id, group_id) VALUES ('m', 'g');"
       "INSERT INTO groups (id) VALUES ('g');"
       "INSERT INTO blocked_hashes (hash) VALUES ('h');"
       "INSERT INTO nerve_outbox (msg_id, group_id, envelope) VALUES ('m', 'g', x'01');");
  touch(media / ("Fotos_" + kCid) / "foto.jpg");
  touch(media / "_fragments" / kCid);
  touch(media / "mine.txt");
  touch(media / "Holiday" / "beach.jpg");
  touch(media / ".quorbelle-volume");
  touch(lethe / "aa" / kCid);
  touch(lethe / "aa" / (kCid + ".mime"));
  touch(lethe / "bb" / kCid2);
  touch(lethe / "bb" / "notes.txt");
  touch(lethe / "zz" / kCid);

  reopen();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM groups"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blocked_hashes"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM nerve_outbox"), 1);
  EXPECT_EQ(*store_->get_config("keep"), std::optional<std::string>("me"));
  EXPECT_EQ(*store_->get_config("network_version"), std::optional<std::string>("3"));

  EXPECT_FALSE(fs::exists(media / ("Fotos_" + kCid)));
  EXPECT_FALSE(fs::exists(media / "_fragments"));
  EXPECT_TRUE(fs::exists(media / "mine.txt"));
  EXPECT_TRUE(fs::exists(media / "Holiday" / "beach.jpg"));
  EXPECT_TRUE(fs::exists(media / ".quorbelle-volume"));
  EXPECT_FALSE(fs::exists(lethe / "aa"));
  EXPECT_FALSE(fs::exists(lethe / "bb" / kCid2));
  EXPECT_TRUE(fs::exists(lethe / "bb" / "notes.txt"));
  EXPECT_TRUE(fs::exists(lethe / "zz" / kCid));  // not a shard folder name
}

TEST_F(StoreTest, FailedMarkerLookupSkipsTheReset) {
  store_.reset();
  exec("DROP TABLE config;"
       "CREATE TABLE vanished (key, value);"
       "CREATE VIEW config AS SELECT key, value FROM vanished;"
       "DROP TABLE vanished;");
  exec("INSERT INTO messages (id, group_id) VALUES ('m', 'g');");
  touch(data_dir() / "known_peers.txt");
  touch(data_dir() / "media" / kCid);
  auto store = Store::open(db_dir(), Store::Options{.processors = 1});
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_TRUE(fs::exists(data_dir() / "known_peers.txt"));
  EXPECT_TRUE(fs::exists(data_dir() / "media" / kCid));
}

// A reset that cannot clear the tables must not clear the folders either: the
// marker stays unset, so the next open would find the files gone and wipe again.
TEST_F(StoreTest, FailedResetBatchDeletesNoFileAndFailsTheOpen) {
  ASSERT_TRUE(store_->set_config("network_version", "2"));
  store_.reset();
  exec("INSERT INTO messages (id, group_id) VALUES ('m', 'g');"
       "CREATE TRIGGER refuse BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  touch(data_dir() / "known_peers.txt");
  touch(data_dir() / "media" / kCid);
  exec("INSERT INTO groups (id) VALUES ('g');");
  auto failed = Store::open(db_dir(), Store::Options{.processors = 1});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("disk says no"), std::string::npos) << failed.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM groups"), 1);  // deleted before the failure, rolled back
  EXPECT_EQ(scalar("SELECT value = '2' FROM config WHERE key = 'network_version'"), 1);
  EXPECT_TRUE(fs::exists(data_dir() / "known_peers.txt"));
  EXPECT_TRUE(fs::exists(data_dir() / "media" / kCid));

  exec("DROP TRIGGER refuse;");
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(fs::exists(data_dir() / "known_peers.txt"));
  EXPECT_FALSE(fs::exists(data_dir() / "media" / kCid));
}

TEST(DataDirTest, ParentOfTheDatabaseFolder) {
  EXPECT_EQ(data_dir_of("/home/u/quorbelle/db"), fs::path("/home/u/quorbelle"));
  EXPECT_EQ(data_dir_of("/home/u/quorbelle/db/"), fs::path("/home/u/quorbelle"));
  EXPECT_EQ(data_dir_of("/"), fs::path());
}

// ---- settings ----

TEST_F(StoreTest, ConfigAbsentSetAndReplace) {
  EXPECT_EQ(*store_->get_config("never"), std::nullopt);
  ASSERT_TRUE(store_->set_config("k", ""));
  EXPECT_EQ(*store_->get_config("k"), std::optional<std::string>(""));
  ASSERT_TRUE(store_->set_config("k", "second"));
  EXPECT_EQ(*store_->get_config("k"), std::optional<std::string>("second"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key = 'k'"), 1);
}

TEST_F(StoreTest, ConfigValueOfWrongClassIsAnError) {
  exec("INSERT INTO config (key, value) VALUES ('n', x'05');");
  EXPECT_FALSE(store_->get_config("n"));
}

TEST_F(StoreTest, RenamePrefixKeepsExistingNewKeys) {
  ASSERT_TRUE(store_->set_config("stash:enabled", "true"));
  ASSERT_TRUE(store_->set_config("stash:capacity_gb", "20"));
  ASSERT_TRUE(store_->set_config("lethe:enabled", "false"));
  ASSERT_TRUE(store_->set_config("other:key", "x"));
  ASSERT_TRUE(store_->rename_config_prefix("stash:", "lethe:"));
  EXPECT_EQ(*store_->get_config("lethe:enabled"), std::optional<std::string>("false"));
  EXPECT_EQ(*store_->get_config("lethe:capacity_gb"), std::optional<std::string>("20"));
  EXPECT_EQ(*store_->get_config("stash:enabled"), std::nullopt);
  EXPECT_EQ(*store_->get_config("other:key"), std::optional<std::string>("x"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key LIKE 'stash:%'"), 0);
  ASSERT_TRUE(store_->rename_config_prefix("stash:", "lethe:"));  // nothing left: no change
  EXPECT_EQ(*store_->get_config("lethe:capacity_gb"), std::optional<std::string>("20"));
}

TEST(ConfigParseTest, NumbersAndBooleans) {
  using namespace config_keys;
  EXPECT_EQ(parse_unsigned("50"), 50u);
  EXPECT_EQ(parse_unsigned("+7"), 7u);
  for (auto bad : {"", "-5", " 5", "5 ", "abc", "1e3", "++1", "18446744073709551616"}) {
    EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_signed("-5"), -5);
  EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_signed("+-1"), std::nullopt);
  EXPECT_EQ(parse_signed("-+1"), std::nullopt);
  EXPECT_TRUE(parse_bool("true"));
  EXPECT_FALSE(parse_bool("TRUE"));
  EXPECT_FALSE(parse_bool("1"));
  EXPECT_EQ(rep_first_seen_key("g", "p"), "rep:first_seen:g:p");
}

// ---- concurrency ----

TEST_F(StoreTest, ConcurrentWritersAndReadersRunClean) {
  reopen(Store::Options{.processors = 4});
  constexpr int kWriters = 2;
  constexpr int kPerWriter = 150;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        wire::ChatMessage m;
        m.group_id = "g";
        m.id = fmt::format("{}-{:04}", w, i);
        m.timestamp = i;
        m.media_size = 10;
        ASSERT_TRUE(store_->insert_message(m));
        // Both writers also insert one shared message: it must count once.
        m.id = fmt::format("shared-{:04}", i);
        ASSERT_TRUE(store_->insert_message(m));
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto page = store_->list_recent_messages("g", 20);
        ASSERT_TRUE(page) << page.error().message();
        ASSERT_TRUE(store_->get_group_stats("g"));
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  const std::uint64_t expected = kWriters * kPerWriter + kPerWriter;
  EXPECT_EQ(*store_->count_group_messages("g"), static_cast<std::int64_t>(expected));
  EXPECT_EQ(*store_->get_group_stats("g"), (GroupStats{expected, expected * 10}));
}

// The application opens the store twice (its own handle and the media server's).
// Writes of both handles meet only in SQLite's file lock, where a transaction that
// read before it wrote would fail at once instead of waiting its turn.
TEST_F(StoreTest, TwoHandlesWriteAndReadAtOnce) {
  auto second = Store::open(db_dir(), Store::Options{.processors = 2});
  ASSERT_TRUE(second) << second.error().message();
  Store* handles[] = {store_.get(), second->get()};
  constexpr int kThreadsPerHandle = 2;
  constexpr int kPerThread = 60;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::string first_failure;
  std::mutex failure_mutex;
  auto fail = [&](const Error& error) {
    std::lock_guard lock(failure_mutex);
    if (failures++ == 0) first_failure = error.message();
  };
  std::vector<std::thread> writers;
  for (int h = 0; h < 2; ++h) {
    for (int t = 0; t < kThreadsPerHandle; ++t) {
      writers.emplace_back([&, h, t] {
        for (int i = 0; i < kPerThread; ++i) {
          wire::ChatMessage m;
          m.group_id = "g";
          m.id = fmt::format("{}-{}-{:03}", h, t, i);
          m.timestamp = i;
          m.media_size = 1;
          if (auto s = handles[h]->insert_message(m); !s) fail(s.error());
          if (auto s = handles[h]->set_config(m.id, "v"); !s) fail(s.error());
          if (i % 2 == 1) {
            if (auto s = handles[h]->delete_message("g", fmt::format("{}-{}-{:03}", h, t, i - 1)); !s) {
              fail(s.error());
            }
          }
        }
      });
    }
  }
  std::vector<std::thread> readers;
  for (int h = 0; h < 2; ++h) {
    readers.emplace_back([&, h] {
      while (!done.load()) {
        if (auto page = handles[h]->list_recent_messages("g", 20); !page) fail(page.error());
        if (auto stats = handles[h]->get_group_stats("g"); !stats) fail(stats.error());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // Every even-numbered message was deleted by its successor: half of them stay.
  const std::int64_t kept = 2 * kThreadsPerHandle * kPerThread / 2;
  EXPECT_EQ(*store_->count_group_messages("g"), kept);
  EXPECT_EQ(*store_->get_group_stats("g"), (GroupStats{static_cast<std::uint64_t>(kept), static_cast<std::uint64_t>(kept)}));
}

TEST_F(StoreTest, LockedDatabaseGivesBusyErrorNotAHang) {
  Connection other = raw();
  ASSERT_TRUE(other.exec("PRAGMA busy_timeout=0; BEGIN IMMEDIATE;"));
  // Shorten the writer's wait so the test does not sit out the 5 s default.
  ASSERT_TRUE(store_->with_write([](Connection& conn) { return conn.exec("PRAGMA busy_timeout=50;"); }));
  auto s = store_->set_config("k", "v");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::kUnavailable) << s.error().message();
  EXPECT_TRUE(s.error().retryable());
  ASSERT_TRUE(other.exec("ROLLBACK;"));
  EXPECT_TRUE(store_->set_config("k", "v"));
}

}  // namespace
}  // namespace quorbelle::store
