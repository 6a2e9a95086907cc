/*
 * Writes the storage records as JSON objects: media use by group, the outcome of a move, the media
 * and Lethe paths, and the state of a volume. Each writer passes its members to write_member
 * unconditionally, and the order of the calls is the order of the keys.
 */
#include "core/ui/storage_records.h"

#include "core/ui/to_json.h"

namespace quorbelle::ui {

void GroupStorageUsage::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "id", id);
  write_member(w, "name", name);
  write_member(w, "bytes", bytes);
  write_member(w, "file_count", file_count);
  w.end_object();
}

void MediaStorageBreakdown::serialize(JsonWriter& w) const {
  w.begin_object();
  // The totals are written as stored and not summed from groups, so the code that fills the record
  // must keep them consistent with the list.
  write_member(w, "total_bytes", total_bytes);
  write_member(w, "total_files", total_files);
  write_member(w, "total_groups", total_groups);
  write_member(w, "groups", groups);
  w.end_object();
}

void MoveReport::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "moved", moved);
  write_member(w, "skipped", skipped);
  write_member(w, "errors", errors);
  w.end_object();
}

void MediaPathInfo::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "custom_path", custom_path);
  write_member(w, "default_path", default_path);
  write_member(w, "volume_id", volume_id);
  write_member(w, "available", available);
  write_member(w, "relocated_to", relocated_to);
  w.end_object();
}

void LethePathInfo::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "custom_path", custom_path);
  write_member(w, "default_path", default_path);
  // The one key that MediaPathInfo doesn't have; the other five match its keys and order.
  write_member(w, "resolved_root", resolved_root);
  write_member(w, "volume_id", volume_id);
  write_member(w, "available", available);
  write_member(w, "relocated_to", relocated_to);
  w.end_object();
}

void StorageVolumeStatus::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "role", role);
  write_member(w, "status", status);
  write_member(w, "path", path);
  write_member(w, "expected_volume_id", expected_volume_id);
  write_member(w, "previous_path", previous_path);
  w.end_object();
}

}  // namespace quorbelle::ui
