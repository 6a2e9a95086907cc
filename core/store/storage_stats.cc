// Whole-store scans of media references and the storage figures built on them.
// Each method states what an unreadable row does: "skip" methods go on with the
// next row and end quietly when stepping fails; "fail" methods return the error.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/encoding.h"
#include "core/store/query_util.h"
#include "core/store/store.h"

namespace quorbelle::store {
namespace {

// Type reported for message media whose media_type column is empty. Thumbnails and HLS pieces get
// fixed types in list_stored_message_cids instead.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Returns a view into the caller's text, not a copy, so the result is valid only while that text
// lives. Empty or all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(kSpace);
  // Must come before the subtraction below: with nothing but blanks both searches give npos and
  // there is no range to cut.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  // `end` is the index of the last kept character, hence the + 1. For " s1 " begin is 1 and end is
  // 2, so two characters from index 1 are kept.
  return text.substr(begin, end - begin + 1);
}

// Calls fn(piece) for every non-empty trimmed piece of a comma-joined list.
template <class Fn>
void for_each_segment(std::string_view joined, Fn&& fn) {
  // Each pass takes the text up to the next comma and drops it from the local view; the caller's
  // string is untouched. "s1, , s2," yields the pieces "s1", "", "s2" and "", of which only "s1"
  // and "s2" reach fn.
  while (true) {
    const auto comma = joined.find(',');
    // Without a comma the count is npos, and substr then takes all the remaining text, so the last
    // piece needs no separate code.
    const std::string_view piece = trim(joined.substr(0, comma));
    if (!piece.empty()) fn(piece);
    // Tested after the piece is handled, otherwise the last one would be lost. An empty list
    // passes through once, calls nothing and stops here.
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
}

// Steps through every row; `read_row` returns false for a row to skip. Stepping
// errors end the scan quietly.
template <class Fn>
void scan_skipping(Statement& stmt, Fn&& read_row) {
  for (;;) {
    auto row = stmt.step();
    // A failed step and the end of the rows look the same to the caller, so a scan that breaks off
    // midway leaves a shorter list and still counts as a success.
    if (!row || !*row) return;
    // The callback's return value is ignored. A callback skips a row by returning before it has
    // stored anything, so it has to check every column first.
    read_row(stmt);
  }
}

// Steps through every row; the first step or read failure is returned.
template <class Fn>
Status scan_strict(Statement& stmt, Fn&& read_row) {
  for (;;) {
    auto row = stmt.step();
    // The error is tested before *row is read, since a failed result holds no value. Callers
    // return the error in place of their list, so rows gathered before the failure are dropped.
    if (!row) return row.error();
    if (!*row) return {};
    if (Status status = read_row(stmt); !status) return status;
  }
}

// For statements without parameters. With no further arguments both overloads fit, and C++ prefers
// this one because it is not a template.
Result<Statement> prepare_bound(Connection& conn, std::string_view sql) { return Statement::prepare(conn, sql); }

// Values are bound by position: the first argument fills ?1, the second ?2 and so on. The order of
// the arguments must therefore follow the numbers in the SQL, not the order in which they appear
// there.
template <class... Args>
Result<Statement> prepare_bound(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(args...); !bound) return bound.error();
  return stmt;
}

// `col` must be a string literal, because the pieces are joined at compile time. The outer
// parentheses keep the three ORs together when the test follows an AND. LIKE ignores the case of
// ASCII letters, so "IMAGE/PNG" counts as playable too.
#define QB_PLAYABLE(col) "(" col " LIKE 'image/%' OR " col " LIKE 'video/%' OR " col " LIKE 'audio/%')"

}  // namespace

Result<std::vector<std::string>> Store::list_all_media_cids() {
  // Declared before the statement, so it is destroyed after it: the connection stays held for as
  // long as a statement on it exists. The other methods rely on the same order.
  auto held = lock_reader();
  // UNION, unlike UNION ALL, removes duplicates, both between the two tables and among messages
  // that carry the same media.
  auto stmt = prepare_bound(*held,
                            "SELECT cid FROM shared_files\n"
                            "UNION\n"
                            "SELECT media_cid FROM messages WHERE media_cid != ''");
  if (!stmt) return stmt.error();
  std::vector<std::string> out;
  Status status = scan_strict(*stmt, [&](const Statement& s) -> Status {
    auto cid = s.text(0);
    if (!cid) return cid.error();
    out.push_back(std::move(*cid));
    return {};
  });
  if (!status) return status.error();
  return out;
}

