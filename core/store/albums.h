#pragma once
// Shared files (media put into the node's shared area) and the albums they may
// belong to. An empty album id means "no album" throughout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/database.h"

namespace quorbelle::store {

// A media item in the shared area. An empty album_id means no album.
struct SharedFile {
  std::string cid;
  std::string filename;
  std::string mime_type;
  std::int64_t size = 0;
  std::int64_t added_at = 0;
  std::string album_id;

  bool operator==(const SharedFile&) const = default;
};

struct SharedAlbum {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;

  bool operator==(const SharedAlbum&) const = default;
};

class Albums {
 public:
  explicit Albums(Database& db) : db_(db) {}

  // A second save of a cid updates name, type and size and keeps added_at; it
  // keeps the album too unless album_id is not empty.
  Status save_shared_file(std::string_view cid, std::string_view filename, std::string_view mime_type,
                          std::int64_t size, std::string_view album_id);
  // Moves a shared file into an album (empty: out of every album). A non-empty
  // album for a cid that is not shared yet creates its row from the message that
  // carries it (or from the cid alone).
  Status set_file_album(std::string_view cid, std::string_view album_id);
  // Removes the shared file, and its media index row unless a message still
  // carries that media.
  Status remove_shared_file(std::string_view cid);
  // The shared file of `cid`, or nothing when it has no row.
  Result<std::optional<SharedFile>> get_shared_file(std::string_view cid);
  Result<std::vector<SharedFile>> list_album_files(std::string_view album_id);  // newest first
  Status save_album(std::string_view id, std::string_view name);
  Status rename_album(std::string_view id, std::string_view name);
  // The members stay shared, with no album.
  Status delete_album(std::string_view id);
  Result<std::vector<SharedAlbum>> list_albums();  // newest first

 private:
  Database& db_;
};

}  // namespace quorbelle::store
