/*
 * Repairs and measures media folders by listing names first and then acting on each entry, so
 * moves do not disturb a running directory walk. The two shard migrations share one pattern:
 * rename what the target lacks, keep the target's copy of a namesake, and delete the source only
 * if no listing or rename failed. The group migration matches a folder's eight-digit prefix
 * against the store's groups, renames the folder and then rewrites the indexed paths. Usage is a
 * separate read-only walk. Types are read without following links, and a failure skips the entry
 * or folder concerned.
 */
#include "core/media/storage_upkeep.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/store/store.h"

namespace quorbelle::media {
namespace {

// Not following links: a link to a folder is no folder here.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory && !ec;
}

// A dangling link counts as present, since the link itself is looked at and not its target.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A rename that never replaces what is at `to` (rename(2) would replace an
// empty folder or a file).
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The names in `dir`, or nothing when it cannot be listed whole.
std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // Without this check a partial list would pass as whole, and callers delete folders on the
  // strength of it.
  if (ec) return std::nullopt;
  return names;
}

// Compares the spelling only: "a/./b" equals "a/b", but links are not resolved and the disk is not
// read.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Takes upper case too, unlike is_shard_dir_name, because it checks the id prefix of a group
// folder.
bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_shard_dir_name(std::string_view name) {
  if (name.size() != 2) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t count_shard_dirs(const fs::path& dir) {
  auto names = list_names(dir);
  if (!names) return 0;
  std::uint64_t n = 0;
  for (const auto& name : *names) n += is_shard_dir_name(name) && is_real_dir(dir / name);
  return n;
}

std::uint32_t recover_orphan_shard_dirs(const fs::path& source, const fs::path& target) {
  // With one folder as both source and target, each entry would be found already present at the
  // target, all_moved would stay true, and remove_all would delete the only copy.
  if (same_path(source, target)) return 0;
  auto names = list_names(source);
  if (!names) return 0;
  std::error_code ec;
  fs::create_directories(target, ec);
  std::uint32_t moved = 0;
  for (const auto& name : *names) {
    const fs::path from = source / name;
    if (!is_shard_dir_name(name) || !is_real_dir(from)) continue;
    const fs::path to = target / name;
    // Nothing to merge with, so the shard moves in one rename. If a file or a link holds the name
    // at the target, the rename fails, adds 0 to the count and leaves the source alone.
    if (!is_real_dir(to)) {
      moved += rename_no_replace(from, to);
      continue;
    }
    auto entries = list_names(from);
    // A shard that could not be listed must not be removed, so it starts as not fully moved.
    bool all_moved = entries.has_value();
    for (const auto& entry : entries.value_or(std::vector<std::string>{})) {
      if (exists_no_follow(to / entry)) continue;  // a namesake at the target stays the one kept
      if (!rename_no_replace(from / entry, to / entry)) all_moved = false;
    }
    // remove_all does not follow links: a link inside goes, not what it names.
    if (all_moved) fs::remove_all(from, ec);
    ++moved;
  }
  return moved;
}

std::uint32_t migrate_stash_fragments(const fs::path& legacy, const fs::path& target) {
  // The same-path check guards the remove_all at the end, as in recover_orphan_shard_dirs. A stash
  // that is already gone ends here too, so repeated runs cost little.
  if (!is_real_dir(legacy) || same_path(legacy, target)) return 0;
  std::error_code ec;
  fs::create_directories(target, ec);
  auto names = list_names(legacy);
  bool all_moved = names.has_value();
  std::uint32_t moved = 0;
  for (const auto& name : names.value_or(std::vector<std::string>{})) {
    const fs::path shard = legacy / name;
    if (!is_shard_dir_name(name) || !is_real_dir(shard)) continue;
    fs::create_directories(target / name, ec);
    auto entries = list_names(shard);
    if (!entries) {
      all_moved = false;
      continue;
    }
    for (const auto& entry : *entries) {
      if (exists_no_follow(target / name / entry)) continue;
      if (rename_no_replace(shard / entry, target / name / entry)) {
        ++moved;
      } else {
        all_moved = false;
      }
    }
    // A shard still holding namesakes of files at the target stays for now and goes with the whole
    // stash below, if nothing failed.
    fs::remove(shard, ec);  // only when empty
  }
  if (all_moved) fs::remove_all(legacy, ec);
  return moved;
}

void migrate_group_folder_names(const fs::path& media_root, store::Store& store) {
  auto names = list_names(media_root);
  if (!names) return;
  for (const auto& old_name : *names) {
    // For "1a2b3c4d_Fotos" the underscore is at index 8 and the label "Fotos" starts at 9; more
    // than 9 characters means the label is not empty.
    if (old_name.size() <= 9 || old_name[8] != '_') continue;
    bool hex = true;
    for (int i = 0; i < 8; ++i) hex = hex && is_hex_char(old_name[i]);
    if (!hex || !is_real_dir(media_root / old_name)) continue;
    auto groups = store.groups().list_groups();
    if (!groups) continue;
    const std::string_view prefix = std::string_view(old_name).substr(0, 8);
    const std::string_view old_label = std::string_view(old_name).substr(9);
    std::vector<const wire::Group*> matches;
    for (const auto& g : *groups) {
      if (g.id.size() >= 8 && std::string_view(g.id).substr(0, 8) == prefix) matches.push_back(&g);
    }
    // A single match takes the folder whatever its label says, since the group may have been
    // renamed since. The pointers lead into `groups`, which lives until the end of this pass.
    const wire::Group* group = matches.size() == 1 ? matches.front() : nullptr;
    if (matches.size() > 1) {
      // Eight hex digits can be shared; only the name the folder carries tells
      // which group it belongs to.
      std::vector<const wire::Group*> named;
      for (const auto* g : matches) {
        auto current = group_folder_name(g->id, g->name);
        // The label is also compared with the name as group_folder_name writes it, after cutting
        // off the id and one separator: an 80-character result with a 64-character id leaves the
        // first 15.
        const bool same_label =
            g->name == old_label || (current && current->substr(0, current->size() - g->id.size() - 1) == old_label);
        if (same_label) named.push_back(g);
      }
      if (named.size() == 1) group = named.front();
    }
    if (!group) continue;
    auto new_name = group_folder_name(group->id, group->name);
    if (!new_name || *new_name == old_name) continue;
    if (exists_no_follow(media_root / *new_name)) continue;
    // The index is rewritten only after the rename succeeded, so a folder that stays keeps its
    // paths.
    if (!rename_no_replace(media_root / old_name, media_root / *new_name)) continue;
    log::info(kLogTarget, "[MIGRATE] Renamed folder: {} -> {}", old_name, *new_name);
    (void)store.media().rewrite_media_path_prefix(old_name, *new_name);
  }
}

DirUsage media_dir_usage(const fs::path& dir) {
  DirUsage usage;
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // A link has its own type here, neither directory nor regular, so it passes both tests below
      // uncounted and a loop cannot keep the stack growing.
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (status.type() == fs::file_type::directory) {
        stack.push_back(it->path());
        continue;
      }
      if (status.type() != fs::file_type::regular) continue;
      // The comparison is case-sensitive: "file.mime" is left out, "file.MIME" is counted.
      if (it->path().extension() == ".mime") continue;
      std::error_code size_ec;
      const auto size = it->file_size(size_ec);
      if (size_ec) continue;
      ++usage.files;
      usage.bytes += size;
    }
  }
  return usage;
}

}  // namespace quorbelle::media
