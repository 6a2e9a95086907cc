#pragma once
// Keeps the node connected to every Vezuz storage peer of the registry: the
// replication of its own media and its fetches of Vezuz content need those
// connections open and answering.
//
// The supervisor runs 3 s after start and then every 10 s (a missed tick is
// skipped, never made up in a burst). A pass ranks each peer's addresses (LAN,
// then public, then circuits through a known relay), redials the peers that are
// not connected with a per-peer back-off, closes connections that stay open but
// no longer answer ("zombies": two heartbeat probes in a row missed and no
// traffic within 45 s) and redials them at once by their next address, and
// starts a heartbeat probe for each connected peer at most every 15 s. A probe
// is an empty HasCids: a reply within 5 s marks the peer "open" in the registry,
// the second miss in a row marks it "closed". A request that fails counts as a
// miss: only an answer proves the peer is there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "desktop/state/app_state.h"
#include "desktop/tasks/lethe_registry.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::network {
class PeerHealthTable;
}

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kConnectionTarget = "quorbelle_desktop::lethe_connection";
inline constexpr std::chrono::seconds kSupervisorFirstDelay{3};
inline constexpr std::chrono::seconds kSupervisorTick{10};
inline constexpr std::chrono::seconds kAliveWithin{45};
inline constexpr std::chrono::seconds kProbeGap{15};
inline constexpr std::uint32_t kZombieMisses = 2;
inline constexpr std::uint32_t kForgetAfterAttempts = 12;
// Dials per pass; the peers beyond wait for the next pass, so a registry full of
// unreachable peers never floods the network loop.
inline constexpr std::size_t kMaxDialsPerPass = 32;

// The wait before the next dial after `attempts` dials: 0, 15, 45, 120, 300 s,
// then 600 s.
std::chrono::seconds supervisor_backoff(std::uint32_t attempts);

// The record's usable addresses, LAN first, then public, then circuits through a
// relay of `relays`, each class in the registry's order; each ends with the
// record's own /p2p id (added when missing), and an address that names another
// peer is dropped. Loopback only when VIVUZUROZU_ALLOW_LOOPBACK is set (ranked
// with the LAN); unspecified and link-local never.
std::vector<p2p::Multiaddr> rank_dial_addresses(const wire::LethePeer& peer,
                                                const std::unordered_set<state::PeerId>& relays);

struct LetheHeartbeat {
  std::optional<runtime::TimePoint> last_ok;
  std::uint32_t misses = 0;  // probes missed in a row, saturating
};
using HeartbeatMap = state::Locked<std::unordered_map<state::PeerId, LetheHeartbeat>>;

struct LetheConnState {
  std::shared_ptr<const std::vector<p2p::Multiaddr>> addrs;  // never empty
  runtime::TimePoint last_attempt;
  std::uint64_t addr_cursor = 0;
  std::uint32_t attempts = 0;  // saturating
};

struct ConnectionInputs {
  state::NetworkHandle network;
  // Times the supervisor and its probes' bookkeeping; null: the network handle's
  // clock (the probes' 5 s limit always runs on the handle's clock).
  runtime::Clock* clock = nullptr;
  std::shared_ptr<Registry> registry;
  // The network loop's failure health; a peer marked dead is not dialled. May be null.
  std::shared_ptr<state::Locked<network::PeerHealthTable>> peer_health;
  // Peer ids of the relay servers this node trusts for circuits. May be null.
  std::shared_ptr<state::Locked<state::PeerIdSet>> relay_servers;
  state::PeerId own;
};

class LetheConnectionSupervisor {
 public:
  explicit LetheConnectionSupervisor(ConnectionInputs inputs);

  runtime::Task<void> pass();

  const std::unordered_map<state::PeerId, LetheConnState>& states() const { return states_; }
  const std::shared_ptr<HeartbeatMap>& heartbeats() const { return heartbeats_; }
  bool probe_pending(const state::PeerId& peer) const { return probes_.contains(peer); }
  // Dials of the last pass.
  std::size_t last_dials() const { return last_dials_; }

 private:
  ConnectionInputs in_;
  std::unordered_map<state::PeerId, LetheConnState> states_;
  std::shared_ptr<HeartbeatMap> heartbeats_ = std::make_shared<HeartbeatMap>();
  std::unordered_map<state::PeerId, runtime::TimePoint> probes_;
  std::size_t last_dials_ = 0;
};

// The supervisor's task: the start line, 3 s, then a pass per 10 s tick for ever
// (returns only when the clock's sleep is cancelled).
runtime::Task<void> run_lethe_connection_supervisor(ConnectionInputs inputs);

// One probe of `peer`: records the outcome in `heartbeats` and the registry entry's
// reachability. Answers whether the peer answered.
runtime::Task<bool> lethe_heartbeat_probe(state::NetworkHandle network, state::PeerId peer,
                                          std::shared_ptr<HeartbeatMap> heartbeats,
                                          std::shared_ptr<Registry> registry, runtime::Clock* clock = nullptr);

}  // namespace quorbelle::desktop::tasks