// One message can give several references, in the order media, thumbnail, init piece, segments.
// Content shared by several messages is listed once for each of them, every time with that
// message's sender.
Result<std::vector<StoredCidRef>> Store::list_stored_message_cids() {
  auto held = lock_reader();
  auto stmt = prepare_bound(
      *held,
      "SELECT media_cid, media_type, thumb_cid, hls_init_cid, hls_segment_cids, sender_peer_id\n"
      "FROM messages\n"
      "WHERE media_cid != '' OR thumb_cid != '' OR hls_init_cid != '' OR hls_segment_cids != ''");
  if (!stmt) return stmt.error();
  std::vector<StoredCidRef> out;
  scan_skipping(*stmt, [&](const Statement& s) {
    auto media = s.text(0);
    auto type = s.text(1);
    auto thumb = s.text(2);
    auto init = s.text(3);
    auto segments = s.text(4);
    auto sender = s.blob(5);
    // All six columns are checked before the first add, so an unreadable row contributes nothing
    // rather than half of its references.
    if (!media || !type || !thumb || !init || !segments || !sender) return;
    auto add = [&](std::string_view cid, std::string_view mime) {
      out.push_back(StoredCidRef{std::string(cid), std::string(mime), *sender});
    };
    // The explicit string_view gives both branches of the conditional one type and avoids a
    // temporary string. `add` makes its own copies, so the views need not outlive the row.
    if (!media->empty()) add(*media, type->empty() ? kOctetStream : std::string_view(*type));
    // media_type describes only the main media, so the thumbnail and the HLS pieces below get
    // fixed types.
    if (!thumb->empty()) add(*thumb, "image/jpeg");
    if (!init->empty()) add(*init, "video/mp4");
    for_each_segment(*segments, [&](std::string_view piece) { add(piece, "video/mp4"); });
  });
  return out;
}

// Duplicates are kept: a segment named by two messages appears twice. A message with segments but
// no init piece still counts.
Result<std::vector<std::string>> Store::list_hls_cids() {
  auto held = lock_reader();
  auto stmt = prepare_bound(
      *held, "SELECT hls_init_cid, hls_segment_cids FROM messages WHERE hls_init_cid != '' OR hls_segment_cids != ''");
  if (!stmt) return stmt.error();
  std::vector<std::string> out;
  scan_skipping(*stmt, [&](const Statement& s) {
    auto init = s.text(0);
    auto segments = s.text(1);
    if (!init || !segments) return;
    if (!init->empty()) out.push_back(std::move(*init));
    // The piece points into `segments`, which ends with this callback, so the list needs a string
    // of its own.
    for_each_segment(*segments, [&](std::string_view piece) { out.emplace_back(piece); });
  });
  return out;
}

// The set removes repeats, also between media and thumbnails. The query asks for a non-empty
// media_cid, so a message with only a thumbnail is left out.
Result<std::set<std::string>> Store::list_media_and_thumb_cids() {
  auto held = lock_reader();
  auto stmt = prepare_bound(*held, "SELECT media_cid, thumb_cid FROM messages WHERE media_cid != ''");
  if (!stmt) return stmt.error();
  std::set<std::string> out;
  scan_skipping(*stmt, [&](const Statement& s) {
    auto media = s.text(0);
    auto thumb = s.text(1);
    // Both columns must be readable before either is stored; a bad thumbnail value also drops the
    // media of its row.
    if (!media || !thumb) return;
    out.insert(std::move(*media));
    if (!thumb->empty()) out.insert(std::move(*thumb));
  });
  return out;
}

Result<std::map<std::string, std::string>> Store::list_media_cid_groups() {
  auto held = lock_reader();
  auto stmt = prepare_bound(*held, "SELECT media_cid, group_id FROM messages WHERE media_cid != ''");
  if (!stmt) return stmt.error();
  std::map<std::string, std::string> out;
  Status status = scan_strict(*stmt, [&](const Statement& s) -> Status {
    auto cid = s.text(0);
    if (!cid) return cid.error();
    auto group = s.text(1);
    if (!group) return group.error();
    // Media posted in several groups keeps the group of the row read last. The query sets no
    // order, so callers can't count on which group that is.
    out.insert_or_assign(std::move(*cid), std::move(*group));
    return {};
  });
  if (!status) return status.error();
  return out;
}

Result<std::vector<std::string>> Store::list_group_media_cids(std::string_view group_id) {
  auto held = lock_reader();
  auto stmt =
      prepare_bound(*held, "SELECT DISTINCT media_cid FROM messages WHERE group_id = ?1 AND media_cid != ''", group_id);
  if (!stmt) return stmt.error();
  std::vector<std::string> out;
  scan_skipping(*stmt, [&](const Statement& s) {
    if (auto cid = s.text(0)) out.push_back(std::move(*cid));
  });
  return out;
}

