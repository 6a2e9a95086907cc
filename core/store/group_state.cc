// Per-group statistics, the full-history sync flag and the nerve outbox.
#include <algorithm>
#include <chrono>

#include "core/store/query_util.h"
#include "core/store/store.h"

namespace quorbelle::store {

namespace {

// Unix seconds from the wall clock, or 0 if the clock is set before 1970, so stored times are not
// negative. The clock can be set back, so later calls may return smaller values.
std::int64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : secs.count();
}

// Prepares, binds and runs one statement that returns no rows. Arguments go to ?1, ?2 and so on by
// number, not by where the marks stand in the text: nerve_outbox_mark_attempt uses ?2 before ?1
// and still passes msg_id first.
Status run_with(Connection& conn, std::string_view sql, auto&&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind_all(args...); !b) return b;
  return stmt->run();
}

}  // namespace

Result<GroupStats> Store::get_group_stats(std::string_view group_id) {
  return with_read([&](Connection& conn) -> Result<GroupStats> {
    auto stmt = Statement::prepare(conn, "SELECT message_count, total_size FROM group_stats WHERE group_id = ?1");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind(1, group_id); !b) return b.error();
    auto row = stmt->step();
    if (!row) return row.error();
    // A group without a row has no counted messages: zeros, not an error.
    if (!*row) return GroupStats{};
    auto count = stmt->integer(0);
    if (!count) return count.error();
    // A float here is a total that overflowed before sizes were bounded.
    auto size = query::number(*stmt, 1);
    if (!size) return size.error();
    // Clamped while still a double, because converting one that is negative or too large to an
    // unsigned integer is undefined. A stored 1.0e19 reads as kMaxGroupTotalSize.
    const double total = std::clamp(*size, 0.0, static_cast<double>(kMaxGroupTotalSize));
    // Without the max, a stored count of -1 would turn into 2^64 - 1.
    return GroupStats{static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0)),
                      static_cast<std::uint64_t>(total)};
  });
}

// Recomputes the figures from the messages table and returns the number of groups written.
Result<std::int64_t> Store::rebuild_group_stats() {
  return with_write([&](Connection& conn) -> Result<std::int64_t> {
    // Both statements or neither: a failed refill must not leave the table empty.
    auto tx = WriteTransaction::begin(conn);
    if (!tx) return tx.error();
    // Emptied first so that groups with no messages left lose their row; the refill produces rows
    // only for groups it finds in messages.
    if (auto s = conn.exec("DELETE FROM group_stats"); !s) return s.error();
    // Each size counts up to the bound (a negative stored size is a huge
    // unsigned claim); TOTAL sums in floating point, so no claim overflows it.
    auto refill = Statement::prepare(
        conn,
        "INSERT INTO group_stats (group_id, message_count, total_size) "
        "SELECT group_id, COUNT(*), "
        "CAST(MIN(TOTAL(CASE WHEN media_size < 0 OR media_size > ?1 THEN ?1 ELSE media_size END), ?2) AS INTEGER) "
        "FROM messages GROUP BY group_id");
    if (!refill) return refill.error();
    // ?1 bounds one message and ?2 the whole group. Sizes 5, 7 and a stored -16 add up to 12 +
    // kMaxCountedMediaSize.
    if (auto b = refill->bind_all(static_cast<std::int64_t>(kMaxCountedMediaSize),
                                  static_cast<std::int64_t>(kMaxGroupTotalSize));
        !b) {
      return b.error();
    }
    if (auto s = refill->run(); !s) return s.error();
    // Taken right after the refill, whose row count has by now replaced that of the DELETE: one
    // row per group.
    const std::int64_t written = conn.changes();
    if (auto s = tx->commit(); !s) return s.error();
    return written;
  });
}

Result<bool> Store::needs_full_history_sync(std::string_view group_id) {
  return with_read([&](Connection& conn) -> Result<bool> {
    auto stmt = Statement::prepare(conn, "SELECT full_history_synced FROM group_sync_state WHERE group_id = ?1");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind(1, group_id); !b) return b.error();
    auto row = stmt->step();
    if (!row) return row.error();
    // A group never recorded still needs its full history, the same answer as a stored 0.
    if (!*row) return true;
    auto synced = stmt->integer(0);
    if (!synced) return synced.error();
    return *synced == 0;
  });
}

// The upsert covers both a new group and one stored with 0, and repeating it changes nothing.
Status Store::mark_full_history_synced(std::string_view group_id) {
  return with_write([&](Connection& conn) {
    return run_with(conn,
                    "INSERT INTO group_sync_state (group_id, full_history_synced) VALUES (?1, 1) "
                    "ON CONFLICT(group_id) DO UPDATE SET full_history_synced = 1",
                    group_id);
  });
}

// Queues an envelope once per msg_id. A repeat is ignored but still succeeds, so the first
// envelope, its attempts and its creation time stay.
Status Store::nerve_outbox_enqueue(std::string_view msg_id, std::string_view group_id, ByteView envelope) {
  // Read before waiting for the write connection, so created_at tells when the message was handed
  // over.
  const std::int64_t now = now_seconds();
  return with_write([&](Connection& conn) {
    return run_with(conn,
                    "INSERT OR IGNORE INTO nerve_outbox (msg_id, group_id, envelope, attempts, created_at, "
                    "last_attempt) VALUES (?1, ?2, ?3, 0, ?4, 0)",
                    msg_id, group_id, envelope, now);
  });
}

// Returns up to limit entries, oldest first; a negative limit means no limit in SQLite. Reading
// claims nothing, so an entry keeps coming back until it is removed, however many attempts it has.
// Entries of the same second have no fixed order.
Result<std::vector<OutboxEntry>> Store::nerve_outbox_pending(std::int64_t limit) {
  return with_read([&](Connection& conn) -> Result<std::vector<OutboxEntry>> {
    auto stmt = Statement::prepare(
        conn, "SELECT msg_id, group_id, envelope, attempts FROM nerve_outbox ORDER BY created_at ASC LIMIT ?1");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind(1, limit); !b) return b.error();
    std::vector<OutboxEntry> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) return out;
      // A column that cannot be read ends the call with an error, and the entries gathered so far
      // are dropped.
      auto msg_id = stmt->text(0);
      if (!msg_id) return msg_id.error();
      auto group = stmt->text(1);
      if (!group) return group.error();
      auto envelope = stmt->blob(2);
      if (!envelope) return envelope.error();
      auto attempts = stmt->integer(3);
      if (!attempts) return attempts.error();
      out.push_back({std::move(*msg_id), std::move(*group), std::move(*envelope), *attempts});
    }
  });
}

// The increment happens inside SQL, so concurrent marks all count. An unknown msg_id updates no
// row and still succeeds, as does removing one.
Status Store::nerve_outbox_mark_attempt(std::string_view msg_id) {
  const std::int64_t now = now_seconds();
  return with_write([&](Connection& conn) {
    return run_with(conn, "UPDATE nerve_outbox SET attempts = attempts + 1, last_attempt = ?2 WHERE msg_id = ?1",
                    msg_id, now);
  });
}

Status Store::nerve_outbox_remove(std::string_view msg_id) {
  return with_write(
      [&](Connection& conn) { return run_with(conn, "DELETE FROM nerve_outbox WHERE msg_id = ?1", msg_id); });
}

}  // namespace quorbelle::store
