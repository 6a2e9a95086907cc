#pragma once
// How many disk operations the local media server may run at once: by the kind of
// drive that holds the media folder, unless the setting "media:concurrency_cap"
// (1 to 128) says otherwise. Computed once per start by the set-up hook.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/store/store.h"
#include "desktop/platform/drive_type.h"

namespace quorbelle::desktop::state {

enum class DiskKind { kFixed, kRemovable, kRemote, kUnknown };

// "Fixed", "Removable", "Remote", "Unknown".
std::string_view disk_kind_name(DiskKind kind);
// 16, 4, 2 and 8.
std::uint32_t default_disk_cap(DiskKind kind);
DiskKind disk_kind_of(platform::DriveType type);

struct DiskConcurrencyCap {
  std::uint32_t cap = 8;  // at least 1
  DiskKind kind = DiskKind::kUnknown;
  bool overridden = false;  // the cap came from the setting
};

inline constexpr std::uint32_t kMaxConcurrencyCap = 128;

// Never fails: an unreadable or invalid setting gives the kind's default.
DiskConcurrencyCap disk_concurrency_cap(const std::filesystem::path& media_folder, store::Store& store,
                                        const platform::DriveTypeProbe& probe = platform::system_drive_type_probe());

}  // namespace quorbelle::desktop::state
