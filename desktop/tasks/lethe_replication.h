#pragma once
// The backup of this node's own media on Vezuz storage peers. Two long-lived
// tasks share the network handle's watched pieces, replication census and
// presence maps:
//
// - the replication loop: every 5 s a pass asks the storage peers whose shards
//   cover a watched piece whether they hold it (HasCids), tells those that do
//   not to fetch it (Notify), re-verifies the holders of pieces at the target
//   every 2 h (own) or 6 h (others), asks the holders of own pieces for
//   attestations, and records every confirmation and loss in the census, in the
//   store's confirmations table and for the page ("backup-updated");
// - the presence cycle: which own pieces are on the local disk, and how large
//   their files are (a storage peer fetches a piece from us, so only a piece we
//   still have is pushed).
//
// The census is the handle's replica_census (content id -> storage peers): a
// pair (peer, cid) means the peer confirmed the piece in this run or within the
// last 7 days before it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/tasks/lethe_registry.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kReplicationTarget = "quorbelle_desktop::lethe_replication";

inline constexpr std::chrono::seconds kReplicationInterval{5};
inline constexpr std::uint32_t kOwnPiecesReloadTicks = 60;
inline constexpr std::size_t kReplicaTarget = 3;
inline constexpr std::size_t kPieceWindow = 1500;
inline constexpr double kPresentFraction = 0.98;
inline constexpr std::chrono::seconds kDueAgainOwn{7200};
inline constexpr std::chrono::seconds kDueAgainOther{21600};
inline constexpr std::size_t kMaxOutstandingPerPeer = 96;
inline constexpr std::size_t kPushLimitOther = 24;
inline constexpr std::size_t kPushLimitOwn = 128;
inline constexpr std::size_t kPausedPushLimitOther = 4;
inline constexpr std::size_t kPausedPushLimitOwn = 8;
inline constexpr std::chrono::seconds kFailedPushHold{30};
inline constexpr std::chrono::seconds kUnconfirmedPushLimit{180};
inline constexpr std::uint64_t kStaggerRangeSecs = 180;
inline constexpr std::chrono::seconds kAttestationQueryGap{240};
// CIDs per HasCids and per attestation query: well under the codec's 1,000, so
// no backlog is ever too large to ask about.
inline constexpr std::size_t kReplicationChunk = 500;
inline constexpr std::chrono::seconds kStatsWindow{60};
inline constexpr std::uint64_t kConfirmationRetentionSecs = 604'800;

inline constexpr std::chrono::seconds kPresenceFirstDelay{20};
inline constexpr std::chrono::seconds kPresenceGap{45};

inline constexpr std::string_view kBackupUpdatedEvent = "backup-updated";

// The last 8 bytes of the peer id's byte form, big-endian (zero-padded on the
// left when shorter).
std::uint64_t replication_seed(const state::PeerId& own);
// How long a piece that is not own waits in the backlog before its first push:
// the same for the same node and piece, spread over [0, 180) s across nodes.
std::chrono::seconds push_stagger(std::uint64_t seed, std::string_view cid);

// The counters of one statistics window.
struct ReplicationStats {
  std::uint64_t secs = 0;
  std::uint32_t passes = 0;
  std::uint64_t pushes = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t grace = 0;
  std::uint64_t capped = 0;
  std::uint64_t saturated = 0;
  std::uint64_t own_below_target = 0;
  std::uint64_t own = 0;
  std::uint64_t backlog = 0;
  std::uint64_t on_no_peer = 0;
  std::uint64_t ghosts = 0;
};
// The "[LETHE-FASE0]" line of a window (seconds and passes taken as at least 1).
std::string replication_stats_line(const ReplicationStats& stats);

struct ReplicationInputs {
  std::shared_ptr<state::AppHandle> app;  // may be null: no events
  state::NetworkHandle network;
  // Times the loop; null: the network handle's clock.
  runtime::Clock* clock = nullptr;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<store::Store> store;
  std::filesystem::path data_dir;
  state::PeerId own;
  // Milliseconds since the Unix epoch until which pushes are held back; may be null.
  std::shared_ptr<std::atomic<std::uint64_t>> ingest_pause_until_ms;
  // The wall clock in milliseconds since the Unix epoch; unset: the system's.
  std::function<std::int64_t()> unix_millis;
};

// --- The census and the watched pieces.

// The own pieces worth watching from the store (on the blocking pool), appended
// to the watched list when not yet in it; answers how many were appended.
runtime::Task<std::size_t> load_own_pieces(const ReplicationInputs& in);

// Adds (peer, cid) to the census; true when it was not there.
bool census_insert(state::NetworkHandle& network, const state::PeerId& peer, const std::string& cid);
// Removes (peer, cid) from the census; true when it was there.
bool census_erase(state::NetworkHandle& network, const state::PeerId& peer, const std::string& cid);

// --- The replication loop.

class LetheReplication {
 public:
  explicit LetheReplication(ReplicationInputs inputs);
  ~LetheReplication();
  LetheReplication(const LetheReplication&) = delete;
  LetheReplication& operator=(const LetheReplication&) = delete;

  // Loads the own pieces and seeds the census from the confirmations on disk.
  runtime::Task<void> start();
  // One interval tick: every 60th reloads the own pieces; then one pass.
  runtime::Task<void> tick();
  runtime::Task<void> pass();

  // What the task has counted in its current statistics window.
  ReplicationStats window() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The loop: start, then a tick every 5 s on the handle's clock (the first at
// once); ticks missed during a long pass are caught up afterwards. Returns only
// when the clock's sleep is cancelled.
runtime::Task<void> run_lethe_replication(ReplicationInputs inputs);

// --- The presence cycle.

struct PresenceInputs {
  std::shared_ptr<store::Store> store;
  std::filesystem::path data_dir;
  state::PeerId own;
  state::NetworkHandle network;  // its presence maps
  runtime::Clock* clock = nullptr;  // null: the network handle's clock
};

// One cycle: the blocking presence check and its "[PRESENCIA]" line; answers
// (checks, present), or nothing when the blocking job failed.
runtime::Task<std::optional<std::pair<std::uint64_t, std::uint64_t>>> run_presence_check(const PresenceInputs& in);
// 20 s, then a cycle, 45 s after each cycle ends, for ever.
runtime::Task<void> run_presence_cycle(PresenceInputs inputs);

}  // namespace quorbelle::desktop::tasks
