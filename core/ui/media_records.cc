/*
 * Writes the media, upload and replication records as JSON objects, one write_member() call for
 * each field. The order of those calls is the order of the keys in the output, so it has to follow
 * the declaration order that the golden tests compare against. Values go out as stored: nothing is
 * derived or checked while writing. The one conversion happens earlier, in
 * MediaData::from_bytes(), which turns raw bytes into text that JSON can hold.
 */
#include "core/ui/media_records.h"

#include <utility>

#include "core/base/encoding.h"
#include "core/ui/to_json.h"

namespace quorbelle::ui {

// pct, speed_bps and eta_secs are not worked out from the byte counts here; whoever fills the
// record must keep them consistent.
void UploadProgress::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "upload_id", upload_id);
  write_member(w, "filename", filename);
  write_member(w, "mime_type", mime_type);
  write_member(w, "bytes_sent", bytes_sent);
  write_member(w, "bytes_total", bytes_total);
  write_member(w, "speed_bps", speed_bps);
  write_member(w, "eta_secs", eta_secs);
  write_member(w, "pct", pct);
  w.end_object();
}

// Empty album_id and group_id are still written, as "", so a reader can tell the two kinds of
// entry apart without testing for missing keys.
void SharedFileView::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "cid", cid);
  write_member(w, "filename", filename);
  write_member(w, "mime_type", mime_type);
  write_member(w, "size", size);
  write_member(w, "added_at", added_at);
  write_member(w, "album_id", album_id);
  write_member(w, "is_own", is_own);
  write_member(w, "group_id", group_id);
  w.end_object();
}

void SharedAlbum::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "id", id);
  write_member(w, "name", name);
  write_member(w, "created_at", created_at);
  w.end_object();
}

// The initializer is positional: data first, then mime_type. Both are strings, so swapping the
// fields in the struct would still compile and exchange them silently. No bytes give an empty data
// text.
MediaData MediaData::from_bytes(ByteView bytes, std::string mime_type) {
  return MediaData{base64_encode(bytes), std::move(mime_type)};
}

void MediaData::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "data", data);
  write_member(w, "mime_type", mime_type);
  w.end_object();
}

void MediaSourceInfo::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "in_disk", in_disk);
  w.end_object();
}

void MediaGroupRef::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "group_id", group_id);
  write_member(w, "group_name", group_name);
  write_member(w, "is_joined", is_joined);
  w.end_object();
}

void GroupMediaCount::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "group_id", group_id);
  write_member(w, "group_name", group_name);
  write_member(w, "count", count);
  w.end_object();
}

void MediaReplication::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "replicas", replicas);
  write_member(w, "includes_self", includes_self);
  write_member(w, "status", status);
  write_member(w, "status_color", status_color);
  write_member(w, "nerve_count", nerve_count);
  w.end_object();
}

void BackupQueueItem::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "cid", cid);
  write_member(w, "filename", filename);
  write_member(w, "mime", mime);
  write_member(w, "size", size);
  write_member(w, "group_id", group_id);
  write_member(w, "group_name", group_name);
  write_member(w, "replicas", replicas);
  write_member(w, "status", status);
  w.end_object();
}

}  // namespace quorbelle::ui
