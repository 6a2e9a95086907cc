// Nerves publish by gossip what they hold; every node keeps the latest snapshot of
// each and shows the page the merged totals of the snapshots still fresh.
#include <algorithm>
#include <limits>

#include "core/log/log.h"
#include "core/wire/network_stats.h"
#include "desktop/events/sync_events.h"

namespace quorbelle::events {

// Turns one gossip record into a snapshot, puts it in the shared table under its nerve_id and
// announces the new totals. A record that fails to decode or has no id leaves the table untouched.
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
  // Any version other than 2 counts as legacy. The flag only reaches the log line; the snapshot is
  // filled the same way.
  const bool legacy = stats.schema_version != 2;
  NerveSnapshot snapshot;
  snapshot.group_ids.insert(stats.group_ids.begin(), stats.group_ids.end());
  snapshot.client_peer_ids.insert(stats.client_peer_ids.begin(), stats.client_peer_ids.end());
  snapshot.storage_bytes = stats.storage_bytes;
  snapshot.total_messages = stats.total_messages;
  snapshot.media_count = stats.media_count;
  snapshot.timestamp = stats.timestamp;
  const runtime::TimePoint now = ctx.loop.clock.now();
  // Arrival time comes from this node's clock, while timestamp keeps the sender's own value.
  snapshot.received_at = now;
  // Storing and merging share one call and one time, so the totals are taken from the table just
  // updated.
  const MergedNerveStats merged = ctx.shared.nerve_snapshots->with([&](NerveSnapshots& table) {
    table.put(stats.nerve_id, std::move(snapshot), now);
    return merge_nerve_snapshots(table, now);
  });
  log::info(kTarget, "[STATS] Snapshot from {} → merged={} groups, {} clients across {} live nerves (legacy={})",
            short_id(stats.nerve_id), merged.total_groups, merged.total_clients, merged.live_nerves, legacy);
  (void)emit(ctx, "network-stats", std::to_string(merged.total_groups));
}

}  // namespace quorbelle::events
