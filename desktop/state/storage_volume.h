#pragma once
// Storage volumes: the media folder ("media" role) and the Vezuz folder ("lethe"
// role) may live on another disk, which may come back mounted somewhere else.
// Each such folder carries a marker file with a random volume id at its root; the
// settings keep the folder's path and that id, and resolve_volume finds the folder
// again by its marker.
//
// Where the original looked at every drive letter, the search here looks at the
// mount points of the attached file systems (platform/mount_table.h), in the
// table's order:
//   1. each mount point joined with the configured path's part on its own volume:
//      below the deepest mount point other than "/" that holds it; or, when the
//      path is gone, below its first component that is gone (the folder the
//      volume used to be mounted on, where Windows had the drive letter);
//      otherwise below "/";
//   2. each mount point itself;
//   3. under each mount point, its first 50 entries and, in each of those folders,
//      the first 30 entries: every folder among them that is not an operating-
//      system folder.
// The search follows no symbolic link: entries that are links are passed over and
// a candidate of step 1 whose real path leaves its mount point is not tested. The
// marker is read without following a link and at most kMaxMarkerBytes of it.
// Nothing is written except a new marker in the configured folder itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"
#include "desktop/platform/mount_table.h"

namespace quorbelle::desktop::state {

namespace fs = std::filesystem;

inline constexpr std::string_view kVolumeMarkerFileName = ".quorbelle-storage.json";
inline constexpr std::size_t kMaxMarkerBytes = 65536;
inline constexpr std::size_t kRootEntriesSearched = 50;
inline constexpr std::size_t kSubEntriesSearched = 30;

struct VolumeMarker {
  std::string volume_id;   // UUID version 4, lower case, hyphenated
  std::string role;        // "media" or "lethe"
  std::string created_at;  // RFC 3339, UTC written as +00:00
  std::uint32_t version = 1;

  // Pretty-printed JSON: keys in this order, two-space indent, no final newline.
  std::string serialize() const;
  // Keys in any order, unknown keys ignored, "version" optional; or the array
  // [volume_id, role, created_at, version?]. A key given twice, a wrong type or
  // trailing text fails (kInvalidData with the reader's message).
  static Result<VolumeMarker> deserialize(std::string_view json);

  bool operator==(const VolumeMarker&) const = default;
};

// No marker when the file does not exist; otherwise the marker or the read or
// parse error.
Result<std::optional<VolumeMarker>> read_volume_marker(const fs::path& folder);
// The folder's marker: the existing one unchanged, else a new one written there
// (the folder and its parents created). A failed write, rename included, fails.
Result<VolumeMarker> write_volume_marker(const fs::path& folder, std::string_view role);
// Whether the last component of `path` is an operating-system folder the search
// skips ("proc", "lost+found", "$RECYCLE.BIN", ...).
bool is_system_folder_name(const fs::path& path);
// True when the folder's marker reads and both volume_id and role equal the
// expected texts.
bool marker_matches(const fs::path& folder, std::string_view expected_volume_id, std::string_view role);

struct VolumeResolution {
  struct Ready {
    fs::path path;
  };
  struct Relocated {
    fs::path from;
    fs::path to;
  };
  struct Bootstrapped {
    fs::path path;
    std::string volume_id;
  };
  struct Unavailable {
    fs::path path;
    std::optional<std::string> expected_volume_id;
  };
  std::variant<Ready, Relocated, Bootstrapped, Unavailable> outcome;

  // "ok", "relocated", "bootstrapped" or "unavailable".
  std::string_view status() const;
};

// Resolves a configured folder. Writes no settings and emits nothing, but may
// create a marker (Bootstrapped).
VolumeResolution resolve_volume(const fs::path& configured, const std::optional<std::string>& expected_volume_id,
                                std::string_view role,
                                const platform::MountTable& mounts = platform::system_mount_table());

}  // namespace quorbelle::desktop::state
