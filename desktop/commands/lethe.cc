// The Vezuz commands of the settings page and the backup tray (see lethe.h).
#include "desktop/commands/lethe.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/lethe/bootstrap.h"
#include "core/lethe/registry.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "core/wire/group.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/lethe_folder.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;
namespace keys = store::config_keys;

// Prefix lists in log lines: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items) { return fmt::format("{}", items); }

Task<std::vector<wire::LethePeer>> copy_registry(state::AsyncLocked<state::LetheRegistry>& registry) {
  auto guard = co_await registry.lock();
  if (!guard) co_return std::vector<wire::LethePeer>{};
  co_return registry_entries(**guard);
}

Task<ui::LetheConfig> copy_config(state::AsyncLocked<ui::LetheConfig>& config) {
  auto guard = co_await config.lock();
  if (!guard) co_return ui::LetheConfig{};
  co_return **guard;
}

// --- toggle_lethe

Task<CommandReply> toggle_lethe(const DispatchContext& ctx, Args args) {
  state::AppState& app = app_state(ctx);
  const bool enabled = args.boolean(0);
  store::Store& store = *app.store;
  if (auto st = store.settings().set_config(keys::kLetheEnabled, enabled ? "true" : "false"); !st) {
    co_return error_answer(st.error());
  }

  std::optional<lethe::ShardAssignment> assignment;
  if (enabled) {
    const std::uint32_t capacity = (co_await copy_config(*app.lethe_config)).capacity_gb;
    auto chosen = co_await apply_auto_shard(app, capacity);
    if (!chosen) co_return error_answer(chosen.error());
    assignment = std::move(*chosen);
  }

  // The switch itself first, so a failed time stamp still leaves the live record
  // telling the truth about the role; the stamp is written with no lock held.
  const std::uint64_t now = unix_now_secs();
  {
    auto guard = co_await app.lethe_config->lock();
    if (!guard) co_return CommandReply::error("cancelled");
    (**guard).enabled = enabled;
    (**guard).updated_at = now;
    state::refresh_lethe_settings(app.lethe_settings.get(), **guard);
  }
  if (auto st = store.settings().set_config(keys::kLetheUpdatedAt, std::to_string(now)); !st) {
    co_return error_answer(st.error());
  }
  {
    auto guard = co_await app.lethe_config->lock();
    if (!guard) co_return CommandReply::error("cancelled");
    ui::LetheConfig& cfg = **guard;
    if (assignment) {
      cfg.shard_bits = assignment->shard_bits;
      cfg.shard_prefixes = assignment->prefixes;
      state::refresh_lethe_settings(app.lethe_settings.get(), cfg);
    }
    log::info(kLetheTarget, "[LETHE] toggle enabled={} capacity={}GB bits={} prefixes={}", enabled, cfg.capacity_gb,
              cfg.shard_bits, quoted_list(cfg.shard_prefixes));
  }

  auto directory = store.groups().list_directory();
  auto joined = store.groups().list_groups();
  std::unordered_set<std::string> joined_ids;
  if (joined) {
    for (const auto& g : *joined) joined_ids.insert(g.id);
  }
  std::vector<wire::Group> outside;
  if (directory) {
    for (auto& g : *directory) {
      if (!joined_ids.contains(g.id)) outside.push_back(std::move(g));
    }
  }

  if (enabled) {
    std::size_t count = 0;
    for (const auto& g : outside) {
      co_await app.network.subscribe_topic(wire::group_topic(g.id));
      (void)store.groups().save_group(g);  // best effort: the subscription stands
      ++count;
    }
    log::info(kLetheTarget, "[LETHE] subscribed silently to {} directory groups", count);
  } else {
    const bool nerve_on = app.nerve_enabled->get();
    const std::string scope = app.nerve_scope->get();
    if (!(nerve_on && scope == "all")) {
      for (const auto& g : outside) co_await app.network.unsubscribe_topic(wire::group_topic(g.id));
      log::info(kLetheTarget, "[LETHE] unsubscribed from directory groups");
    }
  }

  if (enabled) {
    // Two holds, as a sender placed in between starts only the pass.
    std::optional<runtime::Sender<lethe::IngestItem>> sender;
    {
      auto guard = co_await app.lethe_ingest_slot->lock();
      if (guard && **guard) sender = **guard;
    }
    if (sender) start_lethe_bootstrap_scan(app, ctx.executor, *sender);
    sender.reset();
    {
      auto guard = co_await app.lethe_ingest_slot->lock();
      if (guard && **guard) sender = **guard;
    }
    if (sender) start_lethe_sync_pass(app, ctx.executor, *sender);
  }
  co_return null_answer();
}

