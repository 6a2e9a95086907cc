#pragma once
// The rendezvous loop: every 30 s it re-dials the ordinary user peers this node
// knows but is not connected to (the saved known peers and the peers that lately
// relayed gossip to it), under a per-peer back-off and at most 12 dials a pass.
// Infrastructure peers (bootstrap and relay servers, nerves), Vezuz storage peers
// and peers evicted as dead are left to the mechanisms that own them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto/peer_id.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "desktop/network/loop_context.h"
#include "desktop/state/app_state.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::chrono::seconds kRendezvousDelay{5};
inline constexpr std::chrono::seconds kRendezvousTick{30};
inline constexpr std::size_t kRendezvousDialsPerPass = 12;
inline constexpr std::chrono::seconds kRendezvousForget{10800};

struct RendezvousInputs {
  std::filesystem::path data_dir;
  state::NetworkHandle network;
  // The propagation sources of gossip, sent by the event handler.
  // Empty: no source of runtime targets.
  std::optional<runtime::Receiver<crypto::PeerId>> targets;
  std::shared_ptr<state::Locked<network::PeerHealthTable>> peer_health;
  std::shared_ptr<state::AsyncLocked<state::LetheRegistry>> lethe_registry;
  runtime::Clock* clock = &runtime::system_clock();
};

// One peer's dials fired by this loop.
struct DialBackoff {
  runtime::TimePoint last_attempt{};
  std::uint32_t attempts = 0;
};

// How long after its last dial a peer with `attempts` dials may be dialled again.
std::chrono::seconds rendezvous_backoff(std::uint32_t attempts);

// What one pass did, for its log line and for tests.
struct RendezvousPass {
  std::size_t connected = 0;
  std::size_t saved = 0;
  std::size_t targets = 0;
  std::size_t fired = 0;
  std::size_t skipped_backoff = 0;
  std::size_t skipped_dead = 0;
  std::size_t tracked = 0;
};

// The loop's own state; nothing of it outlives the process.
class Rendezvous {
 public:
  explicit Rendezvous(RendezvousInputs& inputs) : in_(inputs) {}
  // A gossip source: tracked as a target; a back-off of at most one dial is forgotten.
  void on_target(const crypto::PeerId& peer);
  runtime::Task<RendezvousPass> pass();
  const std::unordered_map<crypto::PeerId, DialBackoff>& backoff() const { return backoff_; }
  const std::unordered_set<crypto::PeerId>& targets() const { return targets_; }

 private:
  bool backed_off(const crypto::PeerId& peer, runtime::TimePoint now) const;
  void fired(const crypto::PeerId& peer, runtime::TimePoint now);

  RendezvousInputs& in_;
  std::unordered_set<crypto::PeerId> targets_;
  std::unordered_map<crypto::PeerId, DialBackoff> backoff_;
};

// True when the peer's eviction from the routing table still runs at `now`.
bool is_peer_dead(state::Locked<network::PeerHealthTable>& table, runtime::TimePoint now,
                  const crypto::PeerId& peer);

// The task body; runs for the life of the process.
runtime::Task<void> run_rendezvous_loop(RendezvousInputs inputs);

}  // namespace quorbelle::desktop::tasks