Result<std::vector<OriginMedia>> Store::list_origin_media(ByteView sender_peer_id) {
  auto held = lock_reader();
  // One row per content id. With a single MAX in the query, SQLite takes the plain column
  // media_type from the row that holds the maximum, so type and size belong together. Sizes 10 and
  // 30 for one cid give 30.
  auto stmt = prepare_bound(*held,
                            "SELECT media_cid, media_type, MAX(media_size)\n"
                            "FROM messages\n"
                            "WHERE sender_peer_id = ?1 AND media_cid != ''\n"
                            "GROUP BY media_cid",
                            sender_peer_id);
  if (!stmt) return stmt.error();
  std::vector<OriginMedia> out;
  scan_skipping(*stmt, [&](const Statement& s) {
    auto cid = s.text(0);
    auto type = s.text(1);
    auto size = s.integer(2);
    if (!cid || !type || !size) return;
    out.push_back(OriginMedia{std::move(*cid), std::move(*type), *size});
  });
  return out;
}

Result<std::vector<OriginMediaFull>> Store::list_origin_media_full(ByteView sender_peer_id) {
  auto held = lock_reader();
  // Each MAX is taken on its own and text is compared as text, so the result can combine several
  // messages: filenames "a.mp4" and "b.mp4" with groups "ga" and "gb" give "b.mp4" and "gb". With
  // more than one MAX, media_type may come from any row of the cid.
  auto stmt = prepare_bound(*held,
                            "SELECT media_cid, media_type, MAX(media_size), MAX(media_filename), MAX(group_id)\n"
                            "FROM messages\n"
                            "WHERE sender_peer_id = ?1 AND media_cid != ''\n"
                            "GROUP BY media_cid",
                            sender_peer_id);
  if (!stmt) return stmt.error();
  std::vector<OriginMediaFull> out;
  scan_skipping(*stmt, [&](const Statement& s) {
    auto cid = s.text(0);
    auto type = s.text(1);
    auto size = s.integer(2);
    auto filename = s.text(3);
    auto group = s.text(4);
    if (!cid || !type || !size || !filename || !group) return;
    out.push_back(
        OriginMediaFull{std::move(*cid), std::move(*type), *size, std::move(*filename), std::move(*group)});
  });
  return out;
}

// The page over all groups reads every held media row anyway. The unary "+"
// keeps SQLite from walking idx_messages_media for the GROUP BY order, which
// costs one random read into the message table per media row; one pass over
// the table in key order is several times faster on 100,000 media rows.
Result<std::vector<SharedMediaRow>> Store::list_shared_media_page(std::int64_t limit, std::int64_t offset,
                                                                  std::string_view group_id) {
  auto held = lock_reader();
  // An empty group_id selects the page over all groups. Its first half lists shared files, with an
  // empty blob as sender so that both halves have seven columns; the second lists message media
  // that has a media_index row. A cid in shared_files is left out of the second half even when its
  // shared row isn't playable, which is why UNION ALL brings in no repeats between the halves.
  // Column 5 is added_at in one half and the message time in the other. The group query has no
  // shared-file rule.
  Result<Statement> stmt = group_id.empty()
      ? prepare_bound(*held,
                      "SELECT cid, filename, mime_type, size, added_at, album_id, x'' as sender_peer_id FROM shared_files\n"
                      "WHERE " QB_PLAYABLE("mime_type") "\n"
                      "UNION ALL\n"
                      "SELECT m.media_cid, m.media_filename, m.media_type, m.media_size, m.timestamp, m.group_id, "
                      "m.sender_peer_id\n"
                      "FROM messages m\n"
                      "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                      "WHERE +m.media_cid != ''\n"
                      "AND m.media_cid NOT IN (SELECT cid FROM shared_files)\n"
                      "AND " QB_PLAYABLE("m.media_type") "\n"
                      "GROUP BY m.media_cid\n"
                      "ORDER BY 5 DESC\n"
                      "LIMIT ?1 OFFSET ?2",
                      limit, offset)
      : prepare_bound(*held,
                      "SELECT m.media_cid, m.media_filename, m.media_type, m.media_size, m.timestamp, m.group_id, "
                      "m.sender_peer_id\n"
                      "FROM messages m\n"
                      "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                      "WHERE m.media_cid != ''\n"
                      "AND m.group_id = ?3\n"
                      "AND " QB_PLAYABLE("m.media_type") "\n"
                      "GROUP BY m.media_cid\n"
                      "ORDER BY m.timestamp DESC\n"
                      "LIMIT ?1 OFFSET ?2",
                      limit, offset, group_id);
  if (!stmt) return stmt.error();
  std::vector<SharedMediaRow> out;
  // A strict scan: one unreadable column fails the whole page, so a caller is not handed a page
  // with silent gaps.
  Status status = scan_strict(*stmt, [&](const Statement& s) -> Status {
    SharedMediaRow entry;
    auto cid = s.text(0);
    if (!cid) return cid.error();
    auto filename = s.text(1);
    if (!filename) return filename.error();
    auto mime = s.text(2);
    if (!mime) return mime.error();
    auto size = s.integer(3);
    if (!size) return size.error();
    auto timestamp = s.integer(4);
    if (!timestamp) return timestamp.error();
    auto group = s.text(5);
    if (!group) return group.error();
    auto sender = s.blob(6);
    if (!sender) return sender.error();
    // The sender leaves as lower-case hex. The empty blob of a shared file becomes an empty
    // string, which tells such rows from message media.
    out.push_back(SharedMediaRow{std::move(*cid), std::move(*filename), std::move(*mime), *size, *timestamp,
                                 std::move(*group), to_hex(*sender)});
    return {};
  });
  if (!status) return status.error();
  return out;
}

