/*
 * Trims the stored fragments in two steps, first those outside the node's shards, then the least
 * recently served past the capacity, and clears files that have no row. A pass takes one copy of
 * the settings and hands it to both steps. Each step has the store delete rows and then passes
 * those same ids to remove_files. A step that meets a store error logs it and returns, so a failed
 * shard step does not keep the size step from running. Store and disk work of the loop goes
 * through spawn_blocking, off the coroutine's thread.
 */
#include "core/lethe/eviction.h"

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/lethe/shard.h"
#include "core/lethe/storage.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"

namespace quorbelle::lethe {
namespace {

using runtime::Task;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::string prefix_list(const std::vector<std::string>& prefixes) {
  std::string out = "[";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i) out += ", ";
    out += '"' + prefixes[i] + '"';
  }
  return out + "]";
}

// From this many files of one sub-folder on, the folder is read instead of each
// name being looked up (see remove_files).
constexpr std::size_t kListFolderFrom = 64;

// Removes the fragment files of `cids` and their sidecars under every root. Where
// many of one sub-folder's files go, the folder is read and its entries removed in
// the order the file system lists them: ext4 then walks each directory block once
// instead of searching its index for every name, which is most of the cost of a
// large pass. Missing or stuck files are not reported; a ".part" file is left to
// its ingest (the orphan sweep frees it later).
void remove_files(const EvictionContext& ctx, const std::vector<std::string>& cids, EvictionPoint first_removed) {
  // Grouped by the first two characters of the normalized id, which name the sub-folder: an id
  // starting b01 lives in folder b0. Ids that do not normalize have no file name and are left out.
  std::map<std::string, std::unordered_set<std::string>> by_folder;
  for (const auto& cid : cids) {
    if (auto id = normalize_cid(cid)) by_folder[id->substr(0, 2)].insert(std::move(*id));
  }
  bool first = true;
  // Reports the test point once per call, however many files, folders and roots follow.
  auto removed_one = [&] {
    if (first && ctx.at_point) ctx.at_point(first_removed);
    first = false;
  };
  for (const auto& root : media::all_lethe_roots(ctx.data_dir)) {
    for (const auto& [folder, ids] : by_folder) {
      const std::filesystem::path dir = root / folder;
      if (ids.size() < kListFolderFrom) {
        for (const auto& id : ids) {
          remove_lethe_fragment(root, id);
          removed_one();
        }
        continue;
      }
      DIR* listing = ::opendir(dir.c_str());
      // A root without this sub-folder has nothing to remove, so it is passed over.
      if (!listing) continue;
      const int fd = ::dirfd(listing);
      while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        std::string_view stem = name;
        // Fragment and sidecar share one lookup by bare id. Other suffixes stay on the name, so a
        // ".part" file does not match the set.
        if (stem.ends_with(".mime")) stem.remove_suffix(5);
        if (!ids.contains(std::string(stem))) continue;
        // Removal is relative to the open folder, which saves resolving the whole path per file.
        // The size comparison is true when no ".mime" was cut off, so a sidecar does not count as
        // the first fragment removed.
        if (::unlinkat(fd, entry->d_name, 0) == 0 && stem.size() == name.size()) removed_one();
      }
      ::closedir(listing);
    }
  }
}

// Keeps a row when at least one active prefix matches its id. The caller must not come here with
// an empty prefix list: no row would match and the whole holding would be dropped.
Task<void> shard_step(const EvictionContext& ctx, const LetheConfig& cfg) {
  auto rows = co_await runtime::spawn_blocking([&] { return ctx.store->lethe().lethe_list_all(); });
  if (!rows) {
    log::warn(kEvictionLogTarget, "[LETHE-EVICT] list_all failed: {}", rows.error().message());
    co_return;
  }
  std::vector<std::string> drop;
  for (const auto& row : *rows) {
    bool keep = false;
    for (const auto& p : cfg.shard_prefixes) {
      if (shard_prefix_matches(row.cid, p, cfg.shard_bits)) {
        keep = true;
        break;
      }
    }
    if (!keep) drop.push_back(row.cid);
  }
  if (drop.empty()) co_return;
  // Rows first: the node never claims a fragment whose file is already gone.
  auto deleted = co_await runtime::spawn_blocking([&] { return ctx.store->lethe().delete_lethe_fragment(drop); });
  if (!deleted) {
    // The files stay too when the deletion fails, so no row loses its file.
    log::warn(kEvictionLogTarget, "[LETHE-EVICT] delete_lethe_fragment failed: {}", deleted.error().message());
    co_return;
  }
  if (ctx.at_point) ctx.at_point(EvictionPoint::kShardRowsDeleted);
  co_await runtime::spawn_blocking([&] { remove_files(ctx, drop, EvictionPoint::kShardFileRemoved); });
  log::info(kEvictionLogTarget, "[LETHE-EVICT] dropped {} out-of-shard fragments (active prefixes {}/{})", drop.size(),
            prefix_list(cfg.shard_prefixes), cfg.shard_bits);
}

