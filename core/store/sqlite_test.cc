/*
 * Exercises the SQLite layer against a real database file holding one table, `t`, with a single
 * column `v`. The fixture opens a new database for each test, and `row_of` stores one SQL literal
 * and returns a statement already standing on it. The first tests check which reads accept which
 * stored values, followed by binding, error values, transactions and savepoints, and the reuse of
 * compiled statements.
 */
#include "core/store/sqlite.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace quorbelle::store {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_ / "t.db");
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = std::move(*conn);
    // `v` has no declared type, so SQLite applies no conversion on insert: '7' stays TEXT and 7
    // stays INTEGER, which the storage class tests depend on.
    ASSERT_TRUE(conn_.exec("CREATE TABLE t (v);"));
  }
  // Stores one value given as SQL text and prepares a read of it.
  Statement row_of(std::string_view literal) {
    // The literal is pasted into the SQL and not bound, so a case can be any expression, such as
    // NULL or a CAST.
    EXPECT_TRUE(conn_.exec("DELETE FROM t;"));
    EXPECT_TRUE(conn_.exec("INSERT INTO t VALUES (" + std::string(literal) + ");"));
    auto stmt = Statement::prepare(conn_, "SELECT v FROM t");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->step_row());
    // Moving hands over only the pointers, so the caller's statement is still on the row.
    return std::move(*stmt);
  }
  quorbelle::testing::TempDir dir_;
  // Declared after `dir_` and so destroyed before it: the database is closed by the time the
  // directory object goes.
  Connection conn_;
};

TEST_F(SqliteTest, RequiredReadsCheckTheStorageClass) {
  struct Case {
    const char* literal;
    bool integer, real, text, blob;
  };
  // Each value satisfies at most one read. NULL satisfies none, while x'' is still a BLOB although
  // it has no bytes.
  const Case cases[] = {
      {"7", true, false, false, false},     {"1.5", false, true, false, false},
      {"'7'", false, false, true, false},   {"x'07'", false, false, false, true},
      {"NULL", false, false, false, false}, {"x''", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Statement stmt = row_of(c.literal);
    EXPECT_EQ(static_cast<bool>(stmt.integer(0)), c.integer);
    EXPECT_EQ(static_cast<bool>(stmt.real(0)), c.real);
    EXPECT_EQ(static_cast<bool>(stmt.text(0)), c.text);
    EXPECT_EQ(static_cast<bool>(stmt.blob(0)), c.blob);
  }
}

TEST_F(SqliteTest, WrongClassErrorNamesColumnAndClasses) {
  Statement stmt = row_of("NULL");
  auto value = stmt.text(0);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().code(), ErrorCode::kInvalidData);
  EXPECT_EQ(value.error().message(), "column 0 (v): expected TEXT, found NULL");
}

TEST_F(SqliteTest, TextThatIsNotUtf8FailsTheRequiredRead) {
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte (80 to BF). The stored
  // class is TEXT, so it is the encoding check that fails.
  Statement stmt = row_of("CAST(x'C328' AS TEXT)");
  EXPECT_FALSE(stmt.text(0));
  EXPECT_EQ(stmt.text_or_empty(0), "");
}

TEST_F(SqliteTest, LenientReadsFallBack) {
  Statement stmt = row_of("'wide'");
  EXPECT_EQ(stmt.integer_or(0, 0), 0);
  EXPECT_TRUE(stmt.blob_or_empty(0).empty());
  EXPECT_EQ(stmt.text_or_empty(0), "wide");
}