Result<std::int64_t> Store::count_shared_media(std::string_view group_id) {
  auto held = lock_reader();
  // The conditions must stay equal to those of list_shared_media_page, or the total won't match
  // the pages. COUNT(DISTINCT) stands in for its GROUP BY, and adding two counts stands in for its
  // UNION ALL.
  Result<Statement> stmt = group_id.empty()
      ? prepare_bound(*held,
                      "SELECT\n"
                      "(SELECT COUNT(*) FROM shared_files\n"
                      "WHERE " QB_PLAYABLE("mime_type") ")\n"
                      "+ (SELECT COUNT(DISTINCT m.media_cid) FROM messages m\n"
                      "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                      "WHERE m.media_cid != ''\n"
                      "AND m.media_cid NOT IN (SELECT cid FROM shared_files)\n"
                      "AND " QB_PLAYABLE("m.media_type") ")")
      : prepare_bound(*held,
                      "SELECT COUNT(DISTINCT m.media_cid) FROM messages m\n"
                      "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                      "WHERE m.media_cid != '' AND m.group_id = ?1\n"
                      "AND " QB_PLAYABLE("m.media_type"),
                      group_id);
  if (!stmt) return stmt.error();
  return query::single_integer(*stmt);
}

// count_media_per_group and foreign_media_bytes read only columns of the
// covering media index. Left to itself SQLite walks idx_messages_media for the
// GROUP BY order and fetches every message row (inline thumbnails make them
// large): a random read per media row, over ten times slower on 100,000 rows.
Result<std::vector<GroupMediaCount>> Store::count_media_per_group() {
  auto held = lock_reader();
  // INDEXED BY makes the prepare fail if that index is missing or can't be used, so renaming or
  // dropping it breaks this method. DISTINCT counts media posted twice in a group once, but media
  // posted in two groups counts in both.
  auto stmt = prepare_bound(*held,
                            "SELECT m.group_id, COUNT(DISTINCT m.media_cid)\n"
                            "FROM messages m INDEXED BY idx_messages_sender_media_cover\n"
                            "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
                            "WHERE m.media_cid != ''\n"
                            "AND " QB_PLAYABLE("m.media_type") "\n"
                            "GROUP BY m.group_id\n"
                            "ORDER BY 2 DESC");
  if (!stmt) return stmt.error();
  std::vector<GroupMediaCount> out;
  Status status = scan_strict(*stmt, [&](const Statement& s) -> Status {
    auto group = s.text(0);
    if (!group) return group.error();
    auto count = s.integer(1);
    if (!count) return count.error();
    out.push_back(GroupMediaCount{std::move(*group), *count});
    return {};
  });
  if (!status) return status.error();
  return out;
}

// Adds up the sizes of held media sent by others. A failure also returns 0, so the caller can't
// tell it from having no such media.
std::int64_t Store::foreign_media_bytes(ByteView own_peer_id) {
  auto held = lock_reader();
  // The inner query reduces each cid to one row with its largest size, so media posted twice isn't
  // added twice. COALESCE is needed because SUM over no rows is NULL, not 0.
  auto stmt = prepare_bound(*held,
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
  if (!stmt) return 0;
  auto total = query::single_integer(*stmt);
  return total ? *total : 0;
}

#undef QB_PLAYABLE

}  // namespace quorbelle::store
