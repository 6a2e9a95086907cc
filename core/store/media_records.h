#pragma once
// Records that the media index, shared-file and storage-statistics methods of
// `Store` hand out. Plain values; the methods that fill them live in
// media_index.cc, albums.cc and storage_stats.cc.
#include <cstdint>
#include <string>

#include "core/base/bytes.h"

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

}  // namespace quorbelle::store
