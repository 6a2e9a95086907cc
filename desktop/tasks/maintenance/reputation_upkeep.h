#pragma once
// Reputation upkeep: once a minute the score of every peer with a reputation row
// in a joined group is recomputed, then each such peer's global score (once per
// peer, however many groups it is in); and likes and reports older than 180 days,
// with the tombstones no report supports any more, are deleted.
//
// The clean-up runs in the first pass and then in every 60th, so a node that is
// never up for an hour at a time still expires old moderation records.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/runtime/task.h"
#include "core/store/store.h"
#include "desktop/state/app_handle.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kReputationUpdatedEvent = "reputation-updated";
inline constexpr runtime::Duration kReputationInterval = std::chrono::seconds(60);
inline constexpr std::uint64_t kCleanupEveryPasses = 60;
// Likes and reports strictly older than this many seconds are deleted.
inline constexpr std::int64_t kModerationRecordLifetime = 15'552'000;  // 180 days

struct ReputationPassReport {
  std::size_t peers = 0;   // distinct peers recomputed
  std::size_t groups = 0;  // joined groups listed
};

// One recomputation pass at Unix time `now`: per group and peer the group score,
// then the global score of each distinct peer; logs "[REPUTATION] Recalculated
// {} peers across {} groups" and emits "reputation-updated" when any peer was
// recomputed. A peer id text that is not a base58 peer id is skipped silently.
ReputationPassReport recompute_reputation(store::Store& store, state::AppHandle& app, std::int64_t now);

struct CleanupReport {
  std::uint64_t likes = 0;
  std::uint64_t reports = 0;
  std::uint64_t tombstones = 0;
};

// Deletes likes and reports dated before now - 180 days, then the orphaned
// tombstones (so those whose last report just expired go in the same clean-up);
// logs "[CLEANUP] Expired {} likes, {} reports, {} orphaned tombstones" unless
// nothing was deleted. A failed step counts 0 and does not stop the others.
CleanupReport expire_moderation_records(store::Store& store, std::int64_t now);

// Whether the pass numbered `pass` (0 for the first) cleans up: the first, then
// every 60th.
constexpr bool cleans_up(std::uint64_t pass) { return pass % kCleanupEveryPasses == 0; }

// For ever: waits 60 s, then a pass (with its clean-up when due) every 60 s plus
// the pass's own time.
runtime::Task<void> run_reputation_maintenance(std::shared_ptr<store::Store> store,
                                               std::shared_ptr<state::AppHandle> app, TaskTime time = {});

}  // namespace quorbelle::desktop::tasks
