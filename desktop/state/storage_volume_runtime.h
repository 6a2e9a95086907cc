#pragma once
// Resolution of the two storage roles against their settings: where the media and
// Vezuz folders are this time, what changed in the settings, what the log and the
// page are told ("storage-volume-status", one record per role).
//
// Nothing here fails its caller except ensure_role_volume_available: unreadable
// settings count as absent, failed settings writes and emits are ignored.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/store/store.h"
#include "core/ui/storage_records.h"
#include "desktop/platform/mount_table.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/storage_volume.h"

namespace quorbelle::desktop::state {

inline constexpr std::string_view kStorageVolumeLogTarget = "quorbelle_desktop::storage_volume_runtime";
inline constexpr std::string_view kStorageVolumeStatusEvent = "storage-volume-status";
inline constexpr std::string_view kMediaRole = "media";
inline constexpr std::string_view kLetheRole = "lethe";

// One role and where its settings are.
struct StorageRole {
  std::string_view role;
  std::string_view path_key;
  std::string_view volume_id_key;
  fs::path default_folder;
};

// "media": "media:custom_path", "media:volume_id", <data dir>/media.
StorageRole media_storage_role(const fs::path& data_dir);
// "lethe": "lethe:custom_path", "lethe:volume_id", <data dir>/lethe.
StorageRole lethe_storage_role(const fs::path& data_dir);

// Ready with the default folder when no path is set (nothing touched on disk);
// otherwise resolve_volume, then the new path (Relocated) or the new volume id
// (Bootstrapped) written back.
VolumeResolution resolve_role_volume(const StorageRole& role, store::Store& store,
                                     const platform::MountTable& mounts = platform::system_mount_table());

// The record the page gets for one resolved role.
ui::StorageVolumeStatus storage_volume_status(std::string_view role, const VolumeResolution& resolution,
                                              std::string_view volume_id_setting);

// Resolves, logs by outcome and, with `app`, emits "storage-volume-status".
void resolve_and_report_role(const StorageRole& role, store::Store& store, AppHandle* app,
                             const platform::MountTable& mounts = platform::system_mount_table());

// "media" then "lethe".
void resolve_volumes_for_all_roles(store::Store& store, const fs::path& data_dir, AppHandle* app,
                                   const platform::MountTable& mounts = platform::system_mount_table());

// The folder to store media in now, or the Spanish text that tells the user the
// media volume is not attached.
Result<fs::path> ensure_role_volume_available(store::Store& store, const fs::path& data_dir,
                                              const platform::MountTable& mounts = platform::system_mount_table());

// A path as text for settings, logs and the page: invalid UTF-8 becomes U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace quorbelle::desktop::state
