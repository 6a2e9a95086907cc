// Messages table: the upsert every writer uses, deletion, pages and lookups.
#include <algorithm>
#include <string>

#include "core/store/rows.h"
#include "core/store/store.h"

namespace quorbelle::store {

namespace {

using wire::ChatMessage;

// A message id is public, so anyone can publish a "copy" of a stored message. On
// conflict the stored row keeps everything it says, author included (who may
// delete a message is decided by sender_peer_id, and reports count against it);
// a copy only fills fields the stored row left empty, such as the thumbnail that
// a history-sync copy travels without.
#define QB_FILL_TEXT(col) #col " = CASE WHEN length(messages." #col ") = 0 THEN excluded." #col " ELSE messages." #col " END, "
#define QB_FILL_INT(col) #col " = CASE WHEN messages." #col " = 0 THEN excluded." #col " ELSE messages." #col " END, "
constexpr std::string_view kUpsertMessage =
    "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, reply_to_id, media_cid, "
    "media_type, media_filename, media_size, media_width, media_height, thumb_cid, thumb_data, hls_manifest, "
    "hls_init_cid, hls_segment_cids, reshare_of_msg_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
    "ON CONFLICT(group_id, id) DO UPDATE SET "
    QB_FILL_TEXT(sender_name)
    QB_FILL_INT(timestamp)
    QB_FILL_TEXT(text)
    QB_FILL_TEXT(reply_to_id)
    QB_FILL_TEXT(media_cid)
    QB_FILL_TEXT(media_type)
    QB_FILL_TEXT(media_filename)
    QB_FILL_INT(media_size)
    QB_FILL_INT(media_width)
    QB_FILL_INT(media_height)
    QB_FILL_TEXT(thumb_cid)
    QB_FILL_TEXT(thumb_data)
    QB_FILL_TEXT(hls_manifest)
    QB_FILL_TEXT(hls_init_cid)
    QB_FILL_TEXT(hls_segment_cids)
    "reshare_of_msg_id = CASE WHEN length(messages.reshare_of_msg_id) = 0 THEN excluded.reshare_of_msg_id "
    "ELSE messages.reshare_of_msg_id END";
#undef QB_FILL_TEXT
#undef QB_FILL_INT

constexpr std::string_view kStoredSize = "SELECT media_size FROM messages WHERE id = ?1 AND group_id = ?2";

// Absent when the message is not stored.
Result<std::optional<std::int64_t>> stored_size(Connection& conn, std::string_view group_id,
                                                std::string_view message_id) {
  auto stmt = Statement::prepare(conn, kStoredSize);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind_all(message_id, group_id); !b) return b.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::int64_t>();
  auto size = stmt->integer(0);
  if (!size) return size.error();
  return std::optional<std::int64_t>(*size);
}

// The size a message adds to its group's figures: its claim, at most the bound.
// A stored size is the unsigned claim's bits, so a negative one is a huge claim.
std::int64_t counted_size(std::uint64_t claimed) {
  return static_cast<std::int64_t>(std::min(claimed, kMaxCountedMediaSize));
}
std::int64_t counted_size(std::int64_t stored) { return counted_size(static_cast<std::uint64_t>(stored)); }

// Running totals are held within kMaxGroupTotalSize; a total that an earlier
// version let turn into a float comes back to the bound with the next change.
constexpr std::string_view kUpsertStats =
    "INSERT INTO group_stats (group_id, message_count, total_size) "
    "VALUES (?1, ?2, ?3) "
    "ON CONFLICT(group_id) DO UPDATE SET "
    "message_count = MAX(0, message_count + excluded.message_count), "
    "total_size = MIN(MAX(0, MIN(total_size, ?4) + excluded.total_size), ?4)";
constexpr std::string_view kLowerStats =
    "UPDATE group_stats SET message_count = MAX(0, message_count - 1), "
    "total_size = MAX(0, MIN(total_size, ?3) - ?1) WHERE group_id = ?2";

// Runs a whole-message query with the parameters already bound and collects the
// rows; the first row that does not map fails the query.
Result<std::vector<ChatMessage>> collect_messages(Statement& stmt, std::int64_t limit) {
  std::vector<ChatMessage> out;
  // Pages are small and their size is known: one allocation instead of moving
  // whole messages through every growth step.
  out.reserve(limit > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(limit, 2000)) : 16);
  for (;;) {
    auto row = stmt.step();
    if (!row) return row.error();
    if (!*row) return out;
    auto message = message_from_row(stmt);
    if (!message) return message.error();
    out.push_back(std::move(*message));
  }
}

template <class... Args>
Result<std::vector<ChatMessage>> query_messages(Connection& conn, std::int64_t limit, std::string_view tail,
                                                const Args&... args) {
  std::string sql(kMessageColumns);
  sql += ' ';
  sql += tail;
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind_all(args...); !b) return b.error();
  return collect_messages(*stmt, limit);
}

Result<std::vector<ChatMessage>> reversed(Result<std::vector<ChatMessage>> page) {
  if (page) {
    std::reverse(page->begin(), page->end());
  }
  return page;
}

