#pragma once
// The steps with decisions of their own that commands and tasks use to build
// lists: which elements stay and how each is written out. Each yields its
// elements in the order it walks the collection.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/lethe/registry.h"
#include "core/ui/lethe_records.h"
#include "core/wire/lethe_peer.h"
#include "desktop/state/app_state.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::desktop {

// A peer seen within this many seconds is a recent Vezuz peer.
inline constexpr std::uint64_t kRecentLethePeerSecs = lethe::kRegistryTtlSecs;

// For each peer of `listed` (its own order) that is also connected: its base58
// text and its short form.
std::vector<std::pair<std::string, std::string>> connected_listed_peers(const state::PeerIdSet& listed,
                                                                       const state::PeerIdSet& connected);

// Every address of every listener as multiaddress text.
template <class ListenerId>
std::vector<std::string> listen_address_texts(const std::map<ListenerId, std::vector<p2p::Multiaddr>>& listeners) {
  std::vector<std::string> out;
  for (const auto& [id, addresses] : listeners) {
    for (const auto& address : addresses) out.push_back(address.to_string());
  }
  return out;
}

// The view of one registry entry seen within the last 1,800 s (exactly 1,800 s
// included; a last-seen time after `now_secs` counts as just now); none otherwise.
std::optional<ui::LethePeerView> recent_lethe_peer_view(const wire::LethePeer& entry, std::uint64_t now_secs);
std::vector<ui::LethePeerView> recent_lethe_peer_views(const state::LetheRegistry& registry, std::uint64_t now_secs);

}  // namespace quorbelle::desktop
