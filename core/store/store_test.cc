/*
 * Opens real SQLite databases in temporary folders and checks what the open leaves behind: schema,
 * file permissions, upgraded rows and, when the generation marker is old, which tables and files
 * were cleared. The usual course is to prepare a state with raw SQL and files on disk, open the
 * store, then query the database again over SQL and look at the file system. Most steps under test
 * happen during Store::open, so everything has to be in place before it is called. StoreTest cases
 * start from a fresh store, while UpgradeTest cases start from a hand-written older layout.
 */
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

// Writes a small file, by default one byte long. An existing file is truncated. The stream is a
// temporary, so it is flushed and closed before the function returns and a following open sees the
// content.
void touch(const fs::path& file, std::string_view content = "x") {
  // An ofstream does not create missing folders, and its failure would pass unnoticed here, so the
  // parents are made first.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

// The 20 columns of a newly created messages table in declaration order. The fresh and the
// reopened store are held to this order; an upgraded database has the same number of columns but
// not the same order.
const std::vector<std::string> kMessageColumnOrder = {
    "id",           "group_id",     "sender_peer_id", "sender_name",       "timestamp",
    "text",         "reply_to_id",  "media_cid",      "media_type",        "media_filename",
    "media_size",   "media_width",  "media_height",   "thumb_cid",         "reshare_of_msg_id",
    "thumb_data",   "hls_manifest", "hls_init_cid",   "hls_segment_cids",  "stored_seq"};

TEST_F(StoreTest, FreshOpenCreatesFolderAndExactSchema) {
  EXPECT_TRUE(fs::exists(db_dir() / "quorbelle.db"));
  EXPECT_EQ(column_names("messages"), kMessageColumnOrder);
  // The two tables must match in column order as well as in names, since the lists are compared
  // element by element.
  EXPECT_EQ(column_names("groups"), column_names("directory"));
  EXPECT_EQ(column_names("groups"),
            (std::vector<std::string>{"id", "name", "description", "avatar_cid", "creator_peer_id", "created_at",
                                      "topic_ids", "tags", "member_count", "creator_name"}));
  EXPECT_EQ(column_names("lethe_fragments"),
            (std::vector<std::string>{"cid", "mime_type", "size", "stored_at", "last_served_at", "hit_count",
                                      "shard_prefix", "shard_bits"}));
  EXPECT_EQ(column_names("nerve_outbox"),
            (std::vector<std::string>{"msg_id", "group_id", "envelope", "attempts", "created_at", "last_attempt"}));
  // 21 tables of the original layout, the HLS segments and the three of the
  // replicated history (deletions, hearsay, gaps), besides sqlite_sequence
  // (which AUTOINCREMENT brings) and the statistics table of ANALYZE; 14 indexes
  // of the original layout, 9 for lookups, 3 for the media library's pages and
  // 2 for the deletions.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 25);
  // 14 + 9 + 3 + 2 = 28. The indexes SQLite builds for primary keys are named sqlite_autoindex_
  // and so fall outside the pattern.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 28);
  EXPECT_EQ(column_names("deleted_messages"),
            (std::vector<std::string>{"group_id", "message_id", "sender_peer_id", "held", "deleted_at", "owner",
                                      "sent_at", "media_cid"}));
  EXPECT_EQ(column_names("history_gaps"), (std::vector<std::string>{"group_id", "gap_from", "whole_until"}));
  // The star unwraps only the result, which leaves an optional. A missing key would therefore show
  // as a mismatch with "3" and not as an empty string.
  EXPECT_EQ(*store_->settings().get_config("network_version"), std::optional<std::string>("3"));
  EXPECT_EQ(store_->database().reader_count(), 2u);
}

// Opening runs the schema steps each time, so they have to be repeatable: two more opens may
// neither add an object nor lose a config row.
TEST_F(StoreTest, ReopenChangesNothing) {
  exec("INSERT INTO config (key, value) VALUES ('k', 'v');");
  auto before = scalar("SELECT COUNT(*) FROM sqlite_master");
  reopen();
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master"), before);
  EXPECT_EQ(column_names("messages"), kMessageColumnOrder);
  EXPECT_EQ(*store_->settings().get_config("k"), std::optional<std::string>("v"));
}

// A database an older version left readable to others (its journal files, which
// SQLite makes with the database's own mode, with it) is the user's alone once
// opened, and stays so as it is written.
TEST_F(StoreTest, ADatabaseReadableToOthersIsMadeTheOwnersAlone) {
  exec("INSERT INTO config (key, value) VALUES ('k', 'v');");
  // The store is closed before the mode changes. SQLite removes the -wal and -shm files when the
  // last connection closes, so the reopened store has to create them again, and they take their
  // mode from the database file.
  store_.reset();
  const fs::perms open = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  // Replaces the whole mode, giving 0644: group and others can read.
  fs::permissions(db_dir() / "quorbelle.db", open);
  reopen();
  // A write after the reopen, so that the journal files are in use when their modes are read.
  exec("INSERT INTO config (key, value) VALUES ('k2', 'v2');");
  for (const char* name : {"quorbelle.db", "quorbelle.db-wal", "quorbelle.db-shm"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(db_dir() / name));
    // Only the group and other bits are masked in, so the owner's own bits may be anything. One
    // leftover bit in any of the three files fails the case.
    EXPECT_EQ(fs::status(db_dir() / name).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
  }
  EXPECT_EQ(*store_->settings().get_config("k"), std::optional<std::string>("v"));
}

// Columns declared NOT NULL without a default make an incomplete insert fail instead of storing an
// empty value, as with the envelope of an outbox row. The last two inserts show the opposite:
// there the key alone is enough.
TEST_F(StoreTest, InsertsThatLeaveOutColumnsWithoutDefaultFail) {
  Connection conn = raw();
  EXPECT_FALSE(conn.exec("INSERT INTO nerve_client_backfill (group_id, peer_id) VALUES ('g', 'p');"));
  EXPECT_FALSE(conn.exec("INSERT INTO nerve_outbox (msg_id, group_id) VALUES ('m', 'g');"));
  EXPECT_TRUE(conn.exec("INSERT INTO groups (id) VALUES ('g');"));
  EXPECT_TRUE(conn.exec("INSERT INTO lethe_fragments (cid) VALUES ('c');"));
}

TEST(StoreOpenTest, FolderThatCannotBeCreatedNamesIt) {
  quorbelle::testing::TempDir dir;
  // A regular file holds the name, so creating a folder there must fail, whatever rights the user
  // running the test has.
  touch(dir / "db");  // a file where the folder should be
  auto store = Store::open(dir / "db");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("Failed to create storage dir " + (dir / "db").string()))
      << store.error().message();
}

TEST(StoreOpenTest, CorruptDatabaseIsAnErrorNotACrash) {
  quorbelle::testing::TempDir dir;
  // Two 4096-byte pages of the letter Z. The file is not empty, so SQLite reads its header, misses
  // its own signature and reports that this is not a database.
  touch(dir / "db" / "quorbelle.db", std::string(8192, 'Z'));
  auto store = Store::open(dir / "db");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("not a database"), std::string::npos) << store.error().message();
}

