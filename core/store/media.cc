// The media index, lookups of one media item through its messages, and the
// whole-store scans of media references with the storage figures built on them.
// Each scan states what an unreadable row does: "skip" scans go on with the next
// row and end quietly when stepping fails; "fail" scans return the error.
#include "core/store/media.h"

#include <array>

#include <fmt/format.h>

#include "core/base/encoding.h"

namespace quorbelle::store {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// Calls fn(piece) for every non-empty trimmed piece of a comma-joined list.
template <class Fn>
void for_each_segment(std::string_view joined, Fn&& fn) {
  while (true) {
    const auto comma = joined.find(',');
    const std::string_view piece = trim(joined.substr(0, comma));
    if (!piece.empty()) fn(piece);
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
}

// A lenient scan: `read_row` handles every row it can read; unreadable rows and a
// failing step end nothing but themselves and the scan, respectively.
template <class Fn, class... Args>
Status scan_skipping(Connection& conn, std::string_view sql, Fn&& read_row, const Args&... args) {
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return stmt.error();
  stmt->each_row_lenient(read_row);
  return {};
}

#define QB_PLAYABLE(col) "(" col " LIKE 'image/%' OR " col " LIKE 'video/%' OR " col " LIKE 'audio/%')"

// A page row; the sender's byte form is handed out as lower-case hex.
Result<SharedMediaRow> read_shared_media_row(const Statement& s) {
  auto row = s.record<SharedMediaRow, std::string, std::string, std::string, std::int64_t, std::int64_t,
                      std::string>();
  if (!row) return row.error();
  auto sender = s.blob(6);
  if (!sender) return sender.error();
  row->sender_peer_id = to_hex(*sender);
  return row;
}

}  // namespace

// ---- Media index ----

Status Media::set_media_path(std::string_view cid, std::string_view relative_path) {
  return db_.write([&](Connection& conn) {
    return run(conn, "INSERT OR REPLACE INTO media_index (cid, relative_path) VALUES (?1, ?2)", cid, relative_path);
  });
}

Result<std::optional<std::string>> Media::get_media_path(std::string_view cid) {
  return db_.read([&](Connection& conn) {
    return query_optional<std::string>(conn, "SELECT relative_path FROM media_index WHERE cid = ?1", cid);
  });
}

Status Media::delete_media_path(std::string_view cid) {
  return db_.write([&](Connection& conn) { return run(conn, "DELETE FROM media_index WHERE cid = ?1", cid); });
}

Result<std::vector<std::pair<std::string, std::string>>> Media::list_media_index() {
  return db_.read([&](Connection& conn) {
    return query_list_lenient(conn, "SELECT cid, relative_path FROM media_index",
                              as_record<std::pair<std::string, std::string>, std::string, std::string>);
  });
}

Result<std::int64_t> Media::rewrite_media_path_prefix(std::string_view old_folder, std::string_view new_folder) {
  // Only a leading "<old_folder>/" is replaced, compared exactly: a LIKE match
  // would take "%" or "_" in a folder name as wildcards and ignore case, and
  // REPLACE would also rewrite the folder name where it recurs deeper in the path.
  const std::string old_prefix = fmt::format("{}/", old_folder);
  const std::string new_prefix = fmt::format("{}/", new_folder);
  return db_.write([&](Connection& conn) {
    return execute(conn,
                   "UPDATE media_index SET relative_path = ?2 || substr(relative_path, length(?1) + 1)\n"
                   "WHERE substr(relative_path, 1, length(?1)) = ?1",
                   old_prefix, new_prefix);
  });
}

// ---- One media item through its messages ----
// Every lookup by media_cid repeats the condition of the partial media index,
// which lets the planner use it; without it each miss reads the whole table.

std::optional<MediaInfo> Media::get_media_info(std::string_view cid) {
  auto info = db_.read([&](Connection& conn) {
    return query_optional(conn,
                          "SELECT media_filename, media_type, media_size FROM messages "
                          "WHERE media_cid = ?1 AND media_cid != '' LIMIT 1",
                          as_record<MediaInfo, std::string, std::string, std::int64_t>, cid);
  });
  return info ? *info : std::nullopt;
}

std::optional<MediaOrigin> Media::get_media_origin(std::string_view cid) {
  auto origin = db_.read([&](Connection& conn) {
    return query_optional(conn,
                          "SELECT media_filename, group_id, media_type FROM messages "
                          "WHERE media_cid = ?1 AND media_cid != '' LIMIT 1",
                          as_record<MediaOrigin, std::string, std::string, std::string>, cid);
  });
  return origin ? *origin : std::nullopt;
}

Result<std::optional<std::string>> Media::get_hls_manifest(std::string_view cid) {
  return db_.read([&](Connection& conn) {
    return query_optional<std::string>(
        conn, "SELECT hls_manifest FROM messages WHERE media_cid = ?1 AND media_cid != '' AND hls_manifest != '' LIMIT 1",
        cid);
  });
}

Result<std::optional<std::string>> Media::find_media_by_hls_cid(std::string_view cid) {
  if (cid.empty()) return std::optional<std::string>();
  return db_.read([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto init = query_optional<std::string>(
        conn, "SELECT media_cid FROM messages WHERE hls_init_cid = ?1 AND hls_init_cid != '' LIMIT 1", cid);
    if (!init || *init) return init;
    // Media segments are filed by their own content id (hls_segments), since a
    // segment list can only be matched by reading it.
    return query_optional<std::string>(conn,
                                       "SELECT m.media_cid FROM hls_segments s\n"
                                       "INNER JOIN messages m ON m.group_id = s.group_id AND m.id = s.message_id\n"
                                       "WHERE s.segment_cid = ?1\n"
                                       "LIMIT 1",
                                       cid);
  });
}

Result<std::map<std::string, Bytes>> Media::get_thumb_data(std::span<const std::string> thumb_cids) {
  return db_.read([&](Connection& conn) -> Result<std::map<std::string, Bytes>> {
    std::map<std::string, Bytes> out;
    for (const std::string& cid : thumb_cids) {
      if (out.contains(cid)) continue;
      auto data = query_optional<Bytes>(
          conn, "SELECT thumb_data FROM messages WHERE thumb_cid = ?1 AND thumb_cid != '' AND length(thumb_data) > 0 "
          "LIMIT 1", cid);
      if (!data) return data.error();
      if (*data) out.emplace(cid, std::move(**data));
    }
    return out;
  });
}

Result<std::int64_t> Media::fill_thumb_data(std::string_view thumb_cid, ByteView data) {
  return db_.write([&](Connection& conn) {
    return execute(conn,
                   "UPDATE messages SET thumb_data = ?2 WHERE thumb_cid = ?1 AND thumb_cid != '' AND "
                   "length(thumb_data) = 0",
                   thumb_cid, data);
  });
}

// ---- Scans and storage figures ----

Result<std::vector<std::string>> Media::list_all_media_cids() {
  return db_.read([&](Connection& conn) {
    return query_list<std::string>(conn,
                                   "SELECT cid FROM shared_files\n"
                                   "UNION\n"
                                   "SELECT media_cid FROM messages WHERE media_cid != ''");
  });
}

Result<std::vector<StoredCidRef>> Media::list_stored_message_cids() {
  std::vector<StoredCidRef> out;
  auto status = db_.read([&](Connection& conn) {
    return scan_skipping(
        conn,
        "SELECT media_cid, media_type, thumb_cid, hls_init_cid, hls_segment_cids, sender_peer_id\n"
        "FROM messages\n"
        "WHERE media_cid != '' OR thumb_cid != '' OR hls_init_cid != '' OR hls_segment_cids != ''",
        [&](const Statement& s) {
          auto media = s.text(0);
          auto type = s.text(1);
          auto thumb = s.text(2);
          auto init = s.text(3);
          auto segments = s.text(4);
          auto sender = s.blob(5);
          if (!media || !type || !thumb || !init || !segments || !sender) return;
          auto add = [&](std::string_view cid, std::string_view mime) {
            out.push_back(StoredCidRef{std::string(cid), std::string(mime), *sender});
          };
          if (!media->empty()) add(*media, type->empty() ? kOctetStream : std::string_view(*type));
          if (!thumb->empty()) add(*thumb, "image/jpeg");
          if (!init->empty()) add(*init, "video/mp4");
          for_each_segment(*segments, [&](std::string_view piece) { add(piece, "video/mp4"); });
        });
  });
  if (!status) return status.error();
  return out;
}

Result<std::vector<std::string>> Media::list_hls_cids() {
  std::vector<std::string> out;
  auto status = db_.read([&](Connection& conn) {
    return scan_skipping(
        conn, "SELECT hls_init_cid, hls_segment_cids FROM messages WHERE hls_init_cid != '' OR hls_segment_cids != ''",
        [&](const Statement& s) {
          auto init = s.text(0);
          auto segments = s.text(1);
          if (!init || !segments) return;
          if (!init->empty()) out.push_back(std::move(*init));
          for_each_segment(*segments, [&](std::string_view piece) { out.emplace_back(piece); });
        });
  });
  if (!status) return status.error();
  return out;
}

Result<std::set<std::string>> Media::list_media_and_thumb_cids() {
  std::set<std::string> out;
  auto status = db_.read([&](Connection& conn) {
    return scan_skipping(conn, "SELECT media_cid, thumb_cid FROM messages WHERE media_cid != ''",
                         [&](const Statement& s) {
                           auto media = s.text(0);
                           auto thumb = s.text(1);
                           if (!media || !thumb) return;
                           out.insert(std::move(*media));
                           if (!thumb->empty()) out.insert(std::move(*thumb));
                         });
  });
  if (!status) return status.error();
  return out;
}

Result<std::map<std::string, std::string>> Media::list_media_cid_groups() {
  auto pairs = db_.read([&](Connection& conn) {
    return query_list(conn, "SELECT media_cid, group_id FROM messages WHERE media_cid != ''",
                      as_record<std::pair<std::string, std::string>, std::string, std::string>);
  });
  if (!pairs) return pairs.error();
  std::map<std::string, std::string> out;
  for (auto& [cid, group] : *pairs) out.insert_or_assign(std::move(cid), std::move(group));
  return out;
}

Result<std::vector<std::string>> Media::list_group_media_cids(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    return query_list_lenient(conn, "SELECT DISTINCT media_cid FROM messages WHERE group_id = ?1 AND media_cid != ''",
                              [](const Statement& s) { return s.text(0); }, group_id);
  });
}

