#include "desktop/commands/media_stats.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/log/log.h"
#include "core/media/media_jobs.h"
#include "core/media/media_paths.h"
#include "core/store/store.h"
#include "core/ui/media_records.h"
#include "core/ui/storage_records.h"
#include "core/ui/to_json.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_posting.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

Task<CommandReply> get_media_group_counts(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  auto rows = s.store->media().count_media_per_group();
  if (!rows) co_return error_answer(rows.error());
  std::vector<ui::GroupMediaCount> out;
  out.reserve(rows->size());
  for (const store::GroupMediaCount& row : *rows) {
    std::string name;
    if (auto g = s.store->groups().get_group(row.group_id); g && *g) name = (*g)->name;
    out.push_back(ui::GroupMediaCount{row.group_id, std::move(name), row.count});
  }
  co_return json_answer(ui::to_json(out));
}

// The size of the first existing copy of `cid` among the places a stored file
// may lie: the indexed path under the media root (only a safe relative one),
// the media root, its "_fragments", "_shared" and the flat store. Nothing for a text that is no
// CID, or when no copy's metadata can be read.
std::optional<std::uint64_t> stored_file_size(const fs::path& data_dir, const fs::path& root, const std::string& cid,
                                              const std::optional<std::string>& rel) {
  if (!media::is_cid(cid)) return std::nullopt;
  std::vector<fs::path> places;
  if (rel && media::is_safe_relative_path(*rel)) places.push_back(root / *rel);
  places.push_back(root / cid);
  // Where a move of the media folder puts the stream segments of a video.
  places.push_back(root / media::kFragmentsDirName / cid);
  places.push_back(media::flat_media_dir(data_dir) / media::kSharedDirName / cid);
  places.push_back(media::flat_media_dir(data_dir) / cid);
  for (const fs::path& p : places) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (!ec) return static_cast<std::uint64_t>(size);
  }
  return std::nullopt;
}

// Every file of every joined group is looked at on disk: blocking work. The
// totals are the device's: each file once, however many groups hold it, and
// the library's files that no group holds too, so that they match what the
// media folder holds.
Result<ui::MediaStorageBreakdown> measure_storage(const std::shared_ptr<store::Store>& store, const fs::path& data_dir,
                                                  fs::path& root) {
  auto groups = store->groups().list_groups();
  if (!groups) return groups.error();
  root = media::media_root_dir(data_dir, setting_or_none(*store, media::kCustomMediaPathKey));
  ui::MediaStorageBreakdown out;
  std::map<std::string, std::uint64_t> held;  // every file found, by CID
  auto size_of = [&](const std::string& cid) -> std::optional<std::uint64_t> {
    if (auto known = held.find(cid); known != held.end()) return known->second;
    std::optional<std::string> rel;
    if (auto got = store->media().get_media_path(cid); got) rel = *got;
    auto size = stored_file_size(data_dir, root, cid, rel);
    if (size) held.emplace(cid, *size);
    return size;
  };
  for (const wire::Group& g : *groups) {
    auto cids = store->media().list_group_media_cids(g.id);
    if (!cids) continue;
    // The HLS segments of the group's media take room too (a video watched as
    // a stream is nothing but its segments here); each file counts once per
    // group. The thumbnails, which stay when a group's media is deleted, count
    // in the device's totals only.
    if (auto every = store->media().list_group_companion_cids(g.id, true)) {
      for (const std::string& cid : *every) (void)size_of(cid);
    }
    if (auto companions = store->media().list_group_companion_cids(g.id, false)) {
      const std::set<std::string> listed(cids->begin(), cids->end());
      for (std::string& cid : *companions) {
        if (listed.count(cid) == 0) cids->push_back(std::move(cid));
      }
    }
    ui::GroupStorageUsage usage{g.id, g.name, 0, 0};
    for (const std::string& cid : *cids) {
      if (auto size = size_of(cid)) {
        usage.bytes += *size;
        ++usage.file_count;
      }
    }
    if (usage.file_count == 0) continue;
    out.groups.push_back(std::move(usage));
  }
  if (auto all = store->media().list_all_media_cids()) {
    for (const std::string& cid : *all) (void)size_of(cid);
  }
  for (const auto& [cid, size] : held) {
    out.total_bytes += size;
    ++out.total_files;
  }
  std::stable_sort(out.groups.begin(), out.groups.end(),
                   [](const ui::GroupStorageUsage& a, const ui::GroupStorageUsage& b) { return a.bytes > b.bytes; });
  out.total_groups = out.groups.size();
  return out;
}

Task<CommandReply> get_media_storage_breakdown(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  fs::path root;
  auto measured = co_await runtime::spawn_blocking([&] { return measure_storage(s.store, s.data_dir, root); });
  if (!measured) co_return error_answer(measured.error());
  log::info(kMediaTarget, "[STORAGE-BREAKDOWN] total_files={} total_bytes={} total_groups={} media_root={}",
            measured->total_files, measured->total_bytes, measured->total_groups, root.string());
  co_return json_answer(ui::to_json(*measured));
}

Task<CommandReply> get_health_data(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  const std::string self = s.local_peer_id.to_base58();
  const state::StringSet nerves = s.network.nerve_peer_ids->get();
  std::map<std::string, ui::MediaReplication> out;
  s.health_entries->with([&](const std::unordered_map<std::string, state::HealthEntry>& table) {
    for (const auto& [cid, entry] : table) {
      const ReplicationGrade grade = grade_replicas(entry.replicas);
      ui::MediaReplication r;
      r.replicas = entry.replicas;
      r.status = grade.status;
      r.status_color = grade.color;
      for (const std::string& holder : entry.holders) {
        if (holder == self) r.includes_self = true;
        if (nerves.contains(holder)) ++r.nerve_count;
      }
      out.emplace(cid, std::move(r));
    }
  });
  co_return json_answer(ui::to_json(out));
}

}  // namespace

ReplicationGrade grade_replicas(std::uint64_t replicas) {
  if (replicas == 0) return {"critical", "#ef4444"};
  if (replicas <= 2) return {"risk", "#f97316"};
  if (replicas <= 4) return {"ok", "#eab308"};
  return {"healthy", "#22c55e"};
}

void register_media_stats_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("get_media_group_counts", get_media_group_counts);
  dispatcher.set_body("get_media_storage_breakdown", get_media_storage_breakdown);
  dispatcher.set_body("get_health_data", get_health_data);
}

}  // namespace quorbelle::desktop::commands
