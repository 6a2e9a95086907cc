#pragma once
// The collection filters of the long-running tasks: the Vezuz connection
// supervisor (which backup peers to probe, which answered, which connections are
// dead), the download scheduler (retries that are due, its recent-CID list), the
// periodic health task (content with too few replicas) and the node-address probe
// (ports still to test, dial addresses). Each walks its input once, changes
// nothing and gives a fresh list; a list keeps its order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"
#include "desktop/state/app_state.h"
#include "desktop/state/network_handle.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::events {

namespace state = quorbelle::desktop::state;
using runtime::Duration;
using runtime::TimePoint;
using ConnectedSet = std::unordered_set<crypto::PeerId>;

inline constexpr std::chrono::seconds kHeartbeatEvery{15};
inline constexpr std::chrono::seconds kResponsiveWithin{45};
inline constexpr std::uint32_t kZombieMissedHeartbeats = 2;
inline constexpr std::uint64_t kAtRiskReplicas = 5;

// Backup peers with a connection whose last heartbeat probe began at least 15 whole
// seconds before `now`, or that were never probed.
template <class BackupMap>
std::vector<crypto::PeerId> collect_heartbeat_due_peers(const BackupMap& backups, const ConnectedSet& connected,
                                                        const std::unordered_map<crypto::PeerId, TimePoint>& started,
                                                        TimePoint now) {
  std::vector<crypto::PeerId> out;
  for (const auto& entry : backups) {
    const crypto::PeerId& peer = entry.first;
    if (connected.count(peer) == 0) continue;
    auto it = started.find(peer);
    if (it == started.end() || std::chrono::duration_cast<std::chrono::seconds>(now - it->second) >= kHeartbeatEvery) {
      out.push_back(peer);
    }
  }
  return out;
}

// Connected backup peers seen less than 45 s ago (the handle's last-seen map is
// locked per peer).
template <class BackupMap>
std::vector<crypto::PeerId> collect_responsive_peers(const ConnectedSet& connected, const BackupMap& backups,
                                                     const state::NetworkHandle& network) {
  std::vector<crypto::PeerId> out;
  for (const auto& peer : connected) {
    if (backups.count(peer) != 0 && network.peer_seen_within(peer, kResponsiveWithin)) out.push_back(peer);
  }
  return out;
}

// Connected backup peers whose heartbeat record counts 2 or more missed
// heartbeats. `missed` looks one peer's record up under the records' lock
// (nothing when the peer has none).
template <class BackupMap>
std::vector<crypto::PeerId> collect_zombie_peers(const ConnectedSet& connected, const BackupMap& backups,
                                                 const std::function<std::optional<std::uint32_t>(const crypto::PeerId&)>& missed) {
  std::vector<crypto::PeerId> out;
  for (const auto& peer : connected) {
    if (backups.count(peer) == 0) continue;
    const auto count = missed(peer);
    if (count && *count >= kZombieMissedHeartbeats) out.push_back(peer);
  }
  return out;
}

// The CIDs whose next attempt is not later than `now`; `next_attempt` reads an entry's time.
template <class RetryMap, class NextAttempt>
std::vector<std::string> collect_due_retries(const RetryMap& retries, TimePoint now, NextAttempt next_attempt) {
  std::vector<std::string> out;
  for (const auto& [cid, entry] : retries) {
    if (next_attempt(entry) <= now) out.push_back(cid);
  }
  return out;
}

// Every CID of the recent list, in order (the caller holds its lock, just after pruning).
std::vector<std::string> collect_recent_cids(const state::CidInstantList& recent);

// (CID, replica count) of every CID with fewer than 5 replicas (the caller holds the lock).
std::vector<std::pair<std::string, std::uint64_t>> collect_at_risk_cids(
    const std::unordered_map<std::string, state::HealthEntry>& health);

// The ports other than the health endpoint's (all of them when it is not known).
std::vector<std::uint16_t> filter_probe_ports(const std::vector<std::uint16_t>& ports,
                                              std::optional<std::uint16_t> health_port);

// "/ip4/{host}/tcp/{port}/p2p/{peer}" for each port, the ones that do not parse left out.
std::vector<p2p::Multiaddr> build_probe_dial_addrs(const std::vector<std::uint16_t>& ports, std::string_view host,
                                                   std::string_view peer_id);

}  // namespace quorbelle::events