// 3000 messages stand for a large table and one group for a small one. The figures are collected
// during an open, so rows inserted afterwards count only from the reopen.
TEST_F(StoreTest, OpenRefreshesPlannerFiguresOfLargeTablesOnly) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO messages (id, group_id, timestamp) SELECT 'm' || i, 'g' || (i % 7), i FROM n;"
       "INSERT INTO groups (id) VALUES ('g1');");
  reopen();
  // ANALYZE keeps one sqlite_stat1 row for each index it measured, so 1 means the index was
  // covered.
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

// Starts from a 12-column messages table without media_width, scores at and around the 0.05 limit,
// the fragment table under its former name and an obsolete table. Its config already holds
// network_version 3, so opening it upgrades the layout without triggering the generation reset
// that would delete the rows.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "db");
    auto conn = Connection::open(dir_ / "db" / "quorbelle.db");
    ASSERT_TRUE(conn);
    // The raw connection is local to SetUp, so the store opened by a test does not share it.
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
  // The 12 old columns plus 8 added ones.
  EXPECT_EQ(columns.size(), 20u);
  EXPECT_EQ(columns[11], "media_height");
  // ALTER TABLE can only append, so media_width ends up at index 12 behind media_height, while a
  // new database has the two the other way round. Queries must therefore name their columns and
  // not rely on position.
  EXPECT_EQ(columns[12], "media_width");
  auto messages = (*store)->messages().list_recent_messages("g1", -1);
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].text, "hola");

  // Scores of 0.05 and below become 0.5, the limit included; 0.06 lies just above it and is kept.
  EXPECT_EQ(names("SELECT peer_id || '=' || score FROM reputation ORDER BY peer_id"),
            (std::vector<std::string>{"kept=0.06", "low=0.5", "zero=0.5"}));
  EXPECT_TRUE(names("SELECT name FROM sqlite_master WHERE name IN ('storj_refs', 'stash_fragments')").empty());
  // The fragment row came over to the new table name, so the upgrade keeps the data and does not
  // start with an empty table.
  EXPECT_EQ(names("SELECT cid FROM lethe_fragments"), std::vector<std::string>{"c1"});
  // An exact list, so an index left under its old idx_stash_ name would fail the case as well as a
  // missing one.
  EXPECT_EQ(names("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='lethe_fragments' "
                  "AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_lethe_lru", "idx_lethe_shard", "idx_lethe_shard_stored",
                                      "idx_lethe_stored"}));
  // An existing database gains the lookup indexes, built over the rows it has.
  EXPECT_EQ(names("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='messages' "
                  "AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_messages_group_sender", "idx_messages_group_ts", "idx_messages_hls_init",
                                      "idx_messages_id", "idx_messages_media", "idx_messages_media_cid_time",
                                      "idx_messages_media_time", "idx_messages_sender_media", "idx_messages_sender_media_cover",
                                      "idx_messages_sender_ts", "idx_messages_thumb"}));
  // The marker was already 3: the old rows survive.
  EXPECT_EQ(*(*store)->settings().get_config("other"), std::optional<std::string>("x"));
}

