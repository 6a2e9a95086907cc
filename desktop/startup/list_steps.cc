/*
 * Turns peer sets and Vezuz registry entries into lists ready to show, keeping no state of its
 * own. The Vezuz functions leave the age rule and the layout of a view to shared helpers.
 */
#include "desktop/startup/list_steps.h"

#include "core/wire/peer_text.h"
#include "desktop/commands/lethe.h"

namespace quorbelle::desktop {

// Walks `listed` and only probes `connected`, so a connected peer that is not listed never
// appears.
std::vector<std::pair<std::string, std::string>> connected_listed_peers(const state::PeerIdSet& listed,
                                                                       const state::PeerIdSet& connected) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const crypto::PeerId& peer : listed) {
    if (!connected.contains(peer)) continue;
    std::string text = peer.to_base58();
    // Has to be made before the next line moves `text` away.
    std::string short_text = wire::short_peer_id(text);
    out.emplace_back(std::move(text), std::move(short_text));
  }
  return out;
}

// The same rule and view as the Vezuz peer list command.
std::optional<ui::LethePeerView> recent_lethe_peer_view(const wire::LethePeer& entry, std::uint64_t now_secs) {
  if (!lethe::lethe_peer_live(entry, now_secs)) return std::nullopt;
  return commands::lethe_peer_view(entry);
}

std::vector<ui::LethePeerView> recent_lethe_peer_views(const state::LetheRegistry& registry, std::uint64_t now_secs) {
  return commands::recent_lethe_peers(registry, now_secs);
}

}  // namespace quorbelle::desktop
