// Deletions and catch-up state of a group's history.
#include "core/store/history.h"

#include <algorithm>

#include "core/store/rows.h"

namespace quorbelle::store {

namespace {

// held: the message was stored here when its deletion came, so the id is known
// to be the deleter's. A record of a message not held stands only against the
// deleter's own copy (anyone may sign a deletion of an id it names).
constexpr std::string_view kHistoryTables = R"sql(
CREATE TABLE IF NOT EXISTS deleted_messages (
  group_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  sender_peer_id BLOB NOT NULL,
  held INTEGER NOT NULL DEFAULT 1,
  deleted_at INTEGER NOT NULL DEFAULT 0,
  owner INTEGER NOT NULL DEFAULT 0,
  sent_at INTEGER NOT NULL DEFAULT 0,
  media_cid TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (group_id, message_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_deleted_messages_sender ON deleted_messages(group_id, sender_peer_id, held);
CREATE INDEX IF NOT EXISTS idx_deleted_messages_own ON deleted_messages(owner, group_id) WHERE owner != 0;
CREATE TABLE IF NOT EXISTS hearsay (
  group_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  source BLOB NOT NULL,
  digest BLOB NOT NULL,
  PRIMARY KEY (group_id, message_id, source)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history_gaps (
  group_id TEXT PRIMARY KEY,
  gap_from INTEGER NOT NULL DEFAULT -1,
  whole_until INTEGER NOT NULL DEFAULT 0
);
)sql";

// deletion_from_row reads these columns by position, so their order and its type list must change
// together. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kDeletionColumns =
    "SELECT group_id, message_id, sender_peer_id, deleted_at, owner, sent_at, media_cid FROM "
    "deleted_messages ";

Result<DeletionRecord> deletion_from_row(const Statement& row) {
  auto r = row.record<
      std::tuple<std::string, std::string, Bytes, std::int64_t, std::int64_t, std::int64_t, std::string>,
      std::string, std::string, Bytes, std::int64_t, std::int64_t, std::int64_t, std::string>();
  if (!r) return r.error();
  auto& [group, id, sender, at, owner, sent, cid] = *r;
  return DeletionRecord{
      std::move(group), std::move(id), std::move(sender), at, static_cast<DeletionOwner>(owner), sent,
      std::move(cid)};
}

// A negative gap_from is the stored form of "no gap open" and becomes an empty optional, while 0
// is a real gap reaching back to the start. So (-1, 500) reads as no gap and whole until 500, and
// (0, 0) as a gap from 0.
Result<GapState> gap_from_row(const Statement& row) {
  auto r = row.record<std::tuple<std::string, std::int64_t, std::int64_t>, std::string, std::int64_t,
                      std::int64_t>();
  if (!r) return r.error();
  auto& [group, from, whole] = *r;
  return GapState{std::move(group), from >= 0 ? std::optional<std::int64_t>(from) : std::nullopt, whole};
}

}  // namespace

// Each statement is IF NOT EXISTS, so running this again leaves tables and rows alone. It also
// means that a column added to the SQL above does not reach a table that already exists.
Status create_history_tables(Connection& conn) { return conn.exec(kHistoryTables); }

// A held record stands whoever `sender` is; an unheld one only when `sender` is the peer it was
// recorded for. With an unheld record by peer A, a copy from A counts as deleted and a copy from B
// does not.
Result<bool> deletion_stands(Connection& conn, std::string_view group_id, std::string_view message_id,
                             ByteView sender) {
  return query_exists(conn,
                      "SELECT 1 FROM deleted_messages WHERE group_id = ?1 AND message_id = ?2 "
                      "AND (held = 1 OR sender_peer_id = ?3)",
                      group_id, message_id, sender);
}

// False means that nothing was recorded: the stored message is another sender's, or the sender has
// used up its unheld records in this group. Making a known deletion again still gives true.
Result<bool> History::record_deletion(std::string_view group_id, std::string_view message_id, ByteView sender,
                                      DeletionOwner owner, std::int64_t now, std::string_view media_cid) {
  // An empty view may carry no pointer at all, which would bind as NULL.
  const std::string cid(media_cid);
  return db_.write([&](Connection& conn) -> Result<bool> {
    // The size is read along with the sender because erase_message_row takes it, and the row is
    // gone afterwards. An id stored under another group counts as not stored here.
    auto stored = query_optional(
        conn, "SELECT sender_peer_id, media_size FROM messages WHERE id = ?1 AND group_id = ?2",
        as_record<std::pair<Bytes, std::int64_t>, Bytes, std::int64_t>, message_id, group_id);
    if (!stored) return stored.error();
    bool held = false;
    if (*stored) {
      const Bytes& stored_sender = (*stored)->first;
      // Only the message's own sender may delete it. This returns before any row is touched, so a
      // refused deletion leaves both message and records as they were.
      if (!std::equal(stored_sender.begin(), stored_sender.end(), sender.begin(), sender.end())) return false;
      if (auto s = erase_message_row(conn, group_id, message_id, (*stored)->second); !s) return s.error();
      held = true;
    } else {
      auto known = query_optional<std::int64_t>(
          conn, "SELECT held FROM deleted_messages WHERE group_id = ?1 AND message_id = ?2", group_id,
          message_id);
      if (!known) return known.error();
      // The outer optional says whether a record exists, the inner value whether it was held. The
      // upsert below takes the larger of old and new, so held can rise from 0 to 1 but never fall
      // back.
      held = *known && **known == 1;
      // Only a new record counts against the limit; repeating a known one adds no row and passes
      // even when the limit is reached. This keeps one sender from growing the table without end
      // by naming ids that are not stored here.
      if (!*known) {
        auto unheld = query_one<std::int64_t>(
            conn,
            "SELECT COUNT(*) FROM deleted_messages WHERE group_id = ?1 AND sender_peer_id = ?2 AND held = 0",
            group_id, sender);
        if (!unheld) return unheld.error();
        if (*unheld >= kUnheldPerSender) return false;
      }
    }
    // A record already made keeps its first sender and time; an own deletion
    // made again (a second press) does not forget that it was sent.
    auto s = run(
        conn,
        "INSERT INTO deleted_messages (group_id, message_id, sender_peer_id, held, deleted_at, owner, "
        "sent_at, media_cid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7) "
        "ON CONFLICT(group_id, message_id) DO UPDATE SET held = MAX(held, excluded.held), "
        "owner = CASE WHEN deleted_messages.owner = 0 THEN excluded.owner ELSE deleted_messages.owner END",
        group_id, message_id, sender, held ? 1 : 0, now, static_cast<std::int64_t>(owner), cid);
    if (!s) return s.error();
    if (auto h =
            run(conn, "DELETE FROM hearsay WHERE group_id = ?1 AND message_id = ?2", group_id, message_id);
        !h) {
      return h.error();
    }
    return true;
  });
}

// Returns the record whether held or not; whether it applies to a given sender's copy is for
// deletion_stands to tell.
Result<std::optional<DeletionRecord>> History::get_deletion(std::string_view group_id,
                                                            std::string_view message_id) {
  std::string sql(kDeletionColumns);
  sql += "WHERE group_id = ?1 AND message_id = ?2";
  return db_.read(
      [&](Connection& conn) { return query_optional(conn, sql, deletion_from_row, group_id, message_id); });
}

// Deletions still to be sent (owner 1) are listed whatever their age, those already sent (owner 2)
// only while sent_at is no older than now - kResendForSeconds, that moment included. Oldest come
// first, so `limit` leaves out the newest.
Result<std::vector<DeletionRecord>> History::own_deletions(std::string_view group_id, std::int64_t now,
                                                           std::int64_t limit) {
  std::string sql(kDeletionColumns);
  sql +=
      "WHERE group_id = ?1 AND (owner = 1 OR (owner = 2 AND sent_at >= ?2)) ORDER BY deleted_at ASC, "
      "message_id ASC "
      "LIMIT ?3";
  return db_.read([&](Connection& conn) {
    return query_list(conn, sql, deletion_from_row, group_id, now - kResendForSeconds, limit);
  });
}

// Groups whose own deletions have all been sent are not named here, even while own_deletions would
// still list those for resending.
Result<std::vector<std::string>> History::groups_with_pending_deletions() {
  return db_.read([&](Connection& conn) {
    return query_list<std::string>(conn, "SELECT DISTINCT group_id FROM deleted_messages WHERE owner = 1");
  });
}

// Marking a sent deletion again renews sent_at and so restarts its resend time. Other peers'
// records (owner 0) are left alone.
Status History::mark_deletion_sent(std::string_view group_id, std::string_view message_id, std::int64_t now) {
  return db_.write([&](Connection& conn) {
    return run(conn,
               "UPDATE deleted_messages SET owner = 2, sent_at = ?3 WHERE group_id = ?1 AND message_id = ?2 "
               "AND owner != 0",
               group_id, message_id, now);
  });
}

// No row at all gives an empty optional; a row whose gap is closed gives a GapState without a
// start but with its whole_until.
Result<std::optional<GapState>> History::gap(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    return query_optional(conn,
                          "SELECT group_id, gap_from, whole_until FROM history_gaps WHERE group_id = ?1",
                          gap_from_row, group_id);
  });
}

// Groups with a closed gap are listed too, so callers must look at each state's start.
Result<std::vector<GapState>> History::list_gaps() {
  return db_.read([&](Connection& conn) {
    return query_list(conn, "SELECT group_id, gap_from, whole_until FROM history_gaps ORDER BY group_id",
                      gap_from_row);
  });
}

// The earliest start wins: with a gap at 500, 300 moves it to 300 and 700 leaves it. An existing
// whole_until is kept.
Status History::open_gap(std::string_view group_id, std::int64_t from) {
  // A negative start would be stored as "no gap", so it is raised to 0.
  const std::int64_t start = std::max<std::int64_t>(0, from);
  return db_.write([&](Connection& conn) {
    return run(conn,
               "INSERT INTO history_gaps (group_id, gap_from, whole_until) VALUES (?1, ?2, 0) "
               "ON CONFLICT(group_id) DO UPDATE SET gap_from = CASE WHEN gap_from < 0 OR gap_from > "
               "excluded.gap_from "
               "THEN excluded.gap_from ELSE gap_from END",
               group_id, start);
  });
}

// Moves an open gap's start forward only: from 300, 450 is taken and 200 ignored. It neither opens
// a gap nor closes one.
Status History::advance_gap(std::string_view group_id, std::int64_t to) {
  return db_.write([&](Connection& conn) {
    return run(
        conn, "UPDATE history_gaps SET gap_from = ?2 WHERE group_id = ?1 AND gap_from >= 0 AND gap_from < ?2",
        group_id, to);
  });
}

// Closes the gap only if it starts at or after `filled_from`. If 300 onwards was filled but
// open_gap has meanwhile lowered the start to 100, the row stays as it is, whole_until included,
// and the gap remains to be filled.
Status History::close_gap(std::string_view group_id, std::int64_t filled_from, std::int64_t whole_until) {
  return db_.write([&](Connection& conn) {
    return run(conn,
               "INSERT INTO history_gaps (group_id, gap_from, whole_until) VALUES (?1, -1, ?2) "
               "ON CONFLICT(group_id) DO UPDATE SET gap_from = -1, whole_until = MAX(whole_until, "
               "excluded.whole_until) "
               "WHERE gap_from < 0 OR gap_from >= ?3",
               group_id, whole_until, std::max<std::int64_t>(0, filled_from));
  });
}

// Groups with an open gap are passed over, since their history is not whole; for the others
// whole_until only rises. A group without a row gets one.
Status History::mark_whole(const std::vector<std::string>& group_ids, std::int64_t now) {
  if (group_ids.empty()) return {};
  return db_.write([&](Connection& conn) -> Status {
    auto stmt = Statement::prepare(
        conn,
        "INSERT INTO history_gaps (group_id, gap_from, whole_until) VALUES (?1, -1, ?2) "
        "ON CONFLICT(group_id) DO UPDATE SET whole_until = MAX(whole_until, excluded.whole_until) "
        "WHERE gap_from < 0");
    if (!stmt) return stmt.error();
    for (const std::string& group : group_ids) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset, and
      // this one serves every group in turn.
      stmt->reset();
      if (auto b = stmt->bind_all(group, now); !b) return b;
      if (auto s = stmt->run(); !s) return s;
    }
    return {};
  });
}

// whole_until goes with the row, so a gap opened later starts again from 0 there.
Status History::forget_gap(std::string_view group_id) {
  return db_.write(
      [&](Connection& conn) { return run(conn, "DELETE FROM history_gaps WHERE group_id = ?1", group_id); });
}

}  // namespace quorbelle::store
