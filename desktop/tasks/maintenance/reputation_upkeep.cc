/*
 * A pass walks the joined groups, writes a fresh score for each peer listed there, and then
 * refreshes the global score of the peers it touched. The clean-up is a separate step that deletes
 * old moderation records by a cutoff time. The coroutine at the end runs both on a timer until its
 * sleep fails; the store holds all the results, so the only thing carried from one pass to the
 * next is the pass number.
 */
#include "desktop/tasks/maintenance/reputation_upkeep.h"

#include <set>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/crypto/base58.h"
#include "core/crypto/peer_id.h"
#include "core/log/log.h"
#include "core/store/reputation.h"

namespace quorbelle::desktop::tasks {
namespace {

// The peer id's byte form as hex, or nothing for a text that is not a base58
// peer id.
std::optional<std::string> peer_hex(std::string_view text) {
  auto bytes = crypto::base58_decode(text);
  if (!bytes) return std::nullopt;
  // Valid base58 is not enough: the decoded bytes must also form a peer id, or the text is
  // rejected.
  auto peer = crypto::PeerId::from_bytes(*bytes);
  if (!peer) return std::nullopt;
  return to_hex(peer->to_bytes());
}

}  // namespace

ReputationPassReport recompute_reputation(store::Store& store, state::AppHandle& app, std::int64_t now) {
  ReputationPassReport report;
  auto groups = store.groups().list_groups();
  // When the groups cannot be listed the report stays all zero, with no log line and no event.
  if (!groups) return report;
  report.groups = groups->size();
  std::set<std::string> seen;
  for (const wire::Group& group : *groups) {
    auto peers = store.reputation().list_reputation_peers(group.id);
    // A group whose peers cannot be listed is passed over but still counted in report.groups,
    // which was set from the full list.
    if (!peers) continue;
    for (const std::string& peer : *peers) {
      const auto hex = peer_hex(peer);
      if (!hex) continue;
      const double score = store::compute_peer_reputation(store, group.id, peer, *hex, now);
      (void)store.reputation().update_reputation_score(group.id, peer, score);
      // Reached even when the score write above failed, so `seen` means computed, not stored. The
      // set folds a peer found in two groups into one entry.
      seen.insert(peer);
    }
  }
  // Runs after the group loop so that each global score is built from group scores that are
  // already up to date.
  for (const std::string& peer : seen) (void)store.reputation().recompute_global_reputation(peer);
  report.peers = seen.size();
  if (!seen.empty()) {
    log::info(kMaintenanceTarget, "[REPUTATION] Recalculated {} peers across {} groups", report.peers,
              report.groups);
    (void)app.emit(kReputationUpdatedEvent, "null");
  }
  return report;
}

CleanupReport expire_moderation_records(store::Store& store, std::int64_t now) {
  const std::int64_t cutoff = now - kModerationRecordLifetime;
  CleanupReport report;
  if (auto n = store.moderation().prune_likes_before(cutoff)) report.likes = *n;
  if (auto n = store.moderation().prune_reports_before(cutoff)) report.reports = *n;
  if (auto n = store.moderation().prune_orphan_tombstones()) report.tombstones = *n;
  if (report.likes + report.reports + report.tombstones != 0) {
    log::info(kMaintenanceTarget, "[CLEANUP] Expired {} likes, {} reports, {} orphaned tombstones", report.likes,
              report.reports, report.tombstones);
  }
  return report;
}

runtime::Task<void> run_reputation_maintenance(std::shared_ptr<store::Store> store,
                                               std::shared_ptr<state::AppHandle> app, TaskTime time) {
  Status waited1 = co_await time.steady().sleep(kReputationInterval);
  if (!waited1) co_return;
  for (std::uint64_t pass = 0;; ++pass) {
    (void)recompute_reputation(*store, *app, time.now_unix());
    // The time is read again because the recomputation before it may have taken a while.
    if (cleans_up(pass)) (void)expire_moderation_records(*store, time.now_unix());
    Status waited2 = co_await time.steady().sleep(kReputationInterval);
    if (!waited2) co_return;
  }
}

}  // namespace quorbelle::desktop::tasks
