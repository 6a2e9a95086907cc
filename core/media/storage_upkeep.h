#pragma once
// Upkeep of the media folders: Vezuz shard folders left beside the root in use
// or in the older "_stash" folder moved into place, group folders of the older
// "<first 8 of the id>_<name>" form renamed, and the usage of a folder counted.
//
// None of these reports an error: a failure is skipped and the walk goes on.
// None follows a symbolic link (a link is never taken for a folder, moved into,
// walked or counted), so a link loop or a link out of the data folder costs
// nothing. Moves are plain renames that never replace an existing entry; one
// that would cross volumes fails and leaves the entry where it was.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorbelle::store {
class Store;
}

namespace quorbelle::media {

// Exactly two characters, each 0-9 or a-f.
bool is_shard_dir_name(std::string_view name);

// The entries of `dir` that are shard folders.
std::uint64_t count_shard_dirs(const std::filesystem::path& dir);
// Moves the shard folders of `source` into `target` (merging into one that
// exists there: entries missing at the target move, and the source shard folder
// goes once all of them moved). The number of shard folders moved or merged.
std::uint32_t recover_orphan_shard_dirs(const std::filesystem::path& source, const std::filesystem::path& target);
// Moves every file of the shard folders of `legacy` into `target` and removes
// `legacy` once everything moved; the number of files moved.
std::uint32_t migrate_stash_fragments(const std::filesystem::path& legacy, const std::filesystem::path& target);

// Renames each folder "<8 hex>_<name>" of the media root to the current name of
// its group (group_folder_name) and moves the media index's paths with it. A
// folder whose prefix several joined groups share goes to the one whose name it
// carries, and stays when that cannot be told, so it never becomes another
// group's folder.
void migrate_group_folder_names(const std::filesystem::path& media_root, store::Store& store);

struct DirUsage {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const DirUsage&) const = default;
};
// The regular files under `dir` and their bytes, without the ".mime" sidecars.
DirUsage media_dir_usage(const std::filesystem::path& dir);

}  // namespace quorbelle::media
