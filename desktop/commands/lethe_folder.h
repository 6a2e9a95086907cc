#pragma once
// Where the Vezuz fragments live: the folder commands (choose, reset, report,
// migrate) and the moving of a fragment tree from one root to another.
//
// Changing the folder does not move a file, so the root used before stays in the
// fragment lookups ("former roots", behind the current root, and kept in
// "lethe:former_roots" across restarts) until a migration has emptied it: a
// fragment the store lists is found wherever it still lies. New fragments go only
// to the current root, from the moment a migration starts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/ui/storage_records.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/platform/mount_table.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::commands {

namespace fs = std::filesystem;

// The former roots still holding fragments, as a compact JSON array of paths.
inline constexpr std::string_view kLetheFormerRootsKey = "lethe:former_roots";
// The name a fragment is copied under before it is renamed into place.
inline constexpr std::string_view kMigratingSuffix = ".migrating";

// `text` without the Unicode white space at both ends.
std::string trim_unicode_space(std::string_view text);

// The Vezuz root the settings give: "lethe:custom_path" when set, else "lethe"
// beside a media root named "media", else "lethe" in the media root.
fs::path lethe_root_from_settings(store::Store& store, const fs::path& data_dir);

// The former roots of the setting (unreadable: none).
std::vector<fs::path> read_former_lethe_roots(store::Store& store);
// Points new fragments at `root` and keeps `former` (less `root`) in the
// lookups, in memory and in the setting (a failed write is logged).
void point_lethe_roots(store::Store& store, const fs::path& root, std::vector<fs::path> former);
// At start-up: the former roots of the setting back into the lookups behind
// `root`.
void restore_former_lethe_roots(store::Store& store, const fs::path& root);

// Points the Vezuz store at `root` after another folder moved it (the media
// folder's migration): the root used until now and every former root that still
// holds fragments stay in the lookup list until migrate_lethe empties them.
void follow_lethe_root(store::Store& store, const fs::path& data_dir, const fs::path& root);
// After a change of the media folder setting: when the Vezuz root the settings
// give now differs from the one in use, new fragments go to it and the root in
// use stays searchable, as with follow_lethe_root.
void follow_settings_lethe_root(store::Store& store, const fs::path& data_dir);

struct LetheTreeMove {
  ui::MoveReport report;
  // Nothing left in `from` that `to` does not also hold.
  bool emptied = false;
};

// The one file operation a move may fall back to when a rename fails: copy
// `from` to the new file `to`. Tests swap it to fail part way.
using CopyFileFn = std::function<Status(const fs::path& from, const fs::path& to)>;
Status copy_file_contents(const fs::path& from, const fs::path& to);

// Moves every entry of `from`'s sub-folders to the same place under `to`: a
// rename, else a copy to "<name>.migrating" renamed into place and the source
// deleted. An existing target is skipped (both stay); a failure is counted and
// the source stays. Files directly in `from`, unfinished ".part" files and
// a sub-folder that is `to` or holds it are not touched. Empty folders of `from`,
// and `from` itself, are removed. Blocking.
LetheTreeMove move_lethe_tree(const fs::path& from, const fs::path& to, const CopyFileFn& copy = copy_file_contents);

// What get_lethe_path_cmd answers, the chosen folder looked for on `mounts`.
ui::LethePathInfo lethe_path_info(store::Store& store, const fs::path& data_dir,
                                  const platform::MountTable& mounts = platform::system_mount_table());

// What migrate_lethe does: every fragment of the root in use and of the former
// roots moved to the root of the settings; new fragments go there from the start;
// a root that still holds something the target lacks stays a former root.
ui::MoveReport migrate_lethe_roots(store::Store& store, const fs::path& data_dir,
                                   const CopyFileFn& copy = copy_file_contents);

void register_lethe_folder_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
