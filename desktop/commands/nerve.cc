// The nerve role commands, the nerve network overview and the catch-up from the
// nerves that the page asks for.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/base/decimal.h"
#include "core/crypto/peer_id.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/storage_upkeep.h"
#include "core/runtime/clock.h"
#include "core/runtime/wall_clock.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/ui/lethe_records.h"
#include "core/ui/to_json.h"
#include "core/wire/group.h"
#include "core/wire/peer_text.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/catch_up.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;

constexpr std::string_view kTarget = "quorbelle_desktop::commands::nerve";
// Used when the setting is absent or does not parse as an unsigned 64-bit decimal.
constexpr std::uint64_t kDefaultNerveMaxStorageMb = 1024;

// Works from the lasting to the volatile: settings first, then the shared in-memory values, then
// the topic subscriptions. A failed settings write answers its error before the in-memory values
// or any topic have changed.
Task<CommandReply> toggle_nerve(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const bool enabled = args.boolean(0);
  if (auto written = s.store->settings().set_config(store::config_keys::kNerveEnabled, enabled ? "true" : "false");
      !written) {
    co_return error_answer(written.error());
  }
  // The scope is written on every toggle, in both directions, so whatever was stored there before
  // gives way to the default.
  if (auto written = s.store->settings().set_config(store::config_keys::kNerveScope, state::kDefaultNerveScope);
      !written) {
    co_return error_answer(written.error());
  }
  s.nerve_enabled->set(enabled);
  s.nerve_scope->set(std::string(state::kDefaultNerveScope));
  // Both lists are read before any topic changes. A listing that fails counts as an empty one, so
  // the command goes on and still answers null.
  auto directory = s.store->groups().list_directory();
  const std::vector<wire::Group> entries = directory ? std::move(*directory) : std::vector<wire::Group>{};
  auto joined = s.store->groups().list_groups();
  const std::vector<wire::Group> groups = joined ? std::move(*joined) : std::vector<wire::Group>{};
  if (enabled) {
    // Groups already joined are skipped below, so neither a second subscription nor a save from
    // the directory's copy touches them.
    std::unordered_set<std::string> joined_ids;
    for (const auto& g : groups) joined_ids.insert(g.id);
    for (const wire::Group& entry : entries) {
      if (joined_ids.count(entry.id) != 0) continue;
      // The group is saved after its subscription, so from then on it is among the joined groups
      // and the next toggle finds it in `groups`.
      co_await s.network.subscribe_topic(wire::group_topic(entry.id));
      (void)s.store->groups().save_group(entry);
      log::info(kTarget, "Nerve: subscribed to group '{}'", entry.name);
    }
    log::info(kTarget, "Nerve enabled: subscribed to {} directory groups", entries.size());
  } else {
    // The order matters for a group that is in both lists: it is left here and followed again by
    // the next loop. The other way round it would end up without a subscription.
    for (const wire::Group& entry : entries) co_await s.network.unsubscribe_topic(wire::group_topic(entry.id));
    for (const wire::Group& g : groups) co_await s.network.subscribe_topic(wire::group_topic(g.id));
    log::info(kTarget, "Nerve disabled: unsubscribed from directory groups, kept user groups");
  }
  co_return null_answer();
}

// The limit is kept as decimal text. 0 is stored like any other value and is read back as 0, not
// as the default.
Task<CommandReply> set_nerve_max_storage(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::uint64_t mb = args.u64(0);
  if (auto written = s.store->settings().set_config(store::config_keys::kNerveMaxStorageMb, std::to_string(mb));
      !written) {
    co_return error_answer(written.error());
  }
  log::info(kTarget, "Nerve max storage set to {} MB", mb);
  co_return null_answer();
}

Task<CommandReply> get_nerve_max_storage(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  const auto text = setting_or_none(*s.store, store::config_keys::kNerveMaxStorageMb);
  // Parsing is strict: "abc", " 5" and "-5" give no value and so fall back to 1024, while "+5"
  // gives 5.
  const auto value = text ? parse_decimal_u64(*text) : std::nullopt;
  co_return json_answer(std::to_string(value.value_or(kDefaultNerveMaxStorageMb)));
}

