#pragma once
// Upkeep of the Vezuz peer registry, started by the set-up hook: the autosave
// writes "lethe_registry.json" every 300 s (through a temporary file and a
// rename, so the file is always the old list or the new one), the prune drops
// peers not seen for more than 1800 s every 60 s and forgets their replicas, and
// the warm-up, once, 2 s after start, hands the saved addresses of the known
// peers to the DHT and dials the direct ones.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kRegistryTasksTarget = "quorbelle_desktop";
inline constexpr std::chrono::seconds kRegistryAutosavePeriod{300};
inline constexpr std::chrono::seconds kRegistryPrunePeriod{60};
inline constexpr std::chrono::seconds kWarmupDelay{2};
// The warm-up dials at most this many addresses, as a pass of the connection
// supervisor does: the registry is filled from outside (Nostr) and may name
// thousands of peers with many addresses each.
inline constexpr std::size_t kMaxWarmupDials = 32;

using Registry = state::AsyncLocked<state::LetheRegistry>;
using ReplicaCensus = state::Locked<std::unordered_map<std::string, state::PeerSet>>;

// The registry's records, copied under its lock; none once the lock is gone.
runtime::Task<std::vector<wire::LethePeer>> copy_registry_entries(Registry& registry);

// Writes the registry's entries to `path` (blocking).
Status save_registry_snapshot(const std::filesystem::path& path, const state::LetheRegistry& registry);

struct RegistryAutosave {
  std::filesystem::path path;
  std::shared_ptr<Registry> registry;
  runtime::Clock* clock = &runtime::system_clock();
};
// 300 s, then a copy taken under the lock and written on the blocking pool
// ("[LETHE] fallo guardando registry en {}: {}" on failure), for ever.
runtime::Task<void> run_lethe_registry_autosave(RegistryAutosave ctx);

// Drops the entries not seen within 1800 s of `now_secs` and, only when there
// were any, every census entry of theirs (an id left without holders goes).
// Answers the peers dropped.
std::vector<state::PeerId> prune_registry_entries(state::LetheRegistry& registry, std::uint64_t now_secs);
void forget_replicas_of(ReplicaCensus& census, const std::vector<state::PeerId>& gone);

struct RegistryPrune {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ReplicaCensus> census;
  runtime::Clock* clock = &runtime::system_clock();
  std::function<std::uint64_t()> unix_now;  // unset: the wall clock (0 before 1970)
};
// 60 s, then one prune, for ever.
runtime::Task<void> run_lethe_registry_prune(RegistryPrune ctx);
// One prune at the current time.
runtime::Task<void> prune_lethe_registry_once(const RegistryPrune& ctx);

struct RegistryWarmup {
  std::shared_ptr<Registry> registry;
  state::NetworkHandle network;
  state::PeerId own;
  runtime::Clock* clock = &runtime::system_clock();
};
// 2 s, then each known peer's public addresses to the DHT and its direct ones
// dialled, kMaxWarmupDials in all; answers how many peers were dialled.
runtime::Task<std::size_t> run_lethe_warmup(RegistryWarmup ctx);

// The three tasks on `executor` for this state and registry file.
void start_lethe_registry_tasks(const runtime::Executor& executor, const state::AppState& state,
                                std::filesystem::path registry_path);

}  // namespace quorbelle::desktop::tasks