// Works from the sizes recorded in the rows, not from the disk. The store picks the victims,
// deletes their rows and returns their ids; the files follow.
Task<void> size_step(const EvictionContext& ctx, const LetheConfig& cfg) {
  const std::uint64_t cap = std::uint64_t{cfg.capacity_gb} * kGiB;
  // The gap between trigger and target keeps a full node from evicting a little on each pass. For
  // 10 GB the cap is 10,737,418,240 bytes and the margin 536,870,912, so eviction starts above
  // 11,274,289,152 and goes down to the cap.
  const std::uint64_t margin = cap / 20;
  auto stats = co_await runtime::spawn_blocking([&] { return ctx.store->lethe().lethe_fragment_stats(); });
  if (!stats) {
    log::warn(kEvictionLogTarget, "[LETHE-EVICT] stats query failed: {}", stats.error().message());
    co_return;
  }
  if (stats->total_bytes <= cap + margin) co_return;
  auto evicted = co_await runtime::spawn_blocking([&] { return ctx.store->lethe().evict_lethe_lru(cap); });
  if (!evicted) {
    log::warn(kEvictionLogTarget, "[LETHE-EVICT] LRU failed: {}", evicted.error().message());
    co_return;
  }
  if (evicted->empty()) co_return;
  if (ctx.at_point) ctx.at_point(EvictionPoint::kLruRowsDeleted);
  co_await runtime::spawn_blocking([&] { remove_files(ctx, *evicted, EvictionPoint::kLruFileRemoved); });
  log::info(kEvictionLogTarget, "[LETHE-EVICT] LRU removed {} fragments (used {}MB \u2192 cap {}GB)", evicted->size(),
            stats->total_bytes >> 20, cfg.capacity_gb);
}

// A fragment sub-folder: two lower-case hex digits.
bool is_subdir_name(const std::string& name) {
  auto digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && digit(name[0]) && digit(name[1]);
}

}  // namespace

Task<void> run_lethe_eviction_pass(const EvictionContext& ctx) {
  const LetheConfig cfg = co_await ctx.config();
  if (!cfg.enabled) co_return;
  // A width without prefixes must skip the step, since it would otherwise match nothing and delete
  // everything.
  if (cfg.shard_bits != 0 && !cfg.shard_prefixes.empty()) co_await shard_step(ctx, cfg);
  // Capacity 0 means no limit. The size step comes second, so fragments already dropped by shard
  // no longer count towards the total.
  if (cfg.capacity_gb != 0) co_await size_step(ctx, cfg);
}

std::uint64_t sweep_orphan_fragments(store::Store& store, const std::filesystem::path& data_dir,
                                     std::filesystem::file_time_type now, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  auto rows = store.lethe().lethe_list_all();
  // Without the list of rows every file would look like an orphan, so a failed query must end the
  // sweep here.
  if (!rows) {
    log::warn(kEvictionLogTarget, "[LETHE-EVICT] orphan sweep skipped: {}", rows.error().message());
    return 0;
  }
  // The rows are read before the folders, so a fragment stored in between looks rowless; the age
  // test is what spares it. Ids are normalized to compare with file names.
  std::unordered_set<std::string> held;
  for (const auto& row : *rows) {
    if (auto id = normalize_cid(row.cid)) held.insert(std::move(*id));
  }
  // An unreadable time counts as too young, which leaves the file in place. The comparison is
  // strict: a file exactly min_age old stays.
  auto old_enough = [&](const fs::path& p) {
    std::error_code ec;
    const auto when = fs::last_write_time(p, ec);
    return !ec && now - when > min_age;
  };
  std::uint64_t removed = 0;
  for (const auto& root : media::all_lethe_roots(data_dir)) {
    std::error_code ec;
    for (fs::directory_iterator sub(root, ec), end; !ec && sub != end; sub.increment(ec)) {
      if (!is_subdir_name(sub->path().filename().string())) continue;
      std::error_code inner;
      for (fs::directory_iterator it(sub->path(), inner); !inner && it != end; it.increment(inner)) {
        const std::string name = it->path().filename().string();
        std::string_view stem = name;
        const bool part = stem.ends_with(".part");
        const bool mime = stem.ends_with(".mime");
        // Both suffixes are five characters long.
        if (part || mime) stem.remove_suffix(5);
        auto id = normalize_cid(stem);
        // The name must already be in normalized form. This passes over foreign files such as
        // notes.txt, and ids spelled in another way, as well as anything that has a row.
        if (!id || *id != stem || held.contains(*id)) continue;
        std::error_code rm;
        // A sidecar beside an existing fragment is left alone here; it goes together with its
        // fragment below, or stays if that is too young.
        if (mime) {
          // A sidecar whose fragment is gone.
          if (!fs::exists(it->path().parent_path() / *id, rm) && old_enough(it->path())) fs::remove(it->path(), rm);
          continue;
        }
        if (!old_enough(it->path())) continue;
        if (fs::remove(it->path(), rm)) ++removed;
        // Not counted in the result. A ".part" file takes no sidecar with it.
        if (!part) fs::remove(it->path().parent_path() / (*id + ".mime"), rm);
      }
    }
  }
  if (removed > 0) log::info(kEvictionLogTarget, "[LETHE-EVICT] orphan sweep removed {} files", removed);
  return removed;
}

Task<void> lethe_eviction_loop(EvictionContext ctx) {
  bool swept = false;
  for (;;) {
    Status slept = co_await ctx.clock->sleep(kEvictionPeriod);
    if (!slept) co_return;
    // Stays false while the settings are off, so the one sweep of this loop waits for the first
    // turn that finds them on.
    if (!swept) {
      const LetheConfig cfg = co_await ctx.config();
      if (cfg.enabled) {
        swept = true;
        co_await runtime::spawn_blocking([&] {
          (void)sweep_orphan_fragments(*ctx.store, ctx.data_dir, std::filesystem::file_time_type::clock::now(),
                                       kOrphanMinAge);  // the count is logged
        });
      }
    }
    co_await run_lethe_eviction_pass(ctx);
  }
}

}  // namespace quorbelle::lethe
