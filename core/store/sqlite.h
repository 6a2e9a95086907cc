#pragma once
// A thin RAII layer over the SQLite C API. A Connection owns one sqlite3 handle;
// a Statement holds one prepared statement and must not outlive the Connection it
// was prepared on. Neither is thread-safe: the store's mutexes make sure one
// thread at a time uses a connection (it is opened with SQLITE_OPEN_NOMUTEX).
//
// A finished Statement goes back to its connection, reset and unbound, and the
// next prepare of the same text takes it again: compiling the SQL costs more than
// a lookup by key, and every store method prepares its statements per call.
//
// Column reads check the storage class: a "required" read of the wrong class
// (NULL included) is an error, so a row that was written by something else never
// turns silently into a default value. Lenient `*_or_default` reads exist for the
// columns that older databases may hold in another shape.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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
  friend class Statement;
  // Prepared statements kept for reuse, the most recently returned last.
  static constexpr std::size_t kKeptStatements = 48;

  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3_stmt* take_kept(std::string_view sql);
  void keep(sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> kept_;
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
  // A number column: a REAL unchanged, an INTEGER converted.
  Result<double> number(int col) const;

  // Typed read of one column: std::int64_t, std::string and Bytes are the
  // required reads above, double is number(), bool an INTEGER other than 0.
  template <class T>
  Result<T> get(int col) const;
  // Columns 0, 1, ... read as Cols and brace-built into R.
  template <class R, class... Cols>
  Result<R> record() const {
    return record_from<R, Cols...>(std::index_sequence_for<Cols...>{});
  }

  // Steps through every row, calling on_row(const Statement&) -> Status; the
  // first failure of a step or of on_row ends the rows and is returned.
  template <class Fn>
  Status each_row(Fn&& on_row) {
    for (;;) {
      auto row = step();
      if (!row) return row.error();
      if (!*row) return {};
      if (Status status = on_row(static_cast<const Statement&>(*this)); !status) return status;
    }
  }
  // For scans that skip what they cannot read: on_row(const Statement&) deals
  // with each row itself, and a failing step ends the rows quietly.
  template <class Fn>
  void each_row_lenient(Fn&& on_row) {
    for (;;) {
      auto row = step();
      if (!row || !*row) return;
      on_row(static_cast<const Statement&>(*this));
    }
  }

 private:
  Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  // Hands the statement back to its connection for the next prepare of its text.
  void release();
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

  template <class R, class... Cols, std::size_t... I>
  Result<R> record_from(std::index_sequence<I...>) const {
    std::tuple<Result<Cols>...> columns{get<Cols>(static_cast<int>(I))...};
    Error failure;
    bool ok = true;
    ((ok = ok && check_column(std::get<I>(columns), failure)), ...);
    if (!ok) return failure;
    return R{std::move(*std::get<I>(columns))...};
  }
  template <class T>
  static bool check_column(const Result<T>& value, Error& failure) {
    if (value) return true;
    failure = value.error();
    return false;
  }

  Connection* conn_;
  sqlite3_stmt* stmt_;
};

template <>
inline Result<std::int64_t> Statement::get<std::int64_t>(int col) const {
  return integer(col);
}
template <>
inline Result<double> Statement::get<double>(int col) const {
  return number(col);
}
template <>
inline Result<std::string> Statement::get<std::string>(int col) const {
  return text(col);
}
template <>
inline Result<Bytes> Statement::get<Bytes>(int col) const {
  return blob(col);
}
template <>
inline Result<bool> Statement::get<bool>(int col) const {
  auto value = integer(col);
  if (!value) return value.error();
  return *value != 0;
}

// ---- One-call helpers for the shapes every store method repeats ----
// Each prepares `sql` on a connection the caller holds, binds ?1, ?2, ... from
// `args` and steps it. "Column" forms read column 0 as T (Statement::get); forms
// that take a reader call it as reader(const Statement&) -> Result<X> per row.

template <class F>
concept RowReader = std::invocable<F&, const Statement&>;

template <RowReader F>
using RowOf = typename std::invoke_result_t<F&, const Statement&>::value_type;

template <class... Args>
Result<Statement> prepare(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(args...); !bound) return bound.error();
  return stmt;
}

