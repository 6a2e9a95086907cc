// The Vezuz registry's autosave, prune and warm-up (see lethe_registry.h).
#include "desktop/tasks/lethe_registry.h"

#include <string>
#include <utility>

#include "core/lethe/registry.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/discovery/address_classification.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::desktop::tasks {
namespace {

using runtime::Task;

// Whole seconds since the Unix epoch. A clock set before 1970 gives a negative count, which the
// cast would turn into a huge number, so it is held at 0.
std::uint64_t wall_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}


}  // namespace

// Callers get their own copy, so the slow work that follows (a disk write, the dials) runs without
// the registry lock.
Task<std::vector<wire::LethePeer>> copy_registry_entries(Registry& registry) {
  std::vector<wire::LethePeer> out;
  auto guard = co_await registry.lock();
  if (!guard) co_return out;
  out.reserve((**guard).size());
  for (const auto& item : **guard) out.push_back(item.second);
  co_return out;
}

// Reads the map directly and takes no lock, so the map must not change during the call. The keys
// can be left out because each record carries its own peer_id.
Status save_registry_snapshot(const std::filesystem::path& path, const state::LetheRegistry& registry) {
  std::vector<wire::LethePeer> entries;
  entries.reserve(registry.size());
  for (const auto& item : registry) entries.push_back(item.second);
  return lethe::save_lethe_registry(path, entries);
}

Task<void> run_lethe_registry_autosave(RegistryAutosave ctx) {
  // Sleeping first puts the first save one full period after the start. A sleep that returns an
  // error ends the loop.
  Status slept = co_await ctx.clock->sleep(kRegistryAutosavePeriod);
  while (slept) {
    std::vector<wire::LethePeer> entries = co_await copy_registry_entries(*ctx.registry);
    // The lambda borrows ctx and entries. Both live in this coroutine's frame, which stays
    // suspended here until the blocking write is over.
    Status saved = co_await runtime::spawn_blocking([&] { return lethe::save_lethe_registry(ctx.path, entries); });
    // A failed write is only logged; the next round takes a fresh copy and tries again.
    if (!saved) {
      log::warn(kRegistryTasksTarget, "[LETHE] fallo guardando registry en {}: {}", ctx.path.string(),
                saved.error().message());
    }
    slept = co_await ctx.clock->sleep(kRegistryAutosavePeriod);
  }
}

std::vector<state::PeerId> prune_registry_entries(state::LetheRegistry& registry, std::uint64_t now_secs) {
  std::vector<state::PeerId> gone;
  for (auto it = registry.begin(); it != registry.end();) {
    if (lethe::lethe_peer_live(it->second, now_secs)) {
      ++it;
      continue;
    }
    // The id is copied out before the erase, which destroys the key it comes from.
    gone.push_back(it->first);
    // erase returns the following entry, so the loop must not advance the iterator again on this
    // path.
    it = registry.erase(it);
  }
  return gone;
}

void forget_replicas_of(ReplicaCensus& census, const std::vector<state::PeerId>& gone) {
  if (gone.empty()) return;  // nothing to forget: the lock is not taken
  // The census lock is held for the whole sweep, which tries each dropped peer against each holder
  // set.
  census.with([&](auto& holders_by_cid) {
    for (auto it = holders_by_cid.begin(); it != holders_by_cid.end();) {
      for (const auto& peer : gone) it->second.erase(peer);
      // With one peer dropped, a set holding only that peer goes together with its key, while a
      // set of two keeps the other holder.
      it = it->second.empty() ? holders_by_cid.erase(it) : std::next(it);
    }
  });
}

Task<void> prune_lethe_registry_once(const RegistryPrune& ctx) {
  const std::uint64_t now = ctx.unix_now ? ctx.unix_now() : wall_secs();
  std::vector<state::PeerId> gone;
  {
    // The guard ends with this block, so the registry lock is released before the census lock is
    // taken and the two are never held together here.
    auto guard = co_await ctx.registry->lock();
    if (!guard) co_return;
    gone = prune_registry_entries(**guard, now);
  }
  forget_replicas_of(*ctx.census, gone);
}

Task<void> run_lethe_registry_prune(RegistryPrune ctx) {
  Status slept = co_await ctx.clock->sleep(kRegistryPrunePeriod);
  while (slept) {
    co_await prune_lethe_registry_once(ctx);
    slept = co_await ctx.clock->sleep(kRegistryPrunePeriod);
  }
}

Task<std::size_t> run_lethe_warmup(RegistryWarmup ctx) {
  Status slept = co_await ctx.clock->sleep(kWarmupDelay);
  if (!slept) co_return 0;
  const std::vector<wire::LethePeer> entries = co_await copy_registry_entries(*ctx.registry);
  std::size_t dialled_peers = 0;
  std::size_t dials = 0;
  for (const auto& entry : entries) {
    if (entry.peer_id == ctx.own) continue;
    bool dialled = false;
    for (const auto& text : entry.multiaddrs) {
      // This check works on the raw text and comes first, so a private address reaches neither the
      // DHT nor the dialler.
      if (discovery::is_private_addr(text)) continue;
      const bool relayed = text.find("/p2p-circuit") != std::string::npos;
      auto addr = p2p::Multiaddr::from_string(text);
      if (!addr) continue;
      co_await ctx.network.kad_add_address(entry.peer_id, *addr);
      if (relayed) continue;  // a relay's circuit is reached through the DHT, not dialled cold
      // The count runs over all peers, not per peer. The loop goes on past the limit because later
      // addresses must still be handed to the DHT.
      if (dials >= kMaxWarmupDials) continue;  // the DHT still learns the address
      co_await ctx.network.dial_address(*addr);
      ++dials;
      dialled = true;
    }
    // Counts a peer once however many of its addresses were dialled.
    if (dialled) ++dialled_peers;
  }
  if (dialled_peers > 0) {
    log::info(kRegistryTasksTarget, "[LETHE] Warm-up cold-start: {} Vezuz(s) conocidos pre-conectados desde disco",
              dialled_peers);
  }
  co_return dialled_peers;
}

void start_lethe_registry_tasks(const runtime::Executor& executor, const state::AppState& state,
                                std::filesystem::path registry_path) {
  // The tasks keep this raw pointer, so the clock must outlive them.
  runtime::Clock* clock = &state.network.clock();
  runtime::spawn(executor, run_lethe_registry_autosave({std::move(registry_path), state.lethe_registry, clock}));
  runtime::spawn(executor, run_lethe_registry_prune({state.lethe_registry, state.network.replica_census, clock, {}}));
  // The wrapper drops the peer count to give a Task<void>. It takes ctx as a parameter, not a
  // capture, because parameters are kept in the coroutine frame after the temporary lambda is
  // gone.
  runtime::spawn(executor, [](RegistryWarmup ctx) -> Task<void> {
    (void)co_await run_lethe_warmup(std::move(ctx));
  }(RegistryWarmup{state.lethe_registry, state.network, state.local_peer_id, clock}));
}

}  // namespace quorbelle::desktop::tasks
