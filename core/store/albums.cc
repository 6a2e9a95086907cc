// Shared files and albums.
#include "core/store/albums.h"

#include "core/runtime/wall_clock.h"
#include "core/store/media.h"
#include "core/store/store_log.h"

namespace quorbelle::store {
namespace {

// A row that clashes with a stored one is skipped without an error, so the change count tells a
// first save (1) from a repeat (0).
constexpr std::string_view kInsertSharedFile =
    "INSERT OR IGNORE INTO shared_files (cid, filename, mime_type, size, added_at, album_id)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The types are matched to the selected columns by position: a SELECT read with this must list
// cid, filename, mime_type, size, added_at, album_id in that order, which is also the field order
// of SharedFile.
constexpr auto kReadSharedFile =
    as_record<SharedFile, std::string, std::string, std::string, std::int64_t, std::int64_t, std::string>;

// Shortens ids for log lines. Shorter text comes back whole, since substr clamps the length; the
// result points into the caller's text.
std::string_view first16(std::string_view text) { return text.substr(0, 16); }

}  // namespace

// Tries the insert first and updates when it changed nothing, both inside one write. Saving c1
// with album "alb" and then with size 20 and an empty album leaves the second insert ignored, and
// the last UPDATE sets size 20 without touching added_at or "alb".
Status Albums::save_shared_file(std::string_view cid, std::string_view filename, std::string_view mime_type,
                                std::int64_t size, std::string_view album_id) {
  // Used by the insert alone; neither UPDATE binds it, which is how a repeated save keeps its
  // first added_at.
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) -> Status {
    auto inserted = execute(conn, kInsertSharedFile, cid, filename, mime_type, size, now, album_id);
    if (!inserted) return inserted.error();
    if (*inserted > 0) return {};
    // Already shared: refresh what the file is, keep added_at, and keep its album
    // unless a new one is named.
    if (!album_id.empty()) {
      // The numbers tie values to placeholders, not the order in the text: cid is ?1 although it
      // stands last in the statement.
      return run(conn, "UPDATE shared_files SET filename = ?2, mime_type = ?3, size = ?4, album_id = ?5 WHERE cid = ?1",
                 cid, filename, mime_type, size, album_id);
    }
    return run(conn, "UPDATE shared_files SET filename = ?2, mime_type = ?3, size = ?4 WHERE cid = ?1", cid, filename,
               mime_type, size);
  });
}

// Updates first, and inserts a row when no row matched and an album was named. Taking an unshared
// cid out of its album therefore changes nothing and still succeeds.
Status Albums::set_file_album(std::string_view cid, std::string_view album_id) {
  return db_.write([&](Connection& conn) -> Status {
    auto changed = execute(conn, "UPDATE shared_files SET album_id = ?2 WHERE cid = ?1", cid, album_id);
    if (!changed) return changed.error();
    // Zero means that no row has this cid. SQLite counts a matched row even if the new value
    // equals the old, so naming the album a file is already in gives 1 and does not reach the
    // insert.
    if (*changed == 0 && !album_id.empty()) {
      // Not shared yet: as a rule the media of a group message. Take its
      // description from the message; without one, the id stands in as name.
      auto described = query_optional(conn,
                                      "SELECT media_filename, media_type, media_size FROM messages "
                                      "WHERE media_cid = ?1 AND media_cid != '' LIMIT 1",
                                      as_record<MediaInfo, std::string, std::string, std::int64_t>, cid);
      // One dereference opens the Result, the next the optional row. The fallback has the cid as
      // filename, an empty type and size 0.
      MediaInfo info = described && *described ? **described : MediaInfo{std::string(cid), std::string(), 0};
      // added_at is the time of this call, not that of the message the media came with.
      auto inserted =
          run(conn, kInsertSharedFile, cid, info.filename, info.media_type, info.size, runtime::unix_seconds(), album_id);
      if (!inserted) return inserted;
      detail::log_info("[DB] set_file_album: created shared_files entry for message media cid={}", first16(cid));
    }
    // The count is that of the UPDATE alone: 0 right after the "created" line means the row was
    // inserted here, 0 without that line means nothing was stored.
    detail::log_info("[DB] set_file_album: cid={} album={} rows_changed={}", first16(cid),
                     album_id.empty() ? std::string_view("(none)") : first16(album_id), *changed);
    return {};
  });
}

// Both deletes run in one write. A cid that was never shared passes the first without a match, and
// its index row is still dropped if no message has it as media.
Status Albums::remove_shared_file(std::string_view cid) {
  return db_.write([&](Connection& conn) -> Status {
    if (auto removed = run(conn, "DELETE FROM shared_files WHERE cid = ?1", cid); !removed) return removed;
    // The file may also be the media of group messages; its index row must stay
    // then, or those messages would lose the file they show.
    return run(conn,
               "DELETE FROM media_index WHERE cid = ?1\n"
               "AND NOT EXISTS (SELECT 1 FROM messages WHERE media_cid = ?1 AND media_cid != '')",
               cid);
  });
}

// No row is a success holding an empty optional; an error means the lookup itself failed.
Result<std::optional<SharedFile>> Albums::get_shared_file(std::string_view cid) {
  return db_.read([&](Connection& conn) {
    return query_optional(conn,
                          "SELECT cid, filename, mime_type, size, added_at, album_id FROM shared_files WHERE cid = ?1",
                          kReadSharedFile, cid);
  });
}

// An empty album_id lists the files that are in no album, as those rows store ''. Files added in
// the same second have no fixed order among themselves.
Result<std::vector<SharedFile>> Albums::list_album_files(std::string_view album_id) {
  return db_.read([&](Connection& conn) {
    return query_list(conn,
                      "SELECT cid, filename, mime_type, size, added_at, album_id\n"
                      "FROM shared_files WHERE album_id = ?1 ORDER BY added_at DESC",
                      kReadSharedFile, album_id);
  });
}

// Replacing drops the old row, so created_at starts anew and the album moves up in list_albums().
// Use rename_album() to keep its time and place.
Status Albums::save_album(std::string_view id, std::string_view name) {
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) {
    return run(conn, "INSERT OR REPLACE INTO shared_albums (id, name, created_at)\nVALUES (?1, ?2, ?3)", id, name, now);
  });
}

// An id without a row changes nothing and still counts as success.
Status Albums::rename_album(std::string_view id, std::string_view name) {
  return db_.write(
      [&](Connection& conn) { return run(conn, "UPDATE shared_albums SET name = ?2 WHERE id = ?1", id, name); });
}

// Files are detached in the same write that deletes the album, so none is left pointing at a
// deleted one. Files that carry the id are detached even when the album has no row, since saving a
// file does not check that its album exists.
Status Albums::delete_album(std::string_view id) {
  return db_.write([&](Connection& conn) -> Status {
    if (auto moved = run(conn, "UPDATE shared_files SET album_id = '' WHERE album_id = ?1", id); !moved) return moved;
    return run(conn, "DELETE FROM shared_albums WHERE id = ?1", id);
  });
}

Result<std::vector<SharedAlbum>> Albums::list_albums() {
  return db_.read([&](Connection& conn) {
    return query_list(conn, "SELECT id, name, created_at FROM shared_albums ORDER BY created_at DESC",
                      as_record<SharedAlbum, std::string, std::string, std::int64_t>);
  });
}

}  // namespace quorbelle::store