Task<CommandReply> get_nerve_stats(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  ui::NerveStats stats;
  stats.enabled = s.nerve_enabled->get();
  stats.scope = s.nerve_scope->get();
  // Takes either listing by value and turns a failed one into 0, so one unreadable list does not
  // spoil the other figures.
  auto count = [](auto listed) -> std::uint64_t { return listed ? listed->size() : 0; };
  // A node enabled with scope "all" counts the whole directory; in every other case only the
  // joined groups count.
  stats.groups_pinned = stats.enabled && stats.scope == "all" ? count(s.store->groups().list_directory())
                                                               : count(s.store->groups().list_groups());
  // Clamped before the cast, since -1 turned into an unsigned 64-bit value would be shown as
  // 18446744073709551615.
  stats.messages_stored = static_cast<std::uint64_t>(std::max<std::int64_t>(s.store->messages().count_messages(), 0));
  const auto custom = setting_or_none(*s.store, store::config_keys::kMediaCustomPath);
  const auto root = media::media_root_dir(s.data_dir, custom);
  // Walking the media directory may take long, so it is handed to `counted_blocking` instead of
  // running inside the coroutine. The closure keeps its own copy of the path.
  auto usage = [root] { return media::media_dir_usage(root); };
  stats.media_count = (co_await counted_blocking(std::move(usage))).files;
  const Bytes own = s.local_peer_id.to_bytes();
  // This figure comes from the store, the file count above from the disk, so the two need not
  // describe the same set of files.
  stats.storage_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(s.store->media().foreign_media_bytes(own), 0));
  co_return json_answer(ui::to_json(stats));
}

// The nerves this node can see: the known list, the configured file, the
// identified nerve peers; only the live ones are answered, with totals over the
// fresh snapshots.
Task<CommandReply> get_nerve_network(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  std::vector<ui::NerveInfo> entries;
  if (s.nerves) {
    // The guard lives only in this block. The list is unlocked before the next `co_await`, so
    // nobody waits for it while the network answers. Without a guard the listed nerves are left
    // out and the other sources still count.
    auto guard = co_await s.nerves->lock();
    if (guard) {
      for (const state::NerveEntry& e : **guard) {
        ui::NerveInfo info;
        info.peer_id = e.peer_id;
        info.peer_id_short = e.peer_id.empty() ? "" : wire::short_peer_id(e.peer_id);
        info.api_url = e.http_url;
        entries.push_back(std::move(info));
      }
    }
  }
  const std::vector<crypto::PeerId> connected_list = co_await s.network.get_connected_peers();
  // One picture of the connections serves all the checks below, so two entries with the same peer
  // id cannot disagree about being connected.
  const std::unordered_set<crypto::PeerId> connected(connected_list.begin(), connected_list.end());

  // Configured nerves, by address only.
  std::unordered_set<std::string> known_urls;
  // Filled once and not extended in the loop below: a file line that repeats a listed address is
  // skipped, but the same unlisted line twice gives two entries.
  for (const auto& e : entries) known_urls.insert(e.api_url);
  auto read = [file = s.data_dir / discovery::kNerveNodesFile] { return discovery::read_list_file(file); };
  const std::vector<std::string> lines = co_await counted_blocking(std::move(read));
  for (const std::string& line : lines) {
    std::string_view url = line;
    while (url.ends_with('/')) url.remove_suffix(1);
    if (url.empty() || known_urls.count(std::string(url)) != 0) continue;
    ui::NerveInfo info;
    info.api_url = std::string(url);
    entries.push_back(std::move(info));
  }
  // Identified nerve peers that are connected.
  std::unordered_set<std::string> known_peers;
  for (const auto& e : entries) known_peers.insert(e.peer_id);
  const state::StringSet nerve_peers = s.network.nerve_peer_ids ? s.network.nerve_peer_ids->get() : state::StringSet{};
  for (const std::string& text : nerve_peers) {
    if (known_peers.count(text) != 0) continue;
    auto peer = crypto::PeerId::from_text(text);
    // A text that is no peer id is dropped along with the peers that are not connected, so setting
    // `connected` below needs no further check.
    if (!peer || connected.count(*peer) == 0) continue;
    ui::NerveInfo info;
    info.peer_id = text;
    info.peer_id_short = wire::short_peer_id(text);
    info.connected = true;
    entries.push_back(std::move(info));
  }
  for (auto& e : entries) {
    // An entry known by address alone cannot be matched with a connection, so its flag stays as it
    // was.
    if (e.peer_id.empty()) continue;
    if (auto peer = crypto::PeerId::from_text(e.peer_id); peer) e.connected = connected.count(*peer) != 0;
  }
  ui::NerveNetwork answer;
  // Taken before the filter and the merging of duplicates, so it counts candidates. `total_nerves`
  // counts what remains: the test has 5 against 2.
  answer.discovered_nerves = entries.size();
  // One reading of the clock serves both the entries and the merge below, so a snapshot at the age
  // limit cannot be live for one and stale for the other.
  const runtime::TimePoint now = runtime::system_clock().now();
  state::MergedNerveStats merged;
  if (s.nerve_stats) {
    s.nerve_stats->with([&](const state::NerveSnapshots& table) {
      for (auto& e : entries) {
        if (e.peer_id.empty()) continue;
        auto found = table.entries().find(e.peer_id);
        if (found == table.entries().end() || !state::snapshot_is_live(found->second, now)) continue;
        const state::NerveSnapshot& snap = found->second;
        // Whole mebibytes, rounded down: 3 GiB give 3072, and 1.5 MiB would give 1.
        e.storage_used_mb = snap.storage_bytes / (1024 * 1024);
        e.messages_count = snap.total_messages;
        e.groups_count = snap.group_ids.size();
        e.media_count = snap.media_count;
        // A live snapshot is enough to count as connected, even when the peer is not in the list
        // of connections.
        e.connected = true;
      }
      merged = state::merge_nerve_snapshots(table, now);
    });
  }
  std::erase_if(entries, [](const ui::NerveInfo& e) { return !e.connected; });
  // One entry per peer id, in the place of its first, with the larger figures.
  std::map<std::string, std::size_t> place;
  for (auto& e : entries) {
    if (e.peer_id.empty()) {
      answer.nerves.push_back(std::move(e));
      continue;
    }
    // The index stored is the current size, which is where the `push_back` below puts the entry.
    // For a known id the old index comes back and nothing is added.
    auto [it, fresh] = place.emplace(e.peer_id, answer.nerves.size());
    if (fresh) {
      answer.nerves.push_back(std::move(e));
      continue;
    }
    ui::NerveInfo& kept = answer.nerves[it->second];
    // One larger figure is enough, and the entry is replaced whole: 3 groups and 1 media file
    // would replace 2 groups and 7 files. The position in the answer stays.
    if (e.groups_count > kept.groups_count || e.media_count > kept.media_count) kept = std::move(e);
  }
  answer.total_nerves = answer.nerves.size();
  // These come from the merge, not from adding up the entries. In the test one nerve shows 3072 MB
  // and 10 messages, while the totals are 1024 MB and 3.
  answer.total_storage_mb = merged.total_storage_mb;
  answer.total_messages = merged.total_messages;
  answer.total_groups = merged.total_groups;
  answer.total_media = merged.total_media;
  answer.total_clients = merged.total_clients;
  co_return json_answer(ui::to_json(answer));
}