// --- capacity and configuration

Task<CommandReply> set_lethe_capacity_gb(const DispatchContext& ctx, Args args) {
  state::AppState& app = app_state(ctx);
  const std::uint64_t requested = args.u64(0);
  const auto capacity = static_cast<std::uint32_t>(requested);
  if (auto refused = capacity_range_error(capacity)) co_return CommandReply::error(*refused);
  if (auto st = app.store->settings().set_config(keys::kLetheCapacityGb, std::to_string(capacity)); !st) {
    co_return error_answer(st.error());
  }
  auto chosen = co_await apply_auto_shard(app, capacity);
  if (!chosen) co_return error_answer(chosen.error());
  std::uint64_t network_gb = 0;
  {
    auto guard = co_await app.lethe_registry->lock();
    if (guard) {
      const auto entries = registry_entries(**guard);
      network_gb = lethe::sum_peer_capacity_gb(entries, app.local_peer_id);
    }
  }
  {
    auto guard = co_await app.lethe_config->lock();
    if (!guard) co_return CommandReply::error("cancelled");
    (**guard).capacity_gb = capacity;
    (**guard).shard_bits = chosen->shard_bits;
    (**guard).shard_prefixes = chosen->prefixes;
    state::refresh_lethe_settings(app.lethe_settings.get(), **guard);
  }
  // The widths an assignment can have (0 to 12 bits) all fit the shift.
  const std::uint64_t shards = std::uint64_t{1} << std::min<unsigned>(chosen->shard_bits, 63);
  log::info(kLetheTarget, "[LETHE] capacity={}GB \u2192 shard_bits={} (1/{}) network~{}GB prefixes={}", capacity,
            chosen->shard_bits, shards, network_gb, quoted_list(chosen->prefixes));
  co_return null_answer();
}

Task<CommandReply> get_lethe_config_cmd(const DispatchContext& ctx, Args) {
  const ui::LetheConfig cfg = co_await copy_config(*app_state(ctx).lethe_config);
  co_return json_answer(ui::to_json(cfg));
}

// --- inspection

Task<CommandReply> get_lethe_stats(const DispatchContext& ctx, Args) {
  state::AppState& app = app_state(ctx);
  const ui::LetheConfig cfg = co_await copy_config(*app.lethe_config);
  auto stats = app.store->lethe().lethe_fragment_stats();
  if (!stats) co_return error_answer(stats.error());
  const std::uint64_t hits = app.lethe_hits->today();
  co_return json_answer(ui::to_json(ui::LetheStatus::make(cfg.enabled, cfg.capacity_gb, stats->total_bytes,
                                                          stats->count, hits, cfg.shard_prefixes, cfg.shard_bits)));
}

Task<CommandReply> get_lethe_peers(const DispatchContext& ctx, Args) {
  std::vector<ui::LethePeerView> views;
  {
    auto guard = co_await app_state(ctx).lethe_registry->lock();
    if (guard) views = recent_lethe_peers(**guard, unix_now_secs());
  }
  co_return json_answer(ui::to_json(views));
}

Task<CommandReply> get_attestations_for(const DispatchContext& ctx, Args args) {
  const std::string& cid = args.string(0);
  ui::AttestationSummary summary = app_state(ctx).attestations->with([&](const auto& index) {
    auto found = index.find(cid);
    return summarize_attestations(found == index.end() ? nullptr : &found->second);
  });
  co_return json_answer(ui::to_json(summary));
}

// --- availability and backup queue

Task<CommandReply> check_lethe_availability(const DispatchContext& ctx, Args args) {
  auto counts = co_await lethe_availability(app_state(ctx), args.strings(0), unix_now_secs());
  co_return json_answer(ui::to_json(counts));
}

Task<CommandReply> get_backup_queue(const DispatchContext& ctx, Args) {
  const state::AppState& app = app_state(ctx);
  auto items = backup_queue(app, app.network.clock().now());
  if (!items) co_return error_answer(items.error());
  co_return json_answer(ui::to_json(*items));
}

}  // namespace

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

