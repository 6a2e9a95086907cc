#pragma once
// The store's test fixture: a store in a fresh data directory (two read
// connections), helpers that run SQL on its write connection or on a plain
// connection of the same file, so a test can also plant values the store's own
// methods would never write (wrong storage classes, triggers that fail).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::store::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  Store& store() { return *store_; }
  std::filesystem::path data_dir() const { return dir_.path(); }
  std::filesystem::path db_dir() const { return dir_.path() / "db"; }

  void reopen(Store::Options options = {}) {
    store_.reset();
    if (!options.processors) options.processors = 2;
    auto opened = Store::open(db_dir(), std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  // A plain connection on the same file, outside the store's locks.
  Connection raw() {
    auto conn = Connection::open(db_dir() / "quorbelle.db");
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  // Runs SQL on the store's write connection, or on a plain connection while the
  // store is closed; fails the test when it fails.
  void exec(std::string_view sql) {
    Status status = store_ ? store_->database().write([&](Connection& conn) { return conn.exec(sql); })
                           : raw().exec(sql);
    ASSERT_TRUE(status) << status.error().message() << " in: " << sql;
  }
  // The integer in the first column of the one row `sql` yields.
  std::int64_t scalar(std::string_view sql) {
    Connection conn = raw();
    auto value = query_one<std::int64_t>(conn, sql);
    EXPECT_TRUE(value) << (value ? "" : value.error().message()) << " in: " << sql;
    return value ? *value : -1;
  }
  std::vector<std::string> column_names(std::string_view table) {
    Connection conn = raw();
    auto names = query_list<std::string>(conn, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
    EXPECT_TRUE(names);
    return names ? *names : std::vector<std::string>{};
  }

  // A message row with the columns the media and moderation queries read.
  struct Message {
    std::string id;
    std::string group_id = "g1";
    Bytes sender;
    std::int64_t timestamp = 0;
    std::string media_cid;
    std::string media_type;
    std::string media_filename;
    std::int64_t media_size = 0;
    std::string thumb_cid;
    Bytes thumb_data;
    std::string hls_manifest;
    std::string hls_init_cid;
    std::string hls_segment_cids;
  };

  void add_message(const Message& m) {
    Status status = store_->database().write([&](Connection& conn) {
      return run(conn,
                 "INSERT INTO messages (id, group_id, sender_peer_id, timestamp, media_cid, media_type, "
                 "media_filename, media_size, thumb_cid, thumb_data, hls_manifest, hls_init_cid, hls_segment_cids) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                 m.id, m.group_id, m.sender, m.timestamp, m.media_cid, m.media_type, m.media_filename, m.media_size,
                 m.thumb_cid, m.thumb_data, m.hls_manifest, m.hls_init_cid, m.hls_segment_cids);
    });
    ASSERT_TRUE(status) << status.error().message();
  }

  quorbelle::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace quorbelle::store::testing
