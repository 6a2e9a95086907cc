/*
 * Works out how many disk operations may run at once for a media folder. The probe's drive type is
 * reduced to a DiskKind, which sets the default, and a valid stored setting then replaces the
 * number but not the kind. Nothing is cached, so each call asks the probe and the store again.
 */
#include "desktop/state/disk_concurrency.h"

#include "core/store/config_keys.h"

namespace quorbelle::desktop::state {

std::string_view disk_kind_name(DiskKind kind) {
  switch (kind) {
    case DiskKind::kFixed: return "Fixed";
    case DiskKind::kRemovable: return "Removable";
    case DiskKind::kRemote: return "Remote";
    // Leaving the switch without a default label lets compilers warn when a new kind is not
    // handled.
    case DiskKind::kUnknown: break;
  }
  return "Unknown";
}

std::uint32_t default_disk_cap(DiskKind kind) {
  switch (kind) {
    case DiskKind::kFixed: return 16;
    case DiskKind::kRemovable: return 4;
    case DiskKind::kRemote: return 2;
    case DiskKind::kUnknown: break;
  }
  return 8;
}

DiskKind disk_kind_of(platform::DriveType type) {
  switch (type) {
    case platform::DriveType::kFixed: return DiskKind::kFixed;
    case platform::DriveType::kRemovable: return DiskKind::kRemovable;
    case platform::DriveType::kRemote: return DiskKind::kRemote;
    default: return DiskKind::kUnknown;
  }
}

DiskConcurrencyCap disk_concurrency_cap(const std::filesystem::path& media_folder, store::Store& store,
                                        const platform::DriveTypeProbe& probe) {
  const DiskKind kind = disk_kind_of(probe.drive_type(media_folder));
  auto setting = store.settings().get_config(store::config_keys::kMediaConcurrencyCap);
  if (setting && *setting) {
    auto value = store::config_keys::parse_unsigned(**setting);
    // The range is checked before the narrowing cast. "0" or "129" is not clamped but falls
    // through to the default, 4 on a removable drive.
    if (value && *value >= 1 && *value <= kMaxConcurrencyCap) {
      return {static_cast<std::uint32_t>(*value), kind, true};
    }
  }
  return {default_disk_cap(kind), kind, false};
}

}  // namespace quorbelle::desktop::state
