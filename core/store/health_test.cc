#include "core/store/health.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::store {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// A database of 400 rows checkpointed into its file, and 40 more in its
// journal: the files as a killed process leaves them (the connection is still
// open while they are copied, so no close folds the journal in).
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path origin = dir_ / "origin";
    fs::create_directories(origin);
    auto conn = Connection::open(origin / "quorbelle.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE m (id INTEGER PRIMARY KEY, text TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                           "INSERT INTO m SELECT i, printf('%0300d', i) FROM n;"
                           "PRAGMA wal_checkpoint(TRUNCATE);"));
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO m (text) VALUES ('later {}');", i)));
    }
    db_ = read_all(origin / "quorbelle.db");
    wal_ = read_all(origin / "quorbelle.db-wal");
    ASSERT_GT(db_.size(), 40000u);
    ASSERT_GE(wal_.size(), 32u + 40 * 4120);
  }

  // The state and detail of the files `db` and `wal` (none: no such file).
  DatabaseHealth check(const std::optional<std::string>& db, const std::optional<std::string>& wal) {
    const fs::path case_dir = dir_ / fmt::format("case{}", ++cases_);
    fs::create_directories(case_dir);
    if (db) write_all(case_dir / "quorbelle.db", *db);
    if (wal) write_all(case_dir / "quorbelle.db-wal", *wal);
    return check_database(case_dir);
  }

  quorbelle::testing::TempDir dir_;
  std::string db_;
  std::string wal_;
  int cases_ = 0;
};

TEST_F(HealthTest, EachKindOfDamageIsToldFromASoundStore) {
  const std::size_t frame = 24 + 4096;
  std::string garbled_page = db_;
  for (std::size_t i = 0; i < 4096; ++i) garbled_page[5 * 4096 + i] = static_cast<char>(i * 7 + 3);
  std::string garbled_frame = wal_;
  garbled_frame[32 + 3 * frame + 24 + 100] ^= 0x5a;
  std::string torn = wal_;
  torn += wal_.substr(32, 24);  // a frame header whose page never followed
  // Killed between the last frame's header and its page: the page is still
  // the bytes an earlier run left there.
  std::string unfinished = wal_;
  for (std::size_t i = 0; i < 4096; ++i) unfinished[unfinished.size() - 4096 + i] = static_cast<char>(i * 13 + 1);
  std::string header = db_;
  header.replace(0, 16, "not a database!!");
  struct Row {
    std::string what;
    std::optional<std::string> db;
    std::optional<std::string> wal;
    DatabaseState state;
    std::string says;  // a part of the detail
  };
  const std::vector<Row> rows = {
      {"missing", std::nullopt, std::nullopt, DatabaseState::kMissing, ""},
      {"empty", std::string(), std::nullopt, DatabaseState::kEmpty, ""},
      {"sound with its journal", db_, wal_, DatabaseState::kSound, ""},
      {"sound, the journal's last frame torn by a crash", db_, torn, DatabaseState::kSound, ""},
      {"sound, the journal's last page not yet written", db_, unfinished, DatabaseState::kSound, ""},
      {"cut mid-page", db_.substr(0, db_.size() - 1500), std::nullopt, DatabaseState::kDamaged, "cut short"},
      {"cut at a page", db_.substr(0, db_.size() - 3 * 4096), std::nullopt, DatabaseState::kDamaged, "cut short"},
      {"one page garbled", garbled_page, wal_, DatabaseState::kDamaged, "malformed"},
      {"header overwritten", header, wal_, DatabaseState::kDamaged, "not an SQLite database"},
      {"journal with garbage appended", db_, wal_ + std::string(3000, '\x7f'), DatabaseState::kDamaged,
       "no frame"},
      {"journal with a garbled frame", db_, garbled_frame, DatabaseState::kDamaged, "frame 4"},
      {"journal cut in its header", db_, wal_.substr(0, 20), DatabaseState::kDamaged, "header"},
      {"database gone, journal left", std::nullopt, wal_, DatabaseState::kDamaged, "missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const DatabaseHealth health = check(row.db, row.wal);
    EXPECT_EQ(health.state, row.state) << health.detail;
    EXPECT_NE(health.detail.find(row.says), std::string::npos) << health.detail;
    if (row.state == DatabaseState::kDamaged) {
      EXPECT_FALSE(health.detail.empty());
      EXPECT_FALSE(health.file.empty());
    }
  }
}

// The look changes nothing: a journal it has read is still there, whole, for
// the store to take in.
TEST_F(HealthTest, TheCheckLeavesTheJournalAsItWas) {
  const fs::path case_dir = dir_ / "kept";
  fs::create_directories(case_dir);
  write_all(case_dir / "quorbelle.db", db_);
  write_all(case_dir / "quorbelle.db-wal", wal_);
  ASSERT_EQ(check_database(case_dir).state, DatabaseState::kSound);
  EXPECT_EQ(read_all(case_dir / "quorbelle.db"), db_);
  EXPECT_EQ(read_all(case_dir / "quorbelle.db-wal"), wal_);
  auto conn = Connection::open(case_dir / "quorbelle.db");
  ASSERT_TRUE(conn);
  auto count = query_optional<std::int64_t>(*conn, "SELECT COUNT(*) FROM m");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(**count, 440);
}


// A store holds a person's data once it has a group, a message, media, shared
// files or an album; one made only to carry settings holds none; a database of
// something else, or one that cannot be read, counts as holding it.
TEST(HoldsPersonDataTest, SettingsAloneAreNoPersonsData) {
  quorbelle::testing::TempDir dir;
  EXPECT_FALSE(holds_person_data(dir / "absent"));
  const auto store_with = [&](const std::string& name, const std::string& sql) {
    const fs::path db = dir / name;
    auto store = Store::open(db);
    EXPECT_TRUE(store) << name;
    if (!sql.empty()) {
      auto conn = Connection::open(db / kDatabaseFileName);
      EXPECT_TRUE(conn && conn->exec(sql)) << name;
    }
    return db;
  };
  EXPECT_FALSE(holds_person_data(store_with("settings", "INSERT INTO config (key, value) VALUES ('a', 'b')")));
  EXPECT_TRUE(holds_person_data(store_with("group", "INSERT INTO groups (id, name) VALUES ('g', 'Playa')")));
  EXPECT_TRUE(holds_person_data(
      store_with("album", "INSERT INTO shared_albums (id, name, created_at) VALUES ('a', 'Verano', 1)")));
  const fs::path other = dir / "other";
  fs::create_directories(other);
  {
    auto conn = Connection::open(other / kDatabaseFileName);
    ASSERT_TRUE(conn && conn->exec("CREATE TABLE notes (t TEXT)"));
  }
  EXPECT_TRUE(holds_person_data(other));
  const fs::path garbage = dir / "garbage";
  fs::create_directories(garbage);
  write_all(garbage / kDatabaseFileName, std::string(8192, 'x'));
  EXPECT_TRUE(holds_person_data(garbage));
  // The look leaves no journal behind.
  EXPECT_FALSE(fs::exists(dir / "settings" / "quorbelle.db-wal"));
}

}  // namespace
}  // namespace quorbelle::store