// Runs a statement that yields no rows; returns the rows it changed.
template <class... Args>
Result<std::int64_t> execute(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return stmt.error();
  if (auto ran = stmt->run(); !ran) return ran.error();
  return conn.changes();
}

// The same when only success matters.
template <class... Args>
Status run(Connection& conn, std::string_view sql, const Args&... args) {
  auto changed = execute(conn, sql, args...);
  if (!changed) return changed.error();
  return {};
}

// Absent when there is no row.
template <RowReader F, class... Args>
Result<std::optional<RowOf<F>>> query_optional(Connection& conn, std::string_view sql, F read, const Args&... args) {
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<RowOf<F>>();
  auto value = read(static_cast<const Statement&>(*stmt));
  if (!value) return value.error();
  return std::optional<RowOf<F>>(std::move(*value));
}
template <class T, class... Args>
Result<std::optional<T>> query_optional(Connection& conn, std::string_view sql, const Args&... args) {
  return query_optional(conn, sql, [](const Statement& row) { return row.get<T>(0); }, args...);
}

// The statement must yield a row: none gives kNotFound ("Query returned no rows").
template <RowReader F, class... Args>
Result<RowOf<F>> query_one(Connection& conn, std::string_view sql, F read, const Args&... args) {
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return stmt.error();
  if (auto row = stmt->step_row(); !row) return row.error();
  return read(static_cast<const Statement&>(*stmt));
}
template <class T, class... Args>
Result<T> query_one(Connection& conn, std::string_view sql, const Args&... args) {
  return query_one(conn, sql, [](const Statement& row) { return row.get<T>(0); }, args...);
}

// Every row; the first that fails to read fails the whole list.
template <RowReader F, class... Args>
Result<std::vector<RowOf<F>>> query_list(Connection& conn, std::string_view sql, F read, const Args&... args) {
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return stmt.error();
  std::vector<RowOf<F>> out;
  Status status = stmt->each_row([&](const Statement& row) -> Status {
    auto value = read(row);
    if (!value) return value.error();
    out.push_back(std::move(*value));
    return {};
  });
  if (!status) return status.error();
  return out;
}
template <class T, class... Args>
Result<std::vector<T>> query_list(Connection& conn, std::string_view sql, const Args&... args) {
  return query_list(conn, sql, [](const Statement& row) { return row.get<T>(0); }, args...);
}

// For scans that skip what they cannot read: a row the reader fails on is left
// out, and a failing step ends the list quietly with the rows read so far. Only
// a statement that cannot be prepared or bound is an error.
template <RowReader F, class... Args>
Result<std::vector<RowOf<F>>> query_list_lenient(Connection& conn, std::string_view sql, F read,
                                                 const Args&... args) {
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return stmt.error();
  std::vector<RowOf<F>> out;
  stmt->each_row_lenient([&](const Statement& row) {
    if (auto value = read(row)) out.push_back(std::move(*value));
  });
  return out;
}

// Whether the statement yields a row.
template <class... Args>
Result<bool> query_exists(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return stmt.error();
  return stmt->step();
}

// A reader that builds R from columns 0, 1, ... read as Cols.
template <class R, class... Cols>
inline constexpr auto as_record = [](const Statement& row) { return row.template record<R, Cols...>(); };

// A write transaction on a connection the caller already holds. Begin runs
// "BEGIN IMMEDIATE", taking the database's write lock before the first read, so a
// commit of another connection in between makes it wait (busy timeout) rather
// than fail at its first write; commit runs "COMMIT"; leaving the scope without a commit runs
// "ROLLBACK" when the connection is still inside a transaction (its error is
// dropped: nothing better can be done from a destructor). Begun inside another
// transaction it is a savepoint of it: its commit releases the savepoint, its
// scope end undoes only its own changes, and the outer commit makes them last.
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Connection& conn);

  WriteTransaction(WriteTransaction&& other) noexcept : conn_(other.conn_), nested_(other.nested_) {
    other.conn_ = nullptr;
  }
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Status commit();

 private:
  WriteTransaction(Connection& conn, bool nested) : conn_(&conn), nested_(nested) {}
  Connection* conn_;
  bool nested_;
};

}  // namespace quorbelle::store
