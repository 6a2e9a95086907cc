// Shared files (media put into the node's shared area) and the albums they may
// belong to. An empty album id means "no album" throughout.
#include <string>
#include <vector>

#include "core/store/query_util.h"
#include "core/store/store.h"
#include "core/store/store_log.h"

namespace quorbelle::store {
namespace {

constexpr std::string_view kInsertSharedFile =
    "INSERT OR IGNORE INTO shared_files (cid, filename, mime_type, size, added_at, album_id)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

std::string_view first16(std::string_view text) { return text.substr(0, 16); }

Result<SharedFile> read_shared_file(const Statement& stmt) {
  auto cid = stmt.text(0);
  if (!cid) return cid.error();
  auto filename = stmt.text(1);
  if (!filename) return filename.error();
  auto mime = stmt.text(2);
  if (!mime) return mime.error();
  auto size = stmt.integer(3);
  if (!size) return size.error();
  auto added = stmt.integer(4);
  if (!added) return added.error();
  auto album = stmt.text(5);
  if (!album) return album.error();
  return SharedFile{std::move(*cid), std::move(*filename), std::move(*mime), *size, *added, std::move(*album)};
}

// Runs a single-statement write with the given arguments.
template <class... Args>
Status run_write(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(args...); !bound) return bound;
  return stmt->run();
}

}  // namespace

Status Store::save_shared_file(std::string_view cid, std::string_view filename, std::string_view mime_type,
                               std::int64_t size, std::string_view album_id) {
  const std::int64_t now = query::unix_now();
  auto held = lock_writer();
  if (auto inserted = run_write(*held, kInsertSharedFile, cid, filename, mime_type, size, now, album_id); !inserted) {
    return inserted;
  }
  if (held->changes() > 0) return {};
  // Already shared: refresh what the file is, keep added_at, and keep its album
  // unless a new one is named.
  if (!album_id.empty()) {
    return run_write(*held, "UPDATE shared_files SET filename = ?2, mime_type = ?3, size = ?4, album_id = ?5 WHERE cid = ?1",
                     cid, filename, mime_type, size, album_id);
  }
  return run_write(*held, "UPDATE shared_files SET filename = ?2, mime_type = ?3, size = ?4 WHERE cid = ?1", cid,
                   filename, mime_type, size);
}

Status Store::set_file_album(std::string_view cid, std::string_view album_id) {
  auto held = lock_writer();
  if (auto updated = run_write(*held, "UPDATE shared_files SET album_id = ?2 WHERE cid = ?1", cid, album_id); !updated) {
    return updated;
  }
  const std::int64_t changed = held->changes();
  if (changed == 0 && !album_id.empty()) {
    // Not shared yet: as a rule the media of a group message. Take its
    // description from the message; without one, the id stands in as name.
    MediaInfo info{std::string(cid), std::string(), 0};
    if (auto stmt = Statement::prepare(
            *held, "SELECT media_filename, media_type, media_size FROM messages WHERE media_cid = ?1 AND media_cid != '' "
            "LIMIT 1");
        stmt && stmt->bind_all(cid)) {
      if (auto row = stmt->step(); row && *row) {
        auto filename = stmt->text(0);
        auto type = stmt->text(1);
        auto size = stmt->integer(2);
        if (filename && type && size) info = MediaInfo{std::move(*filename), std::move(*type), *size};
      }
    }
    if (auto inserted = run_write(*held, kInsertSharedFile, cid, info.filename, info.media_type, info.size,
                                  query::unix_now(), album_id);
        !inserted) {
      return inserted;
    }
    detail::log_info("[DB] set_file_album: created shared_files entry for message media cid={}", first16(cid));
  }
  detail::log_info("[DB] set_file_album: cid={} album={} rows_changed={}", first16(cid),
            album_id.empty() ? std::string_view("(none)") : first16(album_id), changed);
  return {};
}

Status Store::remove_shared_file(std::string_view cid) {
  auto held = lock_writer();
  if (auto removed = run_write(*held, "DELETE FROM shared_files WHERE cid = ?1", cid); !removed) return removed;
  // The file may also be the media of group messages; its index row must stay
  // then, or those messages would lose the file they show.
  return run_write(*held,
                   "DELETE FROM media_index WHERE cid = ?1\n"
                   "AND NOT EXISTS (SELECT 1 FROM messages WHERE media_cid = ?1 AND media_cid != '')",
                   cid);
}

Result<std::vector<SharedFile>> Store::list_album_files(std::string_view album_id) {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held,
                                 "SELECT cid, filename, mime_type, size, added_at, album_id\n"
                                 "FROM shared_files WHERE album_id = ?1 ORDER BY added_at DESC");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(album_id); !bound) return bound.error();
  std::vector<SharedFile> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto file = read_shared_file(*stmt);
    if (!file) return file.error();
    out.push_back(std::move(*file));
  }
  return out;
}

Status Store::save_album(std::string_view id, std::string_view name) {
  auto held = lock_writer();
  return run_write(*held, "INSERT OR REPLACE INTO shared_albums (id, name, created_at)\nVALUES (?1, ?2, ?3)", id, name,
                   query::unix_now());
}

Status Store::rename_album(std::string_view id, std::string_view name) {
  auto held = lock_writer();
  return run_write(*held, "UPDATE shared_albums SET name = ?2 WHERE id = ?1", id, name);
}

Status Store::delete_album(std::string_view id) {
  auto held = lock_writer();
  if (auto moved = run_write(*held, "UPDATE shared_files SET album_id = '' WHERE album_id = ?1", id); !moved) {
    return moved;
  }
  return run_write(*held, "DELETE FROM shared_albums WHERE id = ?1", id);
}

Result<std::vector<SharedAlbum>> Store::list_albums() {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT id, name, created_at FROM shared_albums ORDER BY created_at DESC");
  if (!stmt) return stmt.error();
  std::vector<SharedAlbum> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return id.error();
    auto name = stmt->text(1);
    if (!name) return name.error();
    auto created = stmt->integer(2);
    if (!created) return created.error();
    out.push_back(SharedAlbum{std::move(*id), std::move(*name), *created});
  }
  return out;
}

}  // namespace quorbelle::store