// One optional value of column 0 read by `read`.
template <class T, class Read, class... Args>
Result<std::optional<T>> query_optional(Connection& conn, std::string_view sql, Read read, const Args&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind_all(args...); !b) return b.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<T>();
  auto value = read(*stmt);
  if (!value) return value.error();
  return std::optional<T>(std::move(*value));
}

template <class... Args>
Result<std::int64_t> query_count(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind_all(args...); !b) return b.error();
  if (auto s = stmt->step_row(); !s) return s.error();
  return stmt->integer(0);
}

// The three steps of one upsert on a held write connection.
Status upsert_message(Connection& conn, const ChatMessage& m) {
  const std::string segments = join_segment_cids(m.hls_segment_cids);
  auto old_size = stored_size(conn, m.group_id, m.id);
  if (!old_size) return old_size.error();

  auto upsert = Statement::prepare(conn, kUpsertMessage);
  if (!upsert) return upsert.error();
  auto bound = upsert->bind_all(m.id, m.group_id, m.sender_peer_id, m.sender_name, m.timestamp, m.text,
                                m.reply_to_id, m.media_cid, m.media_type, m.media_filename,
                                static_cast<std::int64_t>(m.media_size), m.media_width, m.media_height, m.thumb_cid,
                                m.thumb_data, m.hls_manifest, m.hls_init_cid, segments, m.reshare_of_msg_id);
  if (!bound) return bound;
  if (auto s = upsert->run(); !s) return s;

  const bool existing = old_size->has_value();
  const std::int64_t count_delta = existing ? 0 : 1;
  // The upsert above keeps a stored size and fills only one that was 0.
  const std::int64_t size_delta = existing && **old_size != 0 ? 0 : counted_size(m.media_size);
  auto stats = Statement::prepare(conn, kUpsertStats);
  if (!stats) return stats.error();
  if (auto b = stats->bind_all(m.group_id, count_delta, size_delta, static_cast<std::int64_t>(kMaxGroupTotalSize));
      !b) {
    return b;
  }
  return stats->run();
}

}  // namespace

Status Store::insert_message(const ChatMessage& m) {
  return with_write([&](Connection& conn) -> Status {
    auto tx = WriteTransaction::begin(conn);
    if (!tx) return tx.error();
    if (auto s = upsert_message(conn, m); !s) return s;
    return tx->commit();
  });
}

Status Store::insert_messages(std::span<const ChatMessage> messages) {
  return with_write([&](Connection& conn) -> Status {
    auto tx = WriteTransaction::begin(conn);
    if (!tx) return tx.error();
    for (const ChatMessage& m : messages) {
      if (auto s = upsert_message(conn, m); !s) return s;  // the scope end rolls back
    }
    return tx->commit();
  });
}

Result<bool> Store::set_message_hls(std::string_view group_id, std::string_view message_id,
                                    std::string_view manifest, std::string_view init_cid,
                                    std::span<const std::string> segment_cids) {
  const std::string segments = join_segment_cids({segment_cids.begin(), segment_cids.end()});
  return with_write([&](Connection& conn) -> Result<bool> {
    auto stmt = Statement::prepare(conn,
                                   "UPDATE messages SET hls_manifest = ?3, hls_init_cid = ?4, hls_segment_cids = ?5 "
                                   "WHERE group_id = ?1 AND id = ?2");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_all(group_id, message_id, manifest, init_cid, segments); !b) return b.error();
    if (auto s = stmt->run(); !s) return s.error();
    return conn.changes() > 0;
  });
}

Status Store::delete_message(std::string_view group_id, std::string_view message_id) {
  return with_write([&](Connection& conn) -> Status {
    auto tx = WriteTransaction::begin(conn);
    if (!tx) return tx.error();
    auto size = stored_size(conn, group_id, message_id);
    if (!size) return size.error();
    auto del = Statement::prepare(conn, "DELETE FROM messages WHERE id = ?1 AND group_id = ?2");
    if (!del) return del.error();
    if (auto b = del->bind_all(message_id, group_id); !b) return b;
    if (auto s = del->run(); !s) return s;
    if (conn.changes() == 0) {
      return tx->commit();
    }
    auto stats = Statement::prepare(conn, kLowerStats);
    if (!stats) return stats.error();
    if (auto b = stats->bind_all(counted_size(size->value_or(0)), group_id,
                                 static_cast<std::int64_t>(kMaxGroupTotalSize));
        !b) {
      return b;
    }
    if (auto s = stats->run(); !s) return s;
    return tx->commit();
  });
}

Result<std::vector<ChatMessage>> Store::list_recent_messages(std::string_view group_id, std::int64_t limit) {
  return with_read([&](Connection& conn) {
    return reversed(query_messages(conn, limit,
                                   "FROM messages WHERE group_id = ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2",
                                   group_id, limit));
  });
}