lethe::LetheConfigSource lethe_config_source(std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> config) {
  return [config = std::move(config)]() -> Task<ui::LetheConfig> {
    ui::LetheConfig copy = co_await copy_config(*config);
    co_return copy;
  };
}

std::vector<wire::LethePeer> registry_entries(const state::LetheRegistry& registry) {
  std::vector<wire::LethePeer> out;
  out.reserve(registry.size());
  for (const auto& entry : registry) out.push_back(entry.second);
  return out;
}

lethe::ShardQuerier network_shard_querier(state::NetworkHandle network) {
  return [network = std::move(network)](crypto::PeerId peer, std::string prefix,
                                        std::uint8_t bits) -> Task<Result<std::vector<std::string>>> {
    const state::NetworkHandle& handle = network;
    lethe::ShardPageQuery page = [&handle](const crypto::PeerId& p, std::string pre, std::uint8_t b,
                                           std::uint64_t cursor, std::uint32_t limit) -> Task<Result<lethe::ShardPage>> {
      auto got = co_await handle.lethe_list_by_shard(p, std::move(pre), b, cursor, limit);
      if (!got) co_return got.error();
      co_return lethe::ShardPage{std::move(got->cids), got->more, got->next_since};
    };
    auto listed = co_await lethe::list_shard_from_peer(handle.clock(), page, std::move(peer), std::move(prefix), bits);
    co_return listed;
  };
}

lethe::SourceListProvider sync_source_collector(const state::AppState& state) {
  return [nerves = state.nerves, registry = state.lethe_registry,
          own = state.local_peer_id]() -> Task<std::vector<lethe::SyncSource>> {
    std::vector<std::optional<crypto::PeerId>> nerve_ids;
    {
      auto guard = co_await nerves->lock();
      if (guard) {
        for (const auto& nerve : **guard) {
          auto id = crypto::PeerId::from_text(nerve.peer_id);
          nerve_ids.push_back(id ? std::optional<crypto::PeerId>(std::move(*id)) : std::nullopt);
        }
      }
    }
    std::vector<wire::LethePeer> entries = co_await copy_registry(*registry);
    co_return lethe::build_sync_sources(nerve_ids, entries, own);
  };
}

void start_lethe_bootstrap_scan(const state::AppState& state, const runtime::Executor& executor,
                                runtime::Sender<lethe::IngestItem> scan) {
  lethe::BootstrapContext bctx{state.store, lethe_config_source(state.lethe_config), std::move(scan),
                               &state.network.clock()};
  runtime::spawn(executor, [](lethe::BootstrapContext c) -> Task<void> {
    Status slept = co_await c.clock->sleep(kToggleScanDelay);
    if (!slept) co_return;
    (void)co_await lethe::run_lethe_bootstrap_round(c);
  }(std::move(bctx)));
}

void start_lethe_sync_pass(const state::AppState& state, const runtime::Executor& executor,
                           runtime::Sender<lethe::IngestItem> scan) {
  lethe::SyncContext sctx;
  sctx.store = state.store;
  sctx.config = lethe_config_source(state.lethe_config);
  sctx.querier = network_shard_querier(state.network);
  sctx.sources = sync_source_collector(state);
  sctx.scan = std::move(scan);
  sctx.clock = &state.network.clock();
  sctx.executor = executor;
  runtime::spawn(executor, [](lethe::SyncContext c) -> Task<void> {
    Status slept = co_await c.clock->sleep(kToggleSyncDelay);
    if (!slept) co_return;
    (void)co_await lethe::run_lethe_sync_pass(c);
  }(std::move(sctx)));
}

std::optional<std::string> capacity_range_error(std::uint32_t capacity_gb) {
  if (capacity_gb == 0 || (capacity_gb >= kMinCapacityGb && capacity_gb <= kMaxCapacityGb)) return std::nullopt;
  return fmt::format("capacity_gb must be 0 (ilimitado) o en [{}, {}]", kMinCapacityGb, kMaxCapacityGb);
}

Task<Result<lethe::ShardAssignment>> apply_auto_shard(state::AppState& state, std::uint32_t capacity_gb) {
  const std::vector<wire::LethePeer> entries = co_await copy_registry(*state.lethe_registry);
  const std::vector<std::string> current = (co_await copy_config(*state.lethe_config)).shard_prefixes;
  co_return lethe::recompute_shard_assignment(*state.store, state.local_peer_id, capacity_gb, current, entries);
}