Result<std::vector<std::string>> Media::list_group_companion_cids(std::string_view group_id, bool thumbnails) {
  auto rows = db_.read([&](Connection& conn) {
    return query_list_lenient(conn,
                              "SELECT DISTINCT thumb_cid, hls_init_cid, hls_segment_cids FROM messages\n"
                              "WHERE group_id = ?1 AND (thumb_cid != '' OR hls_init_cid != '' OR hls_segment_cids != '')",
                              as_record<std::array<std::string, 3>, std::string, std::string, std::string>, group_id);
  });
  if (!rows) return rows.error();
  std::set<std::string> seen;
  std::vector<std::string> out;
  auto add = [&](std::string_view cid) {
    if (!cid.empty() && seen.emplace(cid).second) out.emplace_back(cid);
  };
  for (const auto& row : *rows) {
    if (thumbnails) add(row[0]);
    add(row[1]);
    for_each_segment(row[2], add);
  }
  return out;
}

Result<std::set<std::string>> Media::list_cids_referenced_outside_group(std::string_view group_id) {
  // Strict: a row that cannot be read fails the call, since the caller removes
  // every file that is not listed here.
  auto rows = db_.read([&](Connection& conn) {
    return query_list(conn,
                      "SELECT media_cid, thumb_cid, hls_init_cid, hls_segment_cids FROM messages\n"
                      "WHERE group_id != ?1 AND (media_cid != '' OR thumb_cid != '' OR hls_init_cid != '' "
                      "OR hls_segment_cids != '')\n"
                      "UNION SELECT cid, '', '', '' FROM shared_files",
                      as_record<std::array<std::string, 4>, std::string, std::string, std::string, std::string>,
                      group_id);
  });
  if (!rows) return rows.error();
  std::set<std::string> out;
  for (const auto& row : *rows) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!row[i].empty()) out.insert(row[i]);
    }
    for_each_segment(row[3], [&](std::string_view piece) { out.emplace(piece); });
  }
  return out;
}

