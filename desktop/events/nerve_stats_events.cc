// Nerves publish by gossip what they hold; every node keeps the latest snapshot of
// each and shows the page the merged totals of the snapshots still fresh.
#include <algorithm>
#include <limits>

#include "core/log/log.h"
#include "core/wire/network_stats.h"
#include "desktop/events/sync_events.h"

namespace quorbelle::events {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool snapshot_is_live(const NerveSnapshot& snapshot, runtime::TimePoint now) {
  return now - snapshot.received_at <= kNerveSnapshotLife;
}

void NerveSnapshots::put(const std::string& nerve_id, NerveSnapshot snapshot, runtime::TimePoint now) {
  if (entries_.size() >= kLimit && entries_.find(nerve_id) == entries_.end()) {
    std::erase_if(entries_, [&](const auto& entry) { return !snapshot_is_live(entry.second, now); });
    if (entries_.size() >= kLimit) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.received_at < b.second.received_at;
      });
      entries_.erase(oldest);
    }
  }
  entries_.insert_or_assign(nerve_id, std::move(snapshot));
}

MergedNerveStats merge_nerve_snapshots(const NerveSnapshots& table, runtime::TimePoint now) {
  std::unordered_set<std::string> groups;
  std::unordered_set<std::string> clients;
  std::uint64_t storage = 0;
  std::uint64_t messages = 0;
  std::uint64_t media = 0;
  MergedNerveStats merged;
  for (const auto& [id, snapshot] : table.entries()) {
    if (!snapshot_is_live(snapshot, now)) continue;
    ++merged.live_nerves;
    groups.insert(snapshot.group_ids.begin(), snapshot.group_ids.end());
    clients.insert(snapshot.client_peer_ids.begin(), snapshot.client_peer_ids.end());
    storage = saturating_add(storage, snapshot.storage_bytes);
    messages = saturating_add(messages, snapshot.total_messages);
    media = saturating_add(media, snapshot.media_count);
  }
  // Each item is held by about three nerves: the sums count it three times.
  merged.total_groups = groups.size();
  merged.total_clients = clients.size();
  merged.total_storage_mb = storage / (3 * 1024 * 1024);
  merged.total_messages = messages / 3;
  merged.total_media = media / 3;
  return merged;
}

MergedNerveStats merge_nerve_snapshots(const NerveSnapshots& table) {
  return merge_nerve_snapshots(table, runtime::system_clock().now());
}

void handle_network_stats(ByteView payload, HandlerContext& ctx) {
  auto decoded = wire::NetworkStats::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode NetworkStats: {}", decoded.error().message());
    return;
  }
  wire::NetworkStats& stats = *decoded;
  if (stats.nerve_id.empty()) {
    log::warn(kTarget, "[STATS] Discarding NetworkStats with empty nerve_id");
    return;
  }
  const bool legacy = stats.schema_version != 2;
  NerveSnapshot snapshot;
  snapshot.group_ids.insert(stats.group_ids.begin(), stats.group_ids.end());
  snapshot.client_peer_ids.insert(stats.client_peer_ids.begin(), stats.client_peer_ids.end());
  snapshot.storage_bytes = stats.storage_bytes;
  snapshot.total_messages = stats.total_messages;
  snapshot.media_count = stats.media_count;
  snapshot.timestamp = stats.timestamp;
  const runtime::TimePoint now = ctx.loop.clock.now();
  snapshot.received_at = now;
  const MergedNerveStats merged = ctx.shared.nerve_snapshots->with([&](NerveSnapshots& table) {
    table.put(stats.nerve_id, std::move(snapshot), now);
    return merge_nerve_snapshots(table, now);
  });
  log::info(kTarget, "[STATS] Snapshot from {} → merged={} groups, {} clients across {} live nerves (legacy={})",
            short_id(stats.nerve_id), merged.total_groups, merged.total_clients, merged.live_nerves, legacy);
  (void)emit(ctx, "network-stats", std::to_string(merged.total_groups));
}

}  // namespace quorbelle::events