// The lift must run once per database. A second run could not tell an old low default from a
// penalty given later, and would undo the penalty.
TEST_F(UpgradeTest, LowScoresAreLiftedByTheFirstOpenOnlyAndLaterVerdictsStay) {
  auto scores = [&] {
    auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
    auto list = query_list<std::string>(conn, "SELECT peer_id || '=' || score FROM reputation ORDER BY peer_id");
    // ASSERT macros return void and cannot be used in a lambda that returns a value. These helpers
    // therefore record the failure with EXPECT and return something empty.
    EXPECT_TRUE(list);
    return list ? *list : std::vector<std::string>{};
  };
  auto open = [&] {
    auto store = Store::open(dir_ / "db", Store::Options{.processors = 1});
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  };
  {
    auto store = open();
    ASSERT_TRUE(store);
    // This config entry is what later opens look at to leave the scores alone.
    EXPECT_EQ(*store->settings().get_config(config_keys::kReputationFloorLifted), std::optional<std::string>("1"));
  }
  EXPECT_EQ(scores(), (std::vector<std::string>{"kept=0.06", "low=0.5", "zero=0.5"}));
  // Moderation lowers two peers after the upgrade; two more opens keep that.
  {
    auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
    // Both values lie under the 0.05 limit, so a repeated lift would turn them into 0.5 and be
    // noticed below.
    ASSERT_TRUE(conn.exec("UPDATE reputation SET score = 0.01 WHERE peer_id = 'low';"
                          "INSERT INTO reputation (group_id, peer_id, score) VALUES ('g', 'penalised', 0.0);"));
  }
  // Each returned store is destroyed at the end of its own statement, so these are two separate
  // opens one after the other.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(open());
  EXPECT_EQ(scores(), (std::vector<std::string>{"kept=0.06", "low=0.01", "penalised=0.0", "zero=0.5"}));
}