Result<std::vector<OriginMedia>> Media::list_origin_media(ByteView sender_peer_id) {
  return db_.read([&](Connection& conn) {
    return query_list_lenient(conn,
                              "SELECT media_cid, media_type, MAX(media_size)\n"
                              "FROM messages\n"
                              "WHERE sender_peer_id = ?1 AND media_cid != ''\n"
                              "GROUP BY media_cid",
                              as_record<OriginMedia, std::string, std::string, std::int64_t>, sender_peer_id);
  });
}

Result<std::vector<OriginMediaFull>> Media::list_origin_media_full(ByteView sender_peer_id) {
  return db_.read([&](Connection& conn) {
    return query_list_lenient(
        conn,
        "SELECT media_cid, media_type, MAX(media_size), MAX(media_filename), MAX(group_id)\n"
        "FROM messages\n"
        "WHERE sender_peer_id = ?1 AND media_cid != ''\n"
        "GROUP BY media_cid",
        as_record<OriginMediaFull, std::string, std::string, std::int64_t, std::string, std::string>, sender_peer_id);
  });
}

// The page over all groups walks the two lists newest first, each along an
// index in the order of the page, and merges them, so that a page costs about
// its offset and length in index entries however large the store is. Sorting
// every held media row first took seconds on a million messages.
//
// Each content id is listed once, from its newest playable message (of two of
// the same second, the one last in (group_id, id) order): a message counts when
// no newer one carries the same id, which the search by content id answers.
// Rows of one time come as the walks meet them: shared files first, in the
// order they were added, then messages by content id from the greatest down.
Result<std::vector<SharedMediaRow>> Media::list_shared_media_page(std::int64_t limit, std::int64_t offset,
                                                                  std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    if (group_id.empty()) {
      return query_list(conn,
                        "SELECT cid, filename, mime_type, size, added_at, album_id, x'' as sender_peer_id "
                        "FROM shared_files INDEXED BY idx_shared_files_added\n"
                        "WHERE " QB_PLAYABLE("mime_type") "\n"
                        "UNION ALL\n"
                        "SELECT m.media_cid, m.media_filename, m.media_type, m.media_size, m.timestamp, m.group_id, "
                        "m.sender_peer_id\n"
                        "FROM messages m INDEXED BY idx_messages_media_time\n"
                        "WHERE m.media_cid != ''\n"
                        "AND " QB_PLAYABLE("m.media_type") "\n"
                        "AND EXISTS (SELECT 1 FROM media_index mi WHERE mi.cid = m.media_cid)\n"
                        "AND m.media_cid NOT IN (SELECT cid FROM shared_files)\n"
                        "AND NOT EXISTS (SELECT 1 FROM messages n INDEXED BY idx_messages_media_cid_time\n"
                        "WHERE n.media_cid = m.media_cid AND n.media_cid != ''\n"
                        "AND " QB_PLAYABLE("n.media_type") "\n"
                        "AND (n.timestamp > m.timestamp\n"
                        "OR (n.timestamp = m.timestamp AND (n.group_id, n.id) > (m.group_id, m.id))))\n"
                        "ORDER BY 5 DESC\n"
                        "LIMIT ?1 OFFSET ?2",
                        read_shared_media_row, limit, offset);
    }
    // One group's media is a short search by the key; the unary "+" keeps SQLite
    // from walking a whole media index instead for the GROUP BY order.
    return query_list(conn,
                      "SELECT m.media_cid, m.media_filename, m.media_type, m.media_size, m.timestamp, m.group_id, "
                      "m.sender_peer_id\n"
                      "FROM messages m\n"
                      "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                      "WHERE +m.media_cid != ''\n"
                      "AND m.group_id = ?3\n"
                      "AND " QB_PLAYABLE("m.media_type") "\n"
                      "GROUP BY m.media_cid\n"
                      "ORDER BY m.timestamp DESC\n"
                      "LIMIT ?1 OFFSET ?2",
                      read_shared_media_row, limit, offset, group_id);
  });
}

