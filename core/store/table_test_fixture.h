#pragma once
// A fresh store in a temporary data directory, with helpers that write rows
// straight into the tables, so a test can also plant values the store's own
// methods would never write (wrong storage classes, triggers that fail).
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::store::testing {

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Store::Options options;
    options.processors = 2;
    auto opened = Store::open(dir_ / "db", std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  Store& store() { return *store_; }

  // Runs SQL on the write connection; fails the test when it fails.
  void exec(std::string_view sql) {
    Status status = store_->with_write([&](Connection& conn) { return conn.exec(sql); });
    ASSERT_TRUE(status) << status.error().message() << " in: " << sql;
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
    Status status = store_->with_write([&](Connection& conn) -> Status {
      auto stmt = Statement::prepare(
          conn,
          "INSERT INTO messages (id, group_id, sender_peer_id, timestamp, media_cid, media_type, media_filename, "
          "media_size, thumb_cid, thumb_data, hls_manifest, hls_init_cid, hls_segment_cids) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
      if (!stmt) return stmt.error();
      if (auto bound = stmt->bind_all(m.id, m.group_id, m.sender, m.timestamp, m.media_cid, m.media_type,
                                      m.media_filename, m.media_size, m.thumb_cid, m.thumb_data, m.hls_manifest,
                                      m.hls_init_cid, m.hls_segment_cids);
          !bound) {
        return bound;
      }
      return stmt->run();
    });
    ASSERT_TRUE(status) << status.error().message();
  }

  std::int64_t count_rows(std::string_view sql) {
    auto count = store_->with_read([&](Connection& conn) -> Result<std::int64_t> {
      auto stmt = Statement::prepare(conn, sql);
      if (!stmt) return stmt.error();
      if (auto row = stmt->step_row(); !row) return row.error();
      return stmt->integer(0);
    });
    EXPECT_TRUE(count) << count.error().message();
    return count ? *count : -1;
  }

  quorbelle::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace quorbelle::store::testing
