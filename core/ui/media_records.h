#pragma once
// Records of media items, shared files and albums, uploads and the replication
// health of the user's media. Written by to_json (to_json.h), members in
// declaration order. Answers keyed by content id (`get_media_sources`,
// `get_health_data`) are maps of these records; their member order is free.
#include <cstdint>
#include <string>

#include "core/base/bytes.h"
#include "core/ui/json_writer.h"

namespace quorbelle::ui {

// One upload in progress; the "upload-progress" event carries a list of them, an
// empty list as [].
struct UploadProgress {
  std::string upload_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t speed_bps = 0;
  std::uint64_t eta_secs = 0;
  std::uint32_t pct = 0;

  void serialize(JsonWriter& w) const;
};

// A shared file (album_id may be set, group_id empty, is_own true) or the media of
// a message shown among the shared files (album_id empty, group_id set).
struct SharedFileView {
  std::string cid;
  std::string filename;
  std::string mime_type;
  std::uint64_t size = 0;
  std::int64_t added_at = 0;
  std::string album_id;
  bool is_own = false;
  std::string group_id;

  void serialize(JsonWriter& w) const;
};

struct SharedAlbum {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;

  void serialize(JsonWriter& w) const;
};

// One media item read from the local store; `data` is the Base64 text of the bytes.
struct MediaData {
  std::string data;
  std::string mime_type;

  static MediaData from_bytes(ByteView bytes, std::string mime_type);

  void serialize(JsonWriter& w) const;
};

struct MediaSourceInfo {
  bool in_disk = false;

  void serialize(JsonWriter& w) const;
};

// One group in which a media item is found.
struct MediaGroupRef {
  std::string group_id;
  std::string group_name;
  bool is_joined = false;

  void serialize(JsonWriter& w) const;
};

struct GroupMediaCount {
  std::string group_id;
  std::string group_name;
  std::int64_t count = 0;

  void serialize(JsonWriter& w) const;
};

// The replication health of one of the user's media items.
struct MediaReplication {
  std::uint64_t replicas = 0;
  bool includes_self = false;
  std::string status;
  std::string status_color;
  std::uint64_t nerve_count = 0;

  void serialize(JsonWriter& w) const;
};

// One media item waiting for or under replication. Its MIME member is spelled
// "mime", unlike the other media records.
struct BackupQueueItem {
  std::string cid;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
  std::string group_id;
  std::string group_name;
  std::uint32_t replicas = 0;
  std::string status;

  void serialize(JsonWriter& w) const;
};

}  // namespace quorbelle::ui