Task<CommandReply> sync_from_nerve(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  auto read = [file = s.data_dir / discovery::kNerveNodesFile] { return discovery::read_list_file(file); };
  const std::vector<std::string> lines = co_await counted_blocking(std::move(read));
  // Only the configured file counts here; nerves known in other ways are not asked.
  if (lines.empty()) co_return CommandReply::error("Sin nerve nodes configurados");
  auto groups = s.store->groups().list_groups();
  if (!groups) co_return error_answer(groups.error());
  std::vector<std::string> ids;
  for (const auto& g : *groups) ids.push_back(g.id);
  // Everything is captured by reference. That holds because the coroutine's locals stay alive
  // until the `co_await` below has the report.
  auto run = [&] {
    return nerve::catch_up_from_nerves(*s.store, s.data_dir, lines, ids, nerve::CatchUpUse::kCommand,
                                       runtime::unix_seconds(), s.local_peer_id.to_bytes());
  };
  const nerve::CatchUpReport report = co_await counted_blocking(std::move(run));
  // The errors travel inside a successful reply, so a nerve that fails does not hide what the
  // others delivered.
  ui::SyncReport answer{report.synced, report.errors};
  co_return json_answer(ui::to_json(answer));
}

}  // namespace

// The command bodies above are private to their namespace, so this is the way to reach them. Each
// string is the name a caller has to send.
void register_nerve_commands(Dispatcher& d) {
  d.set_body("toggle_nerve", toggle_nerve);
  d.set_body("set_nerve_max_storage", set_nerve_max_storage);
  d.set_body("get_nerve_max_storage", get_nerve_max_storage);
  d.set_body("get_nerve_stats", get_nerve_stats);
  d.set_body("get_nerve_network", get_nerve_network);
  d.set_body("sync_from_nerve", sync_from_nerve);
}

}  // namespace quorbelle::desktop::commands
