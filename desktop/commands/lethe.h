#pragma once
// The Vezuz commands: the role switch with the one-shot scan and sync pass it
// starts, the capacity and the automatic shard assignment, statistics, peers and
// attestations, the availability check and the backup queue. The folder commands
// are in lethe_folder.h.
//
// Every command copies what it needs out of a shared record under its lock and
// lets go of the lock before any store call, channel send or wait.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/lethe/auto.h"
#include "core/lethe/config.h"
#include "core/lethe/sync.h"
#include "core/runtime/clock.h"
#include "core/ui/lethe_records.h"
#include "core/ui/media_records.h"
#include "core/wire/attestation.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {

inline constexpr std::string_view kLetheTarget = "quorbelle_desktop::commands::lethe";
inline constexpr std::uint32_t kMinCapacityGb = 10;
inline constexpr std::uint32_t kMaxCapacityGb = 10000;
// The one-shot scan and sync pass of a switch-on wait this long first.
inline constexpr std::chrono::seconds kToggleScanDelay{1};
inline constexpr std::chrono::seconds kToggleSyncDelay{3};
// A storage peer is asked about at most this many content ids per request.
inline constexpr std::size_t kAvailabilitySlice = 500;
// A replicated item stays "done" in the backup queue this long after its last
// push started; a chunk served this recently makes an item "copying".
inline constexpr std::uint64_t kDoneWindowSecs = 19;
inline constexpr std::uint64_t kChunkServedWindowSecs = 30;

// The live settings as the Vezuz tasks read them: a copy taken under the lock.
lethe::LetheConfigSource lethe_config_source(std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> config);

// The registry's entries as one list (copied by the caller under its lock).
std::vector<wire::LethePeer> registry_entries(const state::LetheRegistry& registry);

// The shard query of a sync pass: a peer's whole listing page by page through the
// network loop, each page within the Vezuz layer's time limit on the handle's
// clock.
lethe::ShardQuerier network_shard_querier(state::NetworkHandle network);
// The sources of a sync pass: the known nerves whose peer id parses, then the
// registry's peers, never this node.
lethe::SourceListProvider sync_source_collector(const state::AppState& state);

// Starts, detached, the one-shot bootstrap scan (after 1 s) and sync pass (after
// 3 s) of a switch-on with this ingest sender.
void start_lethe_bootstrap_scan(const state::AppState& state, const runtime::Executor& executor,
                                runtime::Sender<lethe::IngestItem> scan);
void start_lethe_sync_pass(const state::AppState& state, const runtime::Executor& executor,
                           runtime::Sender<lethe::IngestItem> scan);

// The range check of a new capacity: 0 (unlimited) or 10 to 10000 GB.
std::optional<std::string> capacity_range_error(std::uint32_t capacity_gb);

// Chooses the shard assignment for `capacity_gb` from the registry and the
// current prefixes and persists its two settings; LetheConfig is left as it is
// (the caller stores the answer). The store's error text on a failed write.
runtime::Task<Result<lethe::ShardAssignment>> apply_auto_shard(state::AppState& state, std::uint32_t capacity_gb);

// One registry entry as the page shows it.
ui::LethePeerView lethe_peer_view(const wire::LethePeer& entry);

// The registry entries seen within the last 1800 s at `now_secs` (one from the
// future counts as just seen), in registry order.
std::vector<ui::LethePeerView> recent_lethe_peers(const state::LetheRegistry& registry, std::uint64_t now_secs);

// One content id's attestations: attesters newest first (stable for equal
// times), the newest time, their count.
ui::AttestationSummary summarize_attestations(const std::unordered_map<std::string, wire::Attestation>* by_attester);

// How many storage peers hold each distinct content id: the census first, then
// the registry's covering peers asked in slices of 500 for the ids the census
// has no replica of. `now_secs` is the wall clock for the registry's freshness.
runtime::Task<std::map<std::string, std::uint32_t>> lethe_availability(const state::AppState& state,
                                                                      std::vector<std::string> cids,
                                                                      std::uint64_t now_secs);

// The backup queue at monotonic instant `now`: copying, then pending, then done;
// the store's error when the media rows cannot be read. Drops the served-chunk
// marks 30 s old or older.
Result<std::vector<ui::BackupQueueItem>> backup_queue(const state::AppState& state, runtime::TimePoint now);

// The current wall-clock time in whole Unix seconds (0 before 1970).
std::uint64_t unix_now_secs();

}  // namespace quorbelle::desktop::commands