// A column upgrade that fails part way (an authorizer refuses the second ALTER,
// standing in for a full disk) undoes the columns it had added and says so, so the
// open stops instead of going on with a table that lacks columns queries read.
int refuse_second_alter(void* calls, int action, const char*, const char*, const char*, const char*) {
  // SQLite asks the authorizer about every action while it compiles a statement; only ALTER TABLE
  // may advance the counter.
  if (action != SQLITE_ALTER_TABLE) return SQLITE_OK;
  // The counter is raised before the comparison: the first ALTER gives 1 and passes, the second
  // gives 2 and is refused, as is each one after it.
  return ++*static_cast<int*>(calls) >= 2 ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(UpgradeTest, FailedColumnUpgradeAddsNothingAndIsReported) {
  auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
  int calls = 0;
  sqlite3_set_authorizer(conn.handle(), refuse_second_alter, &calls);
  auto upgraded = add_missing_message_columns(conn);
  // The hook is removed before the retry below, which would otherwise be refused too, and before
  // the counter it points to goes out of scope.
  sqlite3_set_authorizer(conn.handle(), nullptr, nullptr);
  ASSERT_FALSE(upgraded);
  EXPECT_NE(upgraded.error().message().find("not authorized"), std::string::npos) << upgraded.error().message();
  // The failed upgrade has to end its own transaction; one left open would keep the partial work
  // pending on this connection.
  EXPECT_FALSE(conn.in_transaction());
  auto stmt = *Statement::prepare(conn, "SELECT COUNT(*) FROM pragma_table_info('messages')");
  ASSERT_TRUE(stmt.step_row());
  EXPECT_EQ(*stmt.integer(0), 12);  // as the old layout had it
  // Prepared before the upgrade but first stepped after it, so the count includes the new columns:
  // 12 + 8 = 20.
  stmt = *Statement::prepare(conn, "SELECT COUNT(*) FROM pragma_table_info('messages')");
  ASSERT_TRUE(add_missing_message_columns(conn));
  ASSERT_TRUE(stmt.step_row());
  EXPECT_EQ(*stmt.integer(0), 20);
}

// The layout changes in one transaction: a step that fails after others have
// run (here the last one, against an object in its way) leaves the database as
// the older release had it, not half upgraded, and a later open does it all.
TEST_F(UpgradeTest, AFailingLaterStepLeavesTheOldLayoutWhole) {
  // Lists every schema object with its type, plus the columns of messages, in one sorted list.
  // Comparing two such lists shows any table, index or column that was added, dropped or renamed.
  const auto layout = [&] {
    auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
    auto list = query_list<std::string>(
        conn, "SELECT type || ' ' || name FROM sqlite_master UNION ALL "
              "SELECT 'column ' || name FROM pragma_table_info('messages') ORDER BY 1");
    EXPECT_TRUE(list);
    return list ? *list : std::vector<std::string>{};
  };
  {
    auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
    // Tables and views share one namespace in SQLite, so this view occupies the name the outbox
    // table needs.
    ASSERT_TRUE(conn.exec("CREATE VIEW nerve_outbox AS SELECT 1 AS created_at;"));
  }
  const std::vector<std::string> before = layout();
  auto failed = Store::open(dir_ / "db", Store::Options{.processors = 1});
  ASSERT_FALSE(failed);
  // The comparison includes the blocking view itself, so the failed open must not have removed
  // that either.
  EXPECT_EQ(layout(), before);
  {
    auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
    ASSERT_TRUE(conn.exec("DROP VIEW nerve_outbox;"));
  }
  auto store = Store::open(dir_ / "db", Store::Options{.processors = 1});
  ASSERT_TRUE(store) << store.error().message();
  const std::vector<std::string> after = layout();
  // The entry begins with the type, so this proves a real table now stands where the view was.
  EXPECT_EQ(std::count(after.begin(), after.end(), "table nerve_outbox"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "table lethe_fragments"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "column stored_seq"), 1);
}

// Only the columns a database lacks are added: one of a group already present
// does not keep the rest of its group out.
TEST_F(UpgradeTest, ColumnsMissingFromAGroupAreAddedOneByOne) {
  auto conn = *Connection::open(dir_ / "db" / "quorbelle.db");
  // Gives the table 13 columns, leaving 7 to add. Adding this one again would fail with a
  // duplicate column error, so each column has to be looked up on its own.
  ASSERT_TRUE(conn.exec("ALTER TABLE messages ADD COLUMN hls_init_cid TEXT NOT NULL DEFAULT '';"));
  auto store = Store::open(dir_ / "db", Store::Options{.processors = 1});
  ASSERT_TRUE(store) << store.error().message();
  auto stmt = *Statement::prepare(conn, "SELECT name FROM pragma_table_info('messages') ORDER BY cid");
  std::vector<std::string> columns;
  while (*stmt.step()) columns.push_back(*stmt.text(0));
  EXPECT_EQ(columns.size(), 20u);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "hls_segment_cids"), 1);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "hls_manifest"), 1);
}

