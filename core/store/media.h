#pragma once
// The media index (where each held media file lives below the media root), the
// lookups of one media item through the messages that carry it, and the scans and
// figures over every media reference of the store.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/store/database.h"

namespace quorbelle::store {

// File name, type and size of a media item, from one message that carries it.
struct MediaInfo {
  std::string filename;
  std::string media_type;
  std::int64_t size = 0;

  bool operator==(const MediaInfo&) const = default;
};

// Where a media item was posted: the file name and type that message gave it.
struct MediaOrigin {
  std::string filename;
  std::string group_id;
  std::string media_type;

  bool operator==(const MediaOrigin&) const = default;
};

// One content id that a stored message refers to, with the type it is served as
// and the sender's peer id in byte form.
struct StoredCidRef {
  std::string cid;
  std::string mime_type;
  Bytes sender_peer_id;

  bool operator==(const StoredCidRef&) const = default;
};

// A media item a given peer posted; size is the largest media_size among its
// messages with that content id.
struct OriginMedia {
  std::string cid;
  std::string media_type;
  std::int64_t size = 0;

  bool operator==(const OriginMedia&) const = default;
};

// As OriginMedia, with the greatest file name and group id in SQLite's ordering.
struct OriginMediaFull {
  std::string cid;
  std::string media_type;
  std::int64_t size = 0;
  std::string filename;
  std::string group_id;

  bool operator==(const OriginMediaFull&) const = default;
};

// One entry of the playable-media page. From a shared file: timestamp is its
// added_at, group_id its album id and sender_peer_id empty. From a message: the
// message's time and group, and the sender's byte form as lower-case hex.
struct SharedMediaRow {
  std::string cid;
  std::string filename;
  std::string mime_type;
  std::int64_t size = 0;
  std::int64_t timestamp = 0;
  std::string group_id;
  std::string sender_peer_id;

  bool operator==(const SharedMediaRow&) const = default;
};

struct GroupMediaCount {
  std::string group_id;
  std::int64_t count = 0;

  bool operator==(const GroupMediaCount&) const = default;
};

class Media {
 public:
  explicit Media(Database& db) : db_(db) {}

  // ---- Media index ----
  // At most one path per content id; setting it again replaces the old one.
  Status set_media_path(std::string_view cid, std::string_view relative_path);
  Result<std::optional<std::string>> get_media_path(std::string_view cid);
  Status delete_media_path(std::string_view cid);
  // Every (cid, relative_path), in no defined order. Unreadable rows are skipped.
  Result<std::vector<std::pair<std::string, std::string>>> list_media_index();
  // Rewrites the leading "old_folder/" of paths to "new_folder/" (exact, case-
  // sensitive match; deeper occurrences stay). Returns the rows changed.
  Result<std::int64_t> rewrite_media_path_prefix(std::string_view old_folder, std::string_view new_folder);

  // ---- One media item through its messages ----
  // From any one message carrying the media; every failure gives absent.
  std::optional<MediaInfo> get_media_info(std::string_view cid);
  std::optional<MediaOrigin> get_media_origin(std::string_view cid);
  Result<std::optional<std::string>> get_hls_manifest(std::string_view cid);
  // The media cid of a message whose HLS init segment or segment list holds `cid`.
  Result<std::optional<std::string>> find_media_by_hls_cid(std::string_view cid);
  // Thumbnail bytes by thumbnail cid; cids without stored bytes are left out.
  Result<std::map<std::string, Bytes>> get_thumb_data(std::span<const std::string> thumb_cids);
  // Fills only messages of this thumb_cid whose thumbnail is still empty.
  Result<std::int64_t> fill_thumb_data(std::string_view thumb_cid, ByteView data);

  // ---- Scans of every media reference, and storage figures ----
  // Each says what an unreadable row does: skipped, or the whole call fails.
  Result<std::vector<std::string>> list_all_media_cids();             // fails
  Result<std::vector<StoredCidRef>> list_stored_message_cids();       // skips
  Result<std::vector<std::string>> list_hls_cids();                   // skips
  Result<std::set<std::string>> list_media_and_thumb_cids();          // skips
  Result<std::map<std::string, std::string>> list_media_cid_groups();  // fails
  Result<std::vector<std::string>> list_group_media_cids(std::string_view group_id);  // skips
  // The other files a group's media brings: the HLS init and segments of its
  // videos and, with `thumbnails`, the thumbnails; each once, in no particular order.
  Result<std::vector<std::string>> list_group_companion_cids(std::string_view group_id, bool thumbnails);
  // Every content id (media, thumbnail, HLS init and segments) that a message of
  // another group or a shared file names; fails on any unreadable row.
  Result<std::set<std::string>> list_cids_referenced_outside_group(std::string_view group_id);
  Result<std::vector<OriginMedia>> list_origin_media(ByteView sender_peer_id);          // skips
  Result<std::vector<OriginMediaFull>> list_origin_media_full(ByteView sender_peer_id);  // skips
  // Playable held media, newest first; an empty group_id means shared files plus
  // every group's media. Fails on an unreadable row.
  Result<std::vector<SharedMediaRow>> list_shared_media_page(std::int64_t limit, std::int64_t offset,
                                                            std::string_view group_id);
  Result<std::int64_t> count_shared_media(std::string_view group_id);
  Result<std::vector<GroupMediaCount>> count_media_per_group();  // largest count first
  // Bytes of held media that other peers sent; 0 on any failure.
  std::int64_t foreign_media_bytes(ByteView own_peer_id);

 private:
  Database& db_;
};

}  // namespace quorbelle::store
