#pragma once
// The latest statistics snapshot of every nerve, and their merge into network-wide
// totals. Any peer can publish a snapshot under any nerve id, so the table is
// bounded: a full table first drops the snapshots that no longer count, then the
// one received longest ago. The event handler fills it; the status commands read it.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/runtime/clock.h"

namespace quorbelle::desktop::state {


struct NerveSnapshot {
  std::unordered_set<std::string> group_ids;
  std::unordered_set<std::string> client_peer_ids;
  std::uint64_t storage_bytes = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t media_count = 0;
  std::int64_t timestamp = 0;
  runtime::TimePoint received_at{};
};

struct MergedNerveStats {
  std::uint64_t total_groups = 0;
  std::uint64_t total_storage_mb = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t total_media = 0;
  std::uint64_t total_clients = 0;
  std::uint64_t live_nerves = 0;
};

// A snapshot counts for this long after it arrived (the end included).
inline constexpr std::chrono::seconds kNerveSnapshotLife{900};

class NerveSnapshots {
 public:
  static constexpr std::size_t kLimit = 512;

  // Replaces the nerve's snapshot (making room first when the table is full).
  void put(const std::string& nerve_id, NerveSnapshot snapshot, runtime::TimePoint now);
  const std::unordered_map<std::string, NerveSnapshot>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, NerveSnapshot> entries_;
};

bool snapshot_is_live(const NerveSnapshot& snapshot, runtime::TimePoint now);
// The totals over the live snapshots (the caller holds the table's lock).
MergedNerveStats merge_nerve_snapshots(const NerveSnapshots& table, runtime::TimePoint now);
MergedNerveStats merge_nerve_snapshots(const NerveSnapshots& table);

}  // namespace quorbelle::desktop::state
