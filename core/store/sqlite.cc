/*
 * Wraps SQLite's C calls so that failures come back as `Status` or `Result` values and handles are
 * freed by scope. A `Connection` owns the database handle and a small list of idle compiled
 * statements; `Statement::prepare` takes from that list first, and a `Statement` hands its pointer
 * back when it is destroyed or assigned over. Values go in through the bind methods, `step` moves
 * to a row, and the column reads check what SQLite stored before converting it. `WriteTransaction`
 * drives the same connection through `exec` and asks SQLite itself whether a transaction is open.
 * Statements point at their `Connection` object, so that object has to stay in place and outlive
 * them.
 */
#include "core/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/encoding.h"

namespace quorbelle::store {
namespace {

// The header spells the flags as plain numbers because it only forward-declares SQLite's types;
// this stops the build if they drift from the library's constants.
static_assert(kOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX));
static_assert(kOpenFlags == 32838);

ErrorCode code_for(int rc) {
  // An extended code keeps its primary code in the low byte, so masking lets one case cover the
  // whole family: 2067 (a UNIQUE violation) is 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorCode::kUnavailable;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_MISMATCH: return ErrorCode::kInvalidData;
    case SQLITE_CONSTRAINT:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG: return ErrorCode::kInvalidArgument;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ErrorCode::kPermissionDenied;
    case SQLITE_FULL:
    case SQLITE_NOMEM: return ErrorCode::kResourceExhausted;
    case SQLITE_INTERRUPT:
    case SQLITE_ABORT: return ErrorCode::kCancelled;
    default: return ErrorCode::kIo;
  }
}

Error make_error(sqlite3* db, int rc) {
  // The handle's message describes its latest failure, so it is used only when that failure has
  // this very code; otherwise the generic text for `rc` is given. `db` is null when SQLite could
  // not even allocate a handle.
  const char* text = db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(code_for(rc), fmt::format("{} (sqlite code {})", text, rc));
}

std::string_view class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Built before the close, because the message text belongs to the handle.
    Error error = make_error(db, rc);
    sqlite3_close_v2(db);  // a handle is returned even on failure
    return error;
  }
  // Extended codes tell a locked file apart from a busy one in the error text.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// The source is left with no handle and an empty list, so its destructor frees nothing that now
// belongs here. The explicit clear is needed since a moved-from vector has unspecified contents.
Connection::Connection(Connection&& other) noexcept : db_(other.db_), kept_(std::move(other.kept_)) {
  other.db_ = nullptr;
  other.kept_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check a self-assignment would close the handle it is about to keep.
  if (this != &other) {
    close();
    db_ = other.db_;
    kept_ = std::move(other.kept_);
    other.db_ = nullptr;
    other.kept_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

sqlite3_stmt* Connection::take_kept(std::string_view sql) {
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    // The match is on the exact text, so a change in spacing alone means a fresh compile.
    if (std::string_view(sqlite3_sql(*it)) == sql) {
      sqlite3_stmt* stmt = *it;
      // A reverse iterator's base() is one past the element it refers to, hence the extra step.
      // Taking the statement off the list makes the caller its only holder, so two live statements
      // never share a cursor or bindings.
      kept_.erase(std::next(it).base());
      return stmt;
    }
  }
  return nullptr;
}

void Connection::keep(sqlite3_stmt* stmt) {
  // A statement ended part way must not hold its read snapshot, nor its values.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // One kept copy of a text is enough; a second one is in use only while the
  // first is (a statement prepared twice in one call).
  const std::string_view sql = sqlite3_sql(stmt);
  const bool known = std::any_of(kept_.begin(), kept_.end(),
                                 [&](sqlite3_stmt* other) { return std::string_view(sqlite3_sql(other)) == sql; });
  // With the handle gone, after a close or a move, there is nothing to reuse the statement for;
  // finalising it also lets a deferred close complete.
  if (db_ == nullptr || known) {
    sqlite3_finalize(stmt);
    return;
  }
  kept_.push_back(stmt);
  // Reused statements leave the list and return at its end, so the front is the one returned
  // longest ago. The 49th entry pushes it out.
  if (kept_.size() > kKeptStatements) {
    sqlite3_finalize(kept_.front());
    kept_.erase(kept_.begin());
  }
}

void Connection::close() {
  // Kept statements go first, since each one would hold the handle open after the close. A second
  // call finds an empty list and a null handle and does nothing.
  for (sqlite3_stmt* stmt : kept_) sqlite3_finalize(stmt);
  kept_.clear();
  if (db_ != nullptr) {
    // v2 defers the close until stray statements are finalised instead of failing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Outside a transaction each statement of the batch commits by itself, so those before a failing
// one keep their effect.
Status Connection::exec(std::string_view batch) {
  std::string sql(batch);  // sqlite3_exec needs a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite and freed by the caller, so it is copied first; it can be
    // null, and then the generic text stands in.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Error(code_for(rc), fmt::format("{} (sqlite code {})", text, rc));
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Asking SQLite beats tracking a flag: some errors, such as a full disk, can make it roll back the
// whole transaction by itself.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Error Connection::error(int rc) const { return make_error(db_, rc); }

// ---- Statement ----

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
  if (sqlite3_stmt* kept = conn.take_kept(sql)) {
    return Statement(conn, kept);
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed explicitly, so `sql` need not be null-terminated.
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    return conn.error(rc);
  }
  if (stmt == nullptr) {  // only whitespace or a comment
    return Error(ErrorCode::kInvalidArgument, "empty SQL statement");
  }
  return Statement(conn, stmt);
}

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = other.conn_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ != nullptr) {
    // `keep` may finalise the statement at once, so the pointer must not be used after this call.
    conn_->keep(stmt_);
    stmt_ = nullptr;
  }
}

// Parameter indexes start at 1, while column indexes start at 0. An index outside the statement's
// parameters gives SQLITE_RANGE, which becomes kInvalidArgument. Binding after a step without a
// `reset` fails too.
Status Statement::check_bind(int rc, int /*index*/) {
  if (rc != SQLITE_OK) {
    return conn_->error(rc);
  }
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), index);
}

Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), index);
}

