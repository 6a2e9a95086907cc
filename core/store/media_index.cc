// Media index (where each held media file lives below the media root) and the
// lookups of one media item through the messages that carry it.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/store/query_util.h"
#include "core/store/store.h"

namespace quorbelle::store {

// Replacing relies on cid being unique in media_index: the insert displaces the old row only when
// it conflicts with it.
Status Store::set_media_path(std::string_view cid, std::string_view relative_path) {
  // Declared before the statement, here and in the other methods, so that it is destroyed after
  // it: the statement is gone before the connection is given up.
  auto held = lock_writer();
  auto stmt = Statement::prepare(*held, "INSERT OR REPLACE INTO media_index (cid, relative_path) VALUES (?1, ?2)");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(cid, relative_path); !bound) return bound;
  return stmt->run();
}

// Has three outcomes: an error when the query fails, an empty optional when the id has no row, and
// otherwise the path.
Result<std::optional<std::string>> Store::get_media_path(std::string_view cid) {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT relative_path FROM media_index WHERE cid = ?1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(cid); !bound) return bound.error();
  return query::optional_text(*stmt);
}

// A DELETE that matches no row still completes, so removing an unknown id succeeds and callers
// need not look it up first.
Status Store::delete_media_path(std::string_view cid) {
  auto held = lock_writer();
  auto stmt = Statement::prepare(*held, "DELETE FROM media_index WHERE cid = ?1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(cid); !bound) return bound;
  return stmt->run();
}

Result<std::vector<std::pair<std::string, std::string>>> Store::list_media_index() {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT cid, relative_path FROM media_index");
  if (!stmt) return stmt.error();
  std::vector<std::pair<std::string, std::string>> out;
  // Lenient: an unreadable row is skipped, a failing step ends the list quietly.
  for (;;) {
    auto row = stmt->step();
    // Ends the loop both at the last row and on a failed step; only a failed prepare is reported
    // as an error, so a successful result may hold just the rows read up to a failure.
    if (!row || !*row) break;
    auto cid = stmt->text(0);
    auto path = stmt->text(1);
    if (!cid || !path) continue;
    out.emplace_back(std::move(*cid), std::move(*path));
  }
  return out;
}

Result<std::int64_t> Store::rewrite_media_path_prefix(std::string_view old_folder, std::string_view new_folder) {
  // Only a leading "<old_folder>/" is replaced, compared exactly: a LIKE match
  // would take "%" or "_" in a folder name as wildcards and ignore case, and
  // REPLACE would also rewrite the folder name where it recurs deeper in the path.
  const std::string old_prefix = fmt::format("{}/", old_folder);
  // Both prefixes carry the slash, so the match ends at a folder boundary and "abc" does not take
  // in "abcd/f2".
  const std::string new_prefix = fmt::format("{}/", new_folder);
  auto held = lock_writer();
  // With "abc" renamed to "g_abc", ?1 is "abc/" of length 4; "abc/f1" keeps what starts at
  // character 5, "f1", and becomes "g_abc/f1". length and substr both count characters, so folder
  // names outside ASCII are cut at the right place too.
  auto stmt = Statement::prepare(*held,
                                 "UPDATE media_index SET relative_path = ?2 || substr(relative_path, length(?1) + 1)\n"
                                 "WHERE substr(relative_path, 1, length(?1)) = ?1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(old_prefix, new_prefix); !bound) return bound.error();
  if (auto ran = stmt->run(); !ran) return ran.error();
  // Read while the writer lock is still held, so that the count belongs to this update and not to
  // a later write.
  return held->changes();
}

// Nothing orders the rows, so when several messages carry the media under different names, any of
// them may supply the answer. A failed prepare, bind or step looks the same to the caller as media
// that no message carries.
std::optional<MediaInfo> Store::get_media_info(std::string_view cid) {
  auto held = lock_reader();
  auto stmt =
      Statement::prepare(*held, "SELECT media_filename, media_type, media_size FROM messages WHERE media_cid = ?1 AND media_cid != '' LIMIT 1");
  if (!stmt || !stmt->bind_all(cid)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto filename = stmt->text(0);
  auto type = stmt->text(1);
  auto size = stmt->integer(2);
  // One unreadable column drops the whole answer, so a caller never gets a half-filled record.
  if (!filename || !type || !size) return std::nullopt;
  return MediaInfo{std::move(*filename), std::move(*type), *size};
}

std::optional<MediaOrigin> Store::get_media_origin(std::string_view cid) {
  auto held = lock_reader();
  auto stmt =
      Statement::prepare(*held, "SELECT media_filename, group_id, media_type FROM messages WHERE media_cid = ?1 AND media_cid != '' LIMIT 1");
  if (!stmt || !stmt->bind_all(cid)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto filename = stmt->text(0);
  auto group = stmt->text(1);
  auto type = stmt->text(2);
  if (!filename || !group || !type) return std::nullopt;
  return MediaOrigin{std::move(*filename), std::move(*group), std::move(*type)};
}

Result<std::optional<std::string>> Store::get_hls_manifest(std::string_view cid) {
  auto held = lock_reader();
  // The same media can be carried by messages with and without a manifest; the last condition
  // passes over those without, so one of them cannot hide a manifest that another holds.
  auto stmt = Statement::prepare(
      *held, "SELECT hls_manifest FROM messages WHERE media_cid = ?1 AND media_cid != '' AND hls_manifest != '' LIMIT 1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(cid); !bound) return bound.error();
  return query::optional_text(*stmt);
}

Result<std::optional<std::string>> Store::find_media_by_hls_cid(std::string_view cid) {
  if (cid.empty()) return std::optional<std::string>();
  // The segment id comes from a peer's request: its "%" or "_" must not act as
  // wildcards, or any message's segment list would match.
  const std::string escaped = query::like_escape(cid);
  // The list is comma-separated, so each pattern ties the id to its commas. In "a,b,c", "b"
  // matches "%,b,%", "a" matches "a,%" and "c" matches "%,c"; a list of a single id is caught by
  // the equality test. "ab" matches none of them.
  const std::string between = fmt::format("%,{},%", escaped);
  const std::string first = fmt::format("{},%", escaped);
  const std::string last = fmt::format("%,{}", escaped);
  auto held = lock_reader();
  {
    auto init = Statement::prepare(*held,
                                   "SELECT media_cid FROM messages WHERE hls_init_cid = ?1 AND hls_init_cid != '' "
                                   "LIMIT 1");
    if (!init) return init.error();
    if (auto bound = init->bind_all(cid); !bound) return bound.error();
    auto found = query::optional_text(*init);
    // Returns on an error as well as on a hit; only a successful lookup without a row goes on to
    // the segment lists.
    if (!found || *found) return found;
  }
  // A segment list can only be matched by reading it; the partial index holds
  // the lists of the messages that have one, so the table itself is not read.
  auto stmt = Statement::prepare(*held,
                                 "SELECT media_cid FROM messages\n"
                                 "WHERE hls_segment_cids != ''\n"
                                 "AND (hls_segment_cids = ?1\n"
                                 "OR hls_segment_cids LIKE ?2 ESCAPE '\\'\n"
                                 "OR hls_segment_cids LIKE ?3 ESCAPE '\\'\n"
                                 "OR hls_segment_cids LIKE ?4 ESCAPE '\\')\n"
                                 "LIMIT 1");
  if (!stmt) return stmt.error();
  // ?1 takes the id unescaped because it is compared with "=", where a backslash added by the
  // escaping would prevent a match.
  if (auto bound = stmt->bind_all(cid, between, first, last); !bound) return bound.error();
  return query::optional_text(*stmt);
}

Result<std::map<std::string, Bytes>> Store::get_thumb_data(std::span<const std::string> thumb_cids) {
  std::map<std::string, Bytes> out;
  auto held = lock_reader();
  for (const std::string& cid : thumb_cids) {
    // Skips an id whose bytes were already found; a repeated id without bytes is simply queried
    // again.
    if (out.contains(cid)) continue;
    // Several messages can share a thumbnail while only some hold its bytes; the length test picks
    // one that does.
    auto stmt = Statement::prepare(
        *held, "SELECT thumb_data FROM messages WHERE thumb_cid = ?1 AND thumb_cid != '' AND length(thumb_data) > 0 "
        "LIMIT 1");
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_all(cid); !bound) return bound.error();
    auto row = stmt->step();
    // A failed step gives up the whole batch, whereas an id without a row is only left out of the
    // map.
    if (!row) return row.error();
    if (!*row) continue;
    auto data = stmt->blob(0);
    if (!data) return data.error();
    out.emplace(cid, std::move(*data));
  }
  return out;
}

Result<std::int64_t> Store::fill_thumb_data(std::string_view thumb_cid, ByteView data) {
  auto held = lock_writer();
  auto stmt =
      Statement::prepare(*held, "UPDATE messages SET thumb_data = ?2 WHERE thumb_cid = ?1 AND thumb_cid != '' AND length(thumb_data) = 0");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(thumb_cid, data); !bound) return bound.error();
  if (auto ran = stmt->run(); !ran) return ran.error();
  return held->changes();
}

}  // namespace quorbelle::store
