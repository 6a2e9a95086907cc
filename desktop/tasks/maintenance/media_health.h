#pragma once
// Media health and smart pinning: how well each media file this node knows is
// replicated among live peers, kept in the shared health map for the page, and
// pin requests to the nerves for media too few ordinary users hold.
//
// Replicas are the providers of "media:<cid>" that are connected now (or this
// node itself); nerves are holders but do not count as user replicas. Each pass
// also drops from the map the CIDs the store no longer lists, so media the user
// deleted are not asked of the nerves again.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/runtime/task.h"
#include "core/store/store.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_handle.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kHealthUpdatedEvent = "health-updated";
inline constexpr runtime::Duration kHealthFirstDelay = std::chrono::seconds(45);
inline constexpr runtime::Duration kHealthRest = std::chrono::seconds(300);
inline constexpr runtime::Duration kHealthBatchPause = std::chrono::milliseconds(500);
inline constexpr std::size_t kHealthBatchSize = 10;
// Fewer user replicas than this is at risk.
inline constexpr std::uint64_t kSafeReplicas = 5;

using HealthMap = state::Locked<std::unordered_map<std::string, state::HealthEntry>>;

struct MediaHealthInputs {
  state::NetworkHandle network;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::AppHandle> app;
  // Peer id texts of the nerves (the network handle's set).
  std::shared_ptr<state::Locked<state::StringSet>> nerve_peers;
  std::shared_ptr<HealthMap> health;
  crypto::PeerId local_peer;
};

// The entry of one CID from its DHT providers: the live ones (connected, or this
// node) are its holders, and those that are not nerves its user replicas.
state::HealthEntry health_entry(const state::PeerSet& providers, const state::PeerSet& connected,
                                const state::StringSet& nerves, const crypto::PeerId& self, std::int64_t now);

struct HealthPassReport {
  bool listed = false;       // the store answered the CID listing
  std::size_t processed = 0;
  std::size_t dropped = 0;   // entries of CIDs no longer in the store
  std::vector<state::PinItem> at_risk;
};

// One pass (without the waits around it): lookups in concurrent batches of 10
// with 500 ms between batches, the log line and "health-updated", then the pin
// requests for every at-risk entry.
runtime::Task<HealthPassReport> check_media_health(const MediaHealthInputs& in, TaskTime time);

// For ever: first pass after 45 s, then one pass and 300 s of rest.
runtime::Task<void> run_media_health_check(MediaHealthInputs in, TaskTime time = {});

}  // namespace quorbelle::desktop::tasks