// The old fragment table cannot take the new name when that is already in use. The open must still
// succeed, and the old table keeps its row.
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
// Like kCid, 64 lowercase hex characters. The first two, "aa" and "bb", are the shard folders the
// files are put in below.
const std::string kCid2 = std::string(63, 'b') + "c";

// A database that is missing or was emptied (a person deleting a broken one)
// opens as a new store: nothing of an earlier generation is in it, so the files
// beside it (the media they posted, the peer lists) are not leftovers of one.
TEST_F(StoreTest, NewStoreInPlaceOfAMissingOrEmptiedDatabaseKeepsEveryFileBesideIt) {
  const std::vector<std::string> files = {"bootstrap_nodes.txt", "known_peers.txt",     "nerve_nodes.txt",
                                          "pinner_nodes.txt",    "lethe_registry.json", "peer_filter_v2.done",
                                          "bootstrap_known_alive.txt", "identity.key",  "media/" + kCid,
                                          "media/" + kCid + ".mime",   "media/Fotos_" + kCid + "/foto.jpg",
                                          "media/_fragments/" + kCid2, "media/lethe/aa/" + kCid};
  for (const std::string how : {"missing", "emptied"}) {
    SCOPED_TRACE(how);
    // The store must let go of its database before the folder under it is deleted.
    store_.reset();
    fs::remove_all(db_dir());
    if (how == std::string("emptied")) touch(db_dir() / "quorbelle.db");
    // The files are placed before the open, because only the open could take them for leftovers
    // and delete them.
    for (const std::string& name : files) touch(data_dir() / name);
    reopen();
    for (const std::string& name : files) EXPECT_TRUE(fs::exists(data_dir() / name)) << name;
    // A new store gets the current marker at once, so its next open does not see an older
    // generation either.
    EXPECT_EQ(*store_->settings().get_config("network_version"), std::optional<std::string>("3"));
  }
}

TEST_F(StoreTest, OlderGenerationClearsTablesButOnlyOurFilesInChosenFolders) {
  quorbelle::testing::TempDir chosen;
  const fs::path media = chosen / "Media";
  const fs::path lethe = chosen / "Vezuz";
  // The reset has to look in the folders named by the config table, so both paths are stored
  // before the marker is set back.
  ASSERT_TRUE(store_->settings().set_config(config_keys::kMediaCustomPath, media.string()));
  ASSERT_TRUE(store_->settings().set_config(config_keys::kLetheCustomPath, lethe.string()));
  ASSERT_TRUE(store_->settings().set_config("keep", "me"));
  // Marks the database as an older generation. Nothing is cleared until the next open.
  ASSERT_TRUE(store_->settings().set_config("network_version", "2"));
  exec("INSERT INTO messages (id, group_id) VALUES ('m', 'g');"
       "INSERT INTO groups (id) VALUES ('g');"
       "INSERT INTO blocked_hashes (hash) VALUES ('h');"
       "INSERT INTO nerve_outbox (msg_id, group_id, envelope) VALUES ('m', 'g', x'01');");
  // Records foto.jpg in the kCid folder as placed by the store. The kCid2 folder has a similar
  // name but no index row, which is the difference the checks below depend on.
  exec("INSERT INTO media_index (cid, relative_path) VALUES ('" + kCid + "', 'Fotos_" + kCid + "/foto.jpg');");
  touch(media / ("Fotos_" + kCid) / "foto.jpg");
  touch(media / ("Fotos_" + kCid2) / "foto.jpg");
  touch(media / ("Fotos_" + kCid2) / "mine.jpg");
  touch(media / "_fragments" / kCid);
  touch(media / "mine.txt");
  touch(media / "Holiday" / "beach.jpg");
  touch(media / ".quorbelle-volume");
  touch(lethe / "aa" / kCid);
  touch(lethe / "aa" / (kCid + ".mime"));
  // A content file and a foreign file share this shard folder, so the reset has to choose by file
  // and cannot remove the folder as a whole.
  touch(lethe / "bb" / kCid2);
  touch(lethe / "bb" / "notes.txt");
  touch(lethe / "zz" / kCid);

  // The reset happens here.
  reopen();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM groups"), 0);
  // The blocklist and the unsent outbox survive a change of generation, unlike messages and
  // groups.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blocked_hashes"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM nerve_outbox"), 1);
  // The config table is not emptied: other keys stay and only the marker moves from 2 to 3.
  EXPECT_EQ(*store_->settings().get_config("keep"), std::optional<std::string>("me"));
  EXPECT_EQ(*store_->settings().get_config("network_version"), std::optional<std::string>("3"));

  // The item the index placed goes, and its folder with it once empty; a file
  // of a group folder the store never placed there stays, and so its folder.
  EXPECT_FALSE(fs::exists(media / ("Fotos_" + kCid)));
  EXPECT_TRUE(fs::exists(media / ("Fotos_" + kCid2) / "foto.jpg"));
  EXPECT_TRUE(fs::exists(media / ("Fotos_" + kCid2) / "mine.jpg"));
  // The fragments folder held nothing but the store's own file, so it goes once it is empty.
  EXPECT_FALSE(fs::exists(media / "_fragments"));
  EXPECT_TRUE(fs::exists(media / "mine.txt"));
  EXPECT_TRUE(fs::exists(media / "Holiday" / "beach.jpg"));
  EXPECT_TRUE(fs::exists(media / ".quorbelle-volume"));
  // Both the content file and its .mime companion must go, or the folder would still be there.
  EXPECT_FALSE(fs::exists(lethe / "aa"));
  EXPECT_FALSE(fs::exists(lethe / "bb" / kCid2));
  EXPECT_TRUE(fs::exists(lethe / "bb" / "notes.txt"));
  EXPECT_TRUE(fs::exists(lethe / "zz" / kCid));  // not a shard folder name
}

