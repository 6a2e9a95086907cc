#pragma once
// Helpers for the store's tests: a store in a fresh data directory and a raw
// connection to the same file for fixtures that the methods themselves cannot make.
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
  void exec(std::string_view sql) {
    Connection conn = raw();
    auto s = conn.exec(sql);
    ASSERT_TRUE(s) << s.error().message();
  }
  std::vector<std::string> column_names(std::string_view table);
  std::int64_t scalar(std::string_view sql);

  quorbelle::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

inline std::vector<std::string> StoreTest::column_names(std::string_view table) {
  Connection conn = raw();
  auto stmt = Statement::prepare(conn, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind(1, table));
  std::vector<std::string> names;
  while (*stmt->step()) names.push_back(*stmt->text(0));
  return names;
}

inline std::int64_t StoreTest::scalar(std::string_view sql) {
  Connection conn = raw();
  auto stmt = Statement::prepare(conn, sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message());
  EXPECT_TRUE(stmt->step_row());
  return *stmt->integer(0);
}

}  // namespace quorbelle::store::testing
