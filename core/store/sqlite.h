#pragma once
// A thin RAII layer over the SQLite C API. A Connection owns one sqlite3 handle;
// a Statement owns one prepared statement and must not outlive the Connection it
// was prepared on. Neither is thread-safe: the store's mutexes make sure one
// thread at a time uses a connection (it is opened with SQLITE_OPEN_NOMUTEX).
//
// Column reads check the storage class: a "required" read of the wrong class
// (NULL included) is an error, so a row that was written by something else never
// turns silently into a default value. Lenient `*_or_default` reads exist for the
// columns that older databases may hold in another shape.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorbelle::store {

// Read-write, create when missing, URI names, no SQLite-internal locking (0x8046).
inline constexpr int kOpenFlags = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;

// The text given back when a query that must yield a row yields none.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

// Storage classes as SQLite reports them (SQLITE_INTEGER ... SQLITE_NULL).
enum class ColumnType { kInteger = 1, kReal = 2, kText = 3, kBlob = 4, kNull = 5 };

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& file, int flags = kOpenFlags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

  // Runs the statements of `batch` in order and stops at the first that fails.
  Status exec(std::string_view batch);
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // True between BEGIN and COMMIT/ROLLBACK (SQLite's autocommit is off).
  bool in_transaction() const;
  // The connection's last error as an Error, for a result code `rc`.
  Error error(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  // Prepares the first statement of `sql`. Parameters are numbered ?1..?N.
  static Result<Statement> prepare(Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bindings copy their value, so temporaries are fine.
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind_blob(int index, ByteView bytes);
  Status bind_null(int index);

  // Binds ?1, ?2, ... from the arguments in order. Byte vectors bind as blobs.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind_one(++index, args) : status), ...);
    return status;
  }

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done (for statements that yield no rows).
  Status run();
  // Makes a finished statement ready to run again; bindings stay until rebound.
  // For bulk work inside one call only: statements are not kept across calls.
  void reset();
  // Steps once and requires a row: no row gives kNotFound with kNoRowsMessage.
  Status step_row();

  int column_count() const;
  ColumnType column_type(int col) const;

  // Required reads: the value must have that storage class exactly.
  Result<std::int64_t> integer(int col) const;
  Result<double> real(int col) const;
  Result<std::string> text(int col) const;  // must also be valid UTF-8
  Result<Bytes> blob(int col) const;

  // Lenient reads: a value of another class gives the default.
  std::int64_t integer_or(int col, std::int64_t fallback) const;
  std::string text_or_empty(int col) const;
  Bytes blob_or_empty(int col) const;

 private:
  Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  Status check_bind(int rc, int index);
  Error column_error(int col, std::string_view expected) const;

  Status bind_one(int index, std::int64_t v) { return bind(index, v); }
  Status bind_one(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Status bind_one(int index, std::uint32_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  Status bind_one(int index, double v) { return bind(index, v); }
  Status bind_one(int index, std::string_view v) { return bind(index, v); }
  Status bind_one(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Status bind_one(int index, const char* v) { return bind(index, std::string_view(v)); }
  Status bind_one(int index, const Bytes& v) { return bind_blob(index, v); }
  Status bind_one(int index, ByteView v) { return bind_blob(index, v); }

  Connection* conn_;
  sqlite3_stmt* stmt_;
};

// A write transaction on a connection the caller already holds. Begin runs
// "BEGIN IMMEDIATE", taking the database's write lock before the first read, so a
// commit of another connection in between makes it wait (busy timeout) rather
// than fail at its first write; commit runs "COMMIT"; leaving the scope without a commit runs
// "ROLLBACK" when the connection is still inside a transaction (its error is
// dropped: nothing better can be done from a destructor).
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Connection& conn);

  WriteTransaction(WriteTransaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Status commit();

 private:
  explicit WriteTransaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// Byte strings as two upper-case hex digits per byte, the form SQLite's hex() gives.
std::string upper_hex(ByteView bytes);

}  // namespace quorbelle::store