ui::LethePeerView lethe_peer_view(const wire::LethePeer& entry) {
  ui::LethePeerView view;
  view.peer_id = entry.peer_id.to_base58();
  view.shard_prefixes = entry.shard_prefixes;
  view.shard_bits = entry.shard_bits;
  view.capacity_gb = entry.capacity_gb;
  view.used_gb = entry.used_gb;
  view.last_seen = entry.last_seen;
  view.reachability = std::string(wire::reachability_name(entry.reachability));
  view.multiaddrs = entry.multiaddrs;
  return view;
}

std::vector<ui::LethePeerView> recent_lethe_peers(const state::LetheRegistry& registry, std::uint64_t now_secs) {
  std::vector<ui::LethePeerView> out;
  for (const auto& item : registry) {
    if (lethe::lethe_peer_live(item.second, now_secs)) out.push_back(lethe_peer_view(item.second));
  }
  return out;
}

ui::AttestationSummary summarize_attestations(const std::unordered_map<std::string, wire::Attestation>* by_attester) {
  ui::AttestationSummary summary;
  if (by_attester == nullptr) return summary;
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  entries.reserve(by_attester->size());
  for (const auto& [attester, attestation] : *by_attester) entries.emplace_back(attester, attestation.timestamp);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  summary.count = static_cast<std::uint32_t>(entries.size());
  if (!entries.empty()) summary.latest_ts_ns = entries.front().second;
  for (auto& entry : entries) summary.attesters.push_back(std::move(entry.first));
  return summary;
}

Task<std::map<std::string, std::uint32_t>> lethe_availability(const state::AppState& state,
                                                             std::vector<std::string> cids, std::uint64_t now_secs) {
  std::map<std::string, std::uint32_t> counts;
  for (auto& cid : cids) counts.emplace(std::move(cid), 0);
  if (counts.empty()) co_return counts;

  state.network.replica_census->with([&](const auto& census) {
    for (auto& [cid, count] : counts) {
      auto found = census.find(cid);
      if (found != census.end()) count += static_cast<std::uint32_t>(found->second.size());
    }
  });
  std::vector<std::string> uncovered;
  for (const auto& [cid, count] : counts) {
    if (count == 0) uncovered.push_back(cid);
  }
  if (uncovered.empty()) co_return counts;
  const std::vector<wire::LethePeer> entries = co_await copy_registry(*state.lethe_registry);
  if (entries.empty()) co_return counts;

  // Every covering peer once, with all its ids, in order of first use.
  const lethe::PeerCooldowns no_cooldowns;
  std::vector<std::pair<crypto::PeerId, std::vector<std::string>>> asks;
  std::unordered_map<crypto::PeerId, std::size_t> slot;
  for (const auto& cid : uncovered) {
    for (const auto& peer : lethe::select_lethe_peers_for_cid(cid, entries, no_cooldowns, now_secs)) {
      auto [it, fresh] = slot.try_emplace(peer.peer_id, asks.size());
      if (fresh) asks.emplace_back(peer.peer_id, std::vector<std::string>{});
      asks[it->second].second.push_back(cid);
    }
  }
  for (const auto& ask : asks) {
    const std::vector<std::string>& list = ask.second;
    for (std::size_t start = 0; start < list.size(); start += kAvailabilitySlice) {
      const std::size_t end = std::min(list.size(), start + kAvailabilitySlice);
      std::vector<std::string> slice(list.begin() + static_cast<std::ptrdiff_t>(start),
                                     list.begin() + static_cast<std::ptrdiff_t>(end));
      auto flags = co_await state.network.lethe_has_cids(ask.first, slice);
      if (!flags) continue;
      for (std::size_t i = 0; i < slice.size(); ++i) {
        if ((*flags)[i] == 1) ++counts[slice[i]];
      }
    }
  }
  co_return counts;
}