Result<std::vector<ChatMessage>> Store::list_messages_before(std::string_view group_id, std::int64_t before_ts,
                                                             std::string_view before_id, std::int64_t limit) {
  return with_read([&](Connection& conn) {
    return reversed(query_messages(conn, limit,
                                   "FROM messages WHERE group_id = ?1 AND (timestamp < ?2 OR (timestamp = ?2 AND "
                                   "id < ?3)) ORDER BY timestamp DESC, id DESC LIMIT ?4",
                                   group_id, before_ts, before_id, limit));
  });
}

Result<std::vector<ChatMessage>> Store::list_messages_after(std::string_view group_id, std::int64_t after_ts,
                                                            std::int64_t limit) {
  return with_read([&](Connection& conn) {
    return query_messages(conn, limit,
                          "FROM messages WHERE group_id = ?1 AND timestamp > ?2 ORDER BY timestamp ASC, id ASC "
                          "LIMIT ?3",
                          group_id, after_ts, limit);
  });
}

Result<std::vector<ChatMessage>> Store::list_group_media_messages(std::string_view group_id) {
  return with_read([&](Connection& conn) {
    return query_messages(conn, -1, "FROM messages WHERE group_id = ?1 AND media_cid != '' ORDER BY timestamp ASC, id ASC",
                          group_id);
  });
}

Result<std::optional<ChatMessage>> Store::get_message_by_media(std::string_view media_cid) {
  return with_read([&](Connection& conn) -> Result<std::optional<ChatMessage>> {
    std::string sql(kMessageColumns);
    // The condition of the partial media index lets the planner use it.
    sql += " FROM messages WHERE media_cid = ?1 AND media_cid != '' LIMIT 1";
    return query_optional<ChatMessage>(
        conn, sql, [](const Statement& row) { return message_from_row(row); }, media_cid);
  });
}

Result<std::optional<std::string>> Store::first_message_with_media(std::string_view group_id,
                                                                   std::string_view media_cid) {
  if (media_cid.empty()) {
    return std::optional<std::string>();
  }
  return with_read([&](Connection& conn) {
    return query_optional<std::string>(
        conn,
        "SELECT id FROM messages WHERE group_id = ?1 AND media_cid = ?2 AND media_cid != '' "
        "ORDER BY timestamp ASC, id ASC LIMIT 1",
        [](const Statement& row) { return row.text(0); }, group_id, media_cid);
  });
}

Result<std::string> Store::get_message_text(std::string_view message_id) {
  return with_read([&](Connection& conn) -> Result<std::string> {
    auto stmt = Statement::prepare(conn, "SELECT text FROM messages WHERE id = ?1");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind(1, message_id); !b) return b.error();
    if (auto s = stmt->step_row(); !s) return s.error();
    return stmt->text(0);
  });
}

Result<std::optional<Bytes>> Store::get_message_sender(std::string_view group_id, std::string_view message_id) {
  return with_read([&](Connection& conn) {
    return query_optional<Bytes>(
        conn, "SELECT sender_peer_id FROM messages WHERE id = ?1 AND group_id = ?2",
        [](const Statement& row) { return row.blob(0); }, message_id, group_id);
  });
}

Result<std::optional<std::string>> Store::latest_sender_name(ByteView sender_peer_id) {
  return with_read([&](Connection& conn) {
    return query_optional<std::string>(
        conn, "SELECT sender_name FROM messages WHERE sender_peer_id = ?1 ORDER BY timestamp DESC LIMIT 1",
        [](const Statement& row) { return row.text(0); }, sender_peer_id);
  });
}

Result<std::int64_t> Store::count_group_messages(std::string_view group_id) {
  return with_read(
      [&](Connection& conn) { return query_count(conn, "SELECT COUNT(*) FROM messages WHERE group_id = ?1", group_id); });
}

std::int64_t Store::count_messages() {
  auto count = with_read([&](Connection& conn) { return query_count(conn, "SELECT COUNT(*) FROM messages"); });
  return count ? *count : 0;
}

std::int64_t Store::latest_message_timestamp(std::string_view group_id) {
  auto latest = with_read([&](Connection& conn) {
    return query_count(conn, "SELECT COALESCE(MAX(timestamp), 0) FROM messages WHERE group_id = ?1", group_id);
  });
  return latest ? *latest : 0;
}

Result<std::vector<GroupWithMedia>> Store::list_groups_with_media(std::string_view media_cid) {
  return with_read([&](Connection& conn) -> Result<std::vector<GroupWithMedia>> {
    auto stmt = Statement::prepare(conn,
                                   "SELECT DISTINCT m.group_id, COALESCE(d.name, g.name, m.group_id) "
                                   "FROM messages m "
                                   "LEFT JOIN directory d ON d.id = m.group_id "
                                   "LEFT JOIN groups g ON g.id = m.group_id "
                                   "WHERE m.media_cid = ?1 AND m.media_cid != ''");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind(1, media_cid); !b) return b.error();
    std::vector<GroupWithMedia> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) return out;
      auto id = stmt->text(0);
      if (!id) return id.error();
      auto name = stmt->text(1);
      if (!name) return name.error();
      out.push_back({std::move(*id), std::move(*name)});
    }
  });
}

}  // namespace quorbelle::store
