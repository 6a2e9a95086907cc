#pragma once
// Records of where the media and Vezuz stores live and how much the media take.
// Written by to_json (to_json.h), members in declaration order. The event
// "storage-volume-status" carries one StorageVolumeStatus per resolved role.
#include <cstdint>
#include <string>
#include <vector>

#include "core/ui/json_writer.h"

namespace quorbelle::ui {

// The stored media of one group.
struct GroupStorageUsage {
  std::string id;
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;

  void serialize(JsonWriter& w) const;
};

// The stored media and their size, per group.
struct MediaStorageBreakdown {
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  std::uint64_t total_groups = 0;
  std::vector<GroupStorageUsage> groups;

  void serialize(JsonWriter& w) const;
};

// The outcome of a command that moves or reorganises stored files.
struct MoveReport {
  std::uint32_t moved = 0;
  std::uint32_t skipped = 0;
  std::uint32_t errors = 0;

  void serialize(JsonWriter& w) const;
};

// Where the media store lives.
struct MediaPathInfo {
  std::string custom_path;
  std::string default_path;
  std::string volume_id;
  bool available = false;
  std::string relocated_to;

  void serialize(JsonWriter& w) const;
};

// Where the Vezuz store lives: MediaPathInfo's members with resolved_root third.
struct LethePathInfo {
  std::string custom_path;
  std::string default_path;
  std::string resolved_root;
  std::string volume_id;
  bool available = false;
  std::string relocated_to;

  void serialize(JsonWriter& w) const;
};

// The result of looking for one storage volume by its marker file.
struct StorageVolumeStatus {
  std::string role;    // "media" or "lethe"
  std::string status;  // "ok", "relocated", "bootstrapped" or "unavailable"
  std::string path;    // for "relocated" the new folder, else the folder looked at
  std::string expected_volume_id;
  std::string previous_path;  // only for "relocated"

  void serialize(JsonWriter& w) const;
};

}  // namespace quorbelle::ui