Result<std::vector<ui::BackupQueueItem>> backup_queue(const state::AppState& state, runtime::TimePoint now) {
  auto rows = state.store->media().list_origin_media_full(state.local_peer_id.to_bytes());
  if (!rows) return rows.error();
  std::vector<ui::BackupQueueItem> items;
  if (rows->empty()) return items;

  std::unordered_map<std::string, std::uint32_t> replicas = state.network.replica_census->with([](const auto& census) {
    std::unordered_map<std::string, std::uint32_t> out;
    out.reserve(census.size());
    for (const auto& [cid, holders] : census) {
      if (!holders.empty()) out.emplace(cid, static_cast<std::uint32_t>(holders.size()));
    }
    return out;
  });
  const auto age_secs = [now](runtime::TimePoint at) -> std::uint64_t {
    if (at >= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
  };
  // When each own piece's latest push started.
  std::unordered_set<std::string> recent, copying;
  state.network.backup_pushes_in_flight->with([&](const auto& started) {
    for (const auto& [cid, at] : started) {
      if (age_secs(at) <= kDoneWindowSecs) {
        recent.insert(cid);
        copying.insert(cid);
      }
    }
  });
  // When a chunk of each piece was last served to a peer.
  state.network.timed_entries_b->with([&](auto& served) {
    for (auto it = served.begin(); it != served.end();) {
      if (age_secs(it->second) >= kChunkServedWindowSecs) {
        it = served.erase(it);
      } else {
        copying.insert(it->first);
        ++it;
      }
    }
  });
  std::unordered_map<std::string, std::string> group_names;
  if (auto groups = state.store->groups().list_groups()) {
    for (auto& g : *groups) group_names.emplace(std::move(g.id), std::move(g.name));
  }

  // Each row's status first, then the items in their final order straight into
  // a list of the right size: the rows' texts are moved once, never shuffled
  // between growing lists.
  enum Bucket : std::uint8_t { kCopying, kPending, kDone, kLeftOut };
  struct Decision {
    Bucket bucket = kLeftOut;
    std::uint32_t replicas = 0;
  };
  std::vector<Decision> decided(rows->size());
  std::array<std::size_t, 3> in_bucket{};
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const store::OriginMediaFull& row = (*rows)[i];
    Decision& d = decided[i];
    if (const auto replica = replicas.find(row.cid); replica != replicas.end()) {
      if (!recent.contains(row.cid)) continue;
      d = {kDone, replica->second};
    } else {
      const std::uint64_t size = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
      const std::optional<std::uint64_t> sent = state.network.backup_bytes->with(
          [&](const auto& bytes) -> std::optional<std::uint64_t> {
            auto found = bytes.find(row.cid);
            if (found == bytes.end()) return std::nullopt;
            return found->second.bytes;
          });
      if (!sent) continue;
      const bool far_enough =
          size == 0 ? *sent != 0 : static_cast<double>(*sent) >= 0.98 * static_cast<double>(size);
      if (!far_enough) continue;
      d.bucket = copying.contains(row.cid) ? kCopying : kPending;
    }
    ++in_bucket[d.bucket];
  }
  items.reserve(in_bucket[kCopying] + in_bucket[kPending] + in_bucket[kDone]);
  static constexpr std::array<std::string_view, 3> kStatusText = {"copying", "pending", "done"};
  for (const Bucket bucket : {kCopying, kPending, kDone}) {
    if (in_bucket[bucket] == 0) continue;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (decided[i].bucket != bucket) continue;
      store::OriginMediaFull& row = (*rows)[i];
      ui::BackupQueueItem& item = items.emplace_back();
      item.cid = std::move(row.cid);
      item.filename = std::move(row.filename);
      item.mime = std::move(row.media_type);
      item.size = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
      item.group_id = std::move(row.group_id);
      if (auto name = group_names.find(item.group_id); name != group_names.end()) item.group_name = name->second;
      item.replicas = decided[i].replicas;
      item.status = kStatusText[bucket];
    }
  }
  return items;
}

void register_lethe_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("toggle_lethe", toggle_lethe);
  dispatcher.set_body("set_lethe_capacity_gb", set_lethe_capacity_gb);
  dispatcher.set_body("get_lethe_config_cmd", get_lethe_config_cmd);
  dispatcher.set_body("get_lethe_stats", get_lethe_stats);
  dispatcher.set_body("get_lethe_peers", get_lethe_peers);
  dispatcher.set_body("get_attestations_for", get_attestations_for);
  dispatcher.set_body("check_lethe_availability", check_lethe_availability);
  dispatcher.set_body("get_backup_queue", get_backup_queue);
  register_lethe_folder_commands(dispatcher);
}

}  // namespace quorbelle::desktop::commands