Result<std::int64_t> Media::count_shared_media(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    if (group_id.empty()) {
      return query_one<std::int64_t>(conn,
                                     "SELECT\n"
                                     "(SELECT COUNT(*) FROM shared_files\n"
                                     "WHERE " QB_PLAYABLE("mime_type") ")\n"
                                     "+ (SELECT COUNT(DISTINCT m.media_cid)\n"
                                     "FROM messages m INDEXED BY idx_messages_media_cid_time\n"
                                     "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                                     "WHERE m.media_cid != ''\n"
                                     "AND m.media_cid NOT IN (SELECT cid FROM shared_files)\n"
                                     "AND " QB_PLAYABLE("m.media_type") ")");
    }
    return query_one<std::int64_t>(conn,
                                   "SELECT COUNT(DISTINCT m.media_cid) FROM messages m\n"
                                   "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                                   "WHERE m.media_cid != '' AND m.group_id = ?1\n"
                                   "AND " QB_PLAYABLE("m.media_type"),
                                   group_id);
  });
}

// count_media_per_group and foreign_media_bytes read only columns of the
// covering media index. Left to itself SQLite walks idx_messages_media for the
// GROUP BY order and fetches every message row (inline thumbnails make them
// large): a random read per media row, over ten times slower on 100,000 rows.
Result<std::vector<GroupMediaCount>> Media::count_media_per_group() {
  return db_.read([&](Connection& conn) {
    return query_list(conn,
                      "SELECT m.group_id, COUNT(DISTINCT m.media_cid)\n"
                      "FROM messages m INDEXED BY idx_messages_sender_media_cover\n"
                      "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                      "WHERE m.media_cid != ''\n"
                      "AND " QB_PLAYABLE("m.media_type") "\n"
                      "GROUP BY m.group_id\n"
                      "ORDER BY 2 DESC",
                      as_record<GroupMediaCount, std::string, std::int64_t>);
  });
}

std::int64_t Media::foreign_media_bytes(ByteView own_peer_id) {
  auto total = db_.read([&](Connection& conn) {
    return query_one<std::int64_t>(conn,
                                   "SELECT COALESCE(SUM(sz), 0) FROM (\n"
                                   "SELECT m.media_cid AS cid, MAX(m.media_size) AS sz\n"
                                   "FROM messages m INDEXED BY idx_messages_sender_media_cover\n"
                                   "WHERE m.media_cid != ''\n"
                                   "AND m.media_size > 0\n"
                                   "AND m.sender_peer_id != ?1\n"
                                   "AND EXISTS (SELECT 1 FROM media_index mi WHERE mi.cid = m.media_cid)\n"
                                   "GROUP BY m.media_cid\n"
                                   ")",
                                   own_peer_id);
  });
  return total ? *total : 0;
}

#undef QB_PLAYABLE

}  // namespace quorbelle::store