TEST_F(SqliteTest, EmptyBytesBindAsEmptyBlobNotNull) {
  auto stmt = Statement::prepare(conn_, "INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(stmt);
  // An empty vector may have a null data pointer, which SQLite would take as NULL; `typeof` below
  // tells the two apart.
  ASSERT_TRUE(stmt->bind_blob(1, Bytes{}));
  ASSERT_TRUE(stmt->run());
  auto read = Statement::prepare(conn_, "SELECT typeof(v) FROM t");
  ASSERT_TRUE(read->step_row());
  EXPECT_EQ(*read->text(0), "blob");
}

TEST_F(SqliteTest, BindAllNumbersParametersInOrder) {
  auto stmt = Statement::prepare(conn_, "SELECT ?1 || '|' || ?2 || '|' || hex(?3) || '|' || ?4");
  ASSERT_TRUE(stmt);
  // 4000000000 exceeds the signed 32-bit maximum of 2147483647, so it comes back positive only
  // because it is widened to 64 bits. The byte vector goes in as a blob, which hex() shows as AB.
  ASSERT_TRUE(stmt->bind_all(std::string("a"), std::int64_t{-2}, Bytes{0xAB}, std::uint32_t{4000000000u}));
  ASSERT_TRUE(stmt->step_row());
  EXPECT_EQ(*stmt->text(0), "a|-2|AB|4000000000");
}

TEST_F(SqliteTest, StepRowWithoutRowIsNotFound) {
  auto stmt = Statement::prepare(conn_, "SELECT v FROM t");
  auto s = stmt->step_row();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(s.error().message(), kNoRowsMessage);
}

TEST_F(SqliteTest, PrepareErrorIsAValue) {
  auto stmt = Statement::prepare(conn_, "SELEKT 1");
  ASSERT_FALSE(stmt);
  // SQLite's own message has to survive into the Error; only a fragment is matched, as the rest of
  // the wording is the library's.
  EXPECT_NE(stmt.error().message().find("syntax error"), std::string::npos);
}

TEST_F(SqliteTest, TransactionWithoutCommitRollsBack) {
  {
    auto tx = WriteTransaction::begin(conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (1);"));
    EXPECT_TRUE(conn_.in_transaction());
  }
  // Leaving the block ran the destructor, which rolled back because no commit had cleared the
  // transaction.
  EXPECT_FALSE(conn_.in_transaction());
  auto count = Statement::prepare(conn_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count->step_row());
  EXPECT_EQ(*count->integer(0), 0);
}

TEST_F(SqliteTest, CommittedTransactionStays) {
  {
    auto tx = WriteTransaction::begin(conn_);
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(tx->commit());
  }
  // The destructor has run by now as well, and must have left the committed row alone.
  auto count = Statement::prepare(conn_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count->step_row());
  EXPECT_EQ(*count->integer(0), 1);
}

// Inside another transaction a transaction is a savepoint of it: an inner one
// left without a commit undoes only its own rows, a committed inner one lasts
// only as long as the outer one does.
TEST_F(SqliteTest, NestedTransactionIsASavepointOfTheOuterOne) {
  const auto rows = [&] {
    auto list = query_list<std::int64_t>(conn_, "SELECT * FROM t ORDER BY 1");
    // A failed query yields -1, which no step inserts, so it cannot pass for an empty table.
    return list ? *list : std::vector<std::int64_t>{-1};
  };
  {
    auto outer = WriteTransaction::begin(conn_);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (1);"));
    {
      auto inner = WriteTransaction::begin(conn_);
      ASSERT_TRUE(inner);
      ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (2);"));
    }
    // The inner scope undid row 2 and removed its savepoint, but the outer transaction must still
    // be open.
    EXPECT_TRUE(conn_.in_transaction());
    {
      auto inner = WriteTransaction::begin(conn_);
      ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (3);"));
      ASSERT_TRUE(inner->commit());
    }
    // Row 3 is visible because its savepoint was released, though it is not yet permanent.
    EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 3}));
  }
  EXPECT_FALSE(conn_.in_transaction());
  // The outer transaction never commits, so its rollback takes row 1 and also row 3, despite the
  // inner commit.
  EXPECT_EQ(rows(), std::vector<std::int64_t>{});
}

TEST_F(SqliteTest, BatchStopsAtFirstFailure) {
  // With no transaction open, the first insert commits by itself and stays. The second fails on
  // the missing table and the third is never run, which leaves one row.
  EXPECT_FALSE(conn_.exec("INSERT INTO t VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO t VALUES (3);"));
  auto count = Statement::prepare(conn_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count->step_row());
  EXPECT_EQ(*count->integer(0), 1);
}

// A statement handed back part way through its rows, or with values bound, is
// taken again from the start and unbound; two live statements of one text are
// two statements.
TEST_F(SqliteTest, KeptStatementsComeBackResetAndUnbound) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (1), (2), (3);"));
  const std::string_view sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  {
    auto stmt = Statement::prepare(conn_, sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::int64_t{2}));
    // Stops on the row 2 with 3 still unread, so the statement goes back mid-scan and with ?1
    // bound.
    ASSERT_TRUE(stmt->step_row());
    EXPECT_EQ(*stmt->integer(0), 2);
  }
  auto again = Statement::prepare(conn_, sql);
  ASSERT_TRUE(again);
  // `again` took the only kept copy off the list, so this compiles a second one. At the end of the
  // test `twin` is returned first and kept; `again` then has a known text and is finalised.
  auto twin = Statement::prepare(conn_, sql);  // the kept one is in use
  ASSERT_TRUE(twin);
  // Unbound: v >= NULL matches nothing.
  auto row = again->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  ASSERT_TRUE(twin->bind(1, std::int64_t{1}));
  ASSERT_TRUE(twin->step_row());
  EXPECT_EQ(*twin->integer(0), 1);
  // The step above ran to the end, and SQLite refuses new bindings on a stepped statement until it
  // is reset.
  again->reset();
  ASSERT_TRUE(again->bind(1, std::int64_t{3}));
  ASSERT_TRUE(again->step_row());
  EXPECT_EQ(*again->integer(0), 3);
}

}  // namespace
}  // namespace quorbelle::store
