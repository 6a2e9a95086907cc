// Snapshots are kept per nerve id; the merge counts each live one once.
#include "desktop/state/nerve_snapshots.h"

#include <algorithm>
#include <limits>

namespace quorbelle::desktop::state {

namespace {

// Sticks at the largest value instead of wrapping, so huge reported counts cannot turn into a
// small total. Comparing `b` with the maximum less `a` keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// The age runs from the arrival here, not from the snapshot's own `timestamp` field.
bool snapshot_is_live(const NerveSnapshot& snapshot, runtime::TimePoint now) {
  return now - snapshot.received_at <= kNerveSnapshotLife;
}

void NerveSnapshots::put(const std::string& nerve_id, NerveSnapshot snapshot, runtime::TimePoint now) {
  // A known nerve id is replaced in place and needs no room, even in a full table.
  if (entries_.size() >= kLimit && entries_.find(nerve_id) == entries_.end()) {
    std::erase_if(entries_, [&](const auto& entry) { return !snapshot_is_live(entry.second, now); });
    if (entries_.size() >= kLimit) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.received_at < b.second.received_at;
      });
      // Removing one entry is enough, because the table grows only by the single insert below and
      // so never passes kLimit.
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
  // Groups and clients are united by id, so one reported by several nerves counts once and needs
  // no division by three.
  merged.total_clients = clients.size();
  // Three nerves holding the same 10 MiB add up to 30 MiB and give 10 here. The division rounds
  // down, so a sum of two messages shows as 0.
  merged.total_storage_mb = storage / (3 * 1024 * 1024);
  merged.total_messages = messages / 3;
  merged.total_media = media / 3;
  return merged;
}

// Fits only snapshots whose `received_at` was read from the same system clock.
MergedNerveStats merge_nerve_snapshots(const NerveSnapshots& table) {
  return merge_nerve_snapshots(table, runtime::system_clock().now());
}

}  // namespace quorbelle::desktop::state