Status Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                    index);
}

Status Statement::bind_blob(int index, ByteView bytes) {
  // A zero-length blob with a null pointer would bind NULL; keep it an empty blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT), index);
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index), index); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return conn_->error(rc);
}

Status Statement::run() {
  // One step only goes as far as the next row, so any rows are read and dropped until the
  // statement has finished its work.
  for (;;) {
    auto row = step();
    if (!row) {
      return row.error();
    }
    if (!*row) {
      return {};
    }
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

// On success the statement stays on that row, and the column reads apply to it until the next step
// or reset.
Status Statement::step_row() {
  auto row = step();
  if (!row) {
    return row.error();
  }
  if (!*row) {
    return Error(ErrorCode::kNotFound, std::string(kNoRowsMessage));
  }
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const {
  // The cast relies on ColumnType having the same numbers as SQLite's type codes, 1 to 5.
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, col));
}

Error Statement::column_error(int col, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return invalid_data(fmt::format("column {} ({}): expected {}, found {}", col, name != nullptr ? name : "?",
                                  expected, class_name(sqlite3_column_type(stmt_, col))));
}

Result<std::int64_t> Statement::integer(int col) const {
  // The type is checked before the value is fetched because SQLite's accessors convert silently: a
  // TEXT '7' would read as 7.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return column_error(col, "INTEGER");
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<double> Statement::real(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_FLOAT) {
    return column_error(col, "REAL");
  }
  return sqlite3_column_double(stmt_, col);
}

Result<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return column_error(col, "TEXT");
  }
  // The text is fetched before its length, so that the byte count refers to the UTF-8 form. Using
  // that count keeps any embedded zero bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string value(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  // SQLite stores TEXT without checking its encoding, so the class alone does not prove the bytes
  // are UTF-8.
  if (!is_valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, col);
    return invalid_data(fmt::format("column {} ({}): text is not valid UTF-8", col, name != nullptr ? name : "?"));
  }
  return value;
}

Result<Bytes> Statement::blob(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) {
    return column_error(col, "BLOB");
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite gives a null pointer for a zero-length blob, which is a valid empty value here and not
  // an error.
  return data != nullptr ? Bytes(data, data + size) : Bytes{};
}

std::int64_t Statement::integer_or(int col, std::int64_t fallback) const {
  auto value = integer(col);
  return value ? *value : fallback;
}

std::string Statement::text_or_empty(int col) const {
  auto value = text(col);
  return value ? std::move(*value) : std::string();
}

Result<double> Statement::number(int col) const {
  // A whole number such as 7 may be stored as INTEGER, which `real` would refuse; here it becomes
  // 7.0.
  if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) {
    return static_cast<double>(sqlite3_column_int64(stmt_, col));
  }
  return real(col);
}

Bytes Statement::blob_or_empty(int col) const {
  auto value = blob(col);
  return value ? std::move(*value) : Bytes();
}

// ---- WriteTransaction ----

Result<WriteTransaction> WriteTransaction::begin(Connection& conn) {
  // Inside a transaction already (the schema upgrades run in one): a savepoint,
  // so that the inner step still lands whole or not at all, and only the outer
  // commit makes it last.
  const bool nested = conn.in_transaction();
  // The savepoint name can repeat at deeper levels because SQLite resolves it to the most recent
  // one. That requires inner transactions to end before outer ones.
  if (auto status = conn.exec(nested ? "SAVEPOINT nested_write" : "BEGIN IMMEDIATE"); !status) {
    return status.error();
  }
  return WriteTransaction(conn, nested);
}

WriteTransaction::~WriteTransaction() {
  // Nothing is left to undo after a commit, after a move, or when SQLite has already rolled back
  // on its own.
  if (conn_ == nullptr || !conn_->in_transaction()) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it, so the
  // outer transaction continues as before.
  if (nested_) {
    (void)conn_->exec("ROLLBACK TO nested_write; RELEASE nested_write");
  } else {
    (void)conn_->exec("ROLLBACK");
  }
}

Status WriteTransaction::commit() {
  if (conn_ == nullptr) {
    return Error(ErrorCode::kInternal, "transaction already finished");
  }
  auto status = conn_->exec(nested_ ? "RELEASE nested_write" : "COMMIT");
  // Only success marks the transaction finished. After a failed commit the caller may try again,
  // or let the destructor roll back.
  if (status) {
    conn_ = nullptr;
  }
  return status;
}

}  // namespace quorbelle::store