TEST_F(StoreTest, FailedMarkerLookupSkipsTheReset) {
  store_.reset();
  // Leaves a view named config whose source table is gone. The name exists, but every read of it
  // fails, which is a failed lookup and not a missing marker.
  exec("DROP TABLE config;"
       "CREATE TABLE vanished (key, value);"
       "CREATE VIEW config AS SELECT key, value FROM vanished;"
       "DROP TABLE vanished;");
  exec("INSERT INTO messages (id, group_id) VALUES ('m', 'g');");
  touch(data_dir() / "known_peers.txt");
  touch(data_dir() / "media" / kCid);
  // The open succeeds in spite of the unreadable marker. Treating the error as an old generation
  // would delete data on the strength of a failed read.
  auto store = Store::open(db_dir(), Store::Options{.processors = 1});
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_TRUE(fs::exists(data_dir() / "known_peers.txt"));
  EXPECT_TRUE(fs::exists(data_dir() / "media" / kCid));
}

// A reset that cannot clear the tables must not clear the folders either: the
// marker stays unset, so the next open would find the files gone and wipe again.
TEST_F(StoreTest, FailedResetBatchDeletesNoFileAndFailsTheOpen) {
  ASSERT_TRUE(store_->settings().set_config("network_version", "2"));
  store_.reset();
  // The row is needed: the trigger fires once per deleted row, so clearing an empty table would
  // not fail.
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
  // The comparison is done in SQL because scalar is used here for numbers. The marker still says
  // 2, so the next open tries the reset again.
  EXPECT_EQ(scalar("SELECT value = '2' FROM config WHERE key = 'network_version'"), 1);
  EXPECT_TRUE(fs::exists(data_dir() / "known_peers.txt"));
  EXPECT_TRUE(fs::exists(data_dir() / "media" / kCid));

  // With the obstacle gone, the same database completes its reset: tables first, then files.
  exec("DROP TRIGGER refuse;");
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(fs::exists(data_dir() / "known_peers.txt"));
  EXPECT_FALSE(fs::exists(data_dir() / "media" / kCid));
}

// The trailing slash needs care, since parent_path() of "/home/u/quorbelle/db/" alone would give
// the database folder itself. The root has no parent and yields an empty path, where parent_path()
// would return "/" again.
TEST(DataDirTest, ParentOfTheDatabaseFolder) {
  EXPECT_EQ(data_dir_of("/home/u/quorbelle/db"), fs::path("/home/u/quorbelle"));
  EXPECT_EQ(data_dir_of("/home/u/quorbelle/db/"), fs::path("/home/u/quorbelle"));
  EXPECT_EQ(data_dir_of("/"), fs::path());
}

}  // namespace
}  // namespace quorbelle::store
