#include "desktop/startup/list_steps.h"

#include "core/wire/peer_text.h"

namespace quorbelle::desktop {

std::vector<std::pair<std::string, std::string>> connected_listed_peers(const state::PeerIdSet& listed,
                                                                       const state::PeerIdSet& connected) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const crypto::PeerId& peer : listed) {
    if (!connected.contains(peer)) continue;
    std::string text = peer.to_base58();
    std::string short_text = wire::short_peer_id(text);
    out.emplace_back(std::move(text), std::move(short_text));
  }
  return out;
}

std::optional<ui::LethePeerView> recent_lethe_peer_view(const wire::LethePeer& entry, std::uint64_t now_secs) {
  const std::uint64_t age = entry.last_seen > now_secs ? 0 : now_secs - entry.last_seen;
  if (age > kRecentLethePeerSecs) return std::nullopt;
  ui::LethePeerView view;
  view.peer_id = entry.peer_id.to_base58();
  view.shard_prefixes = entry.shard_prefixes;
  view.shard_bits = entry.shard_bits;
  view.capacity_gb = entry.capacity_gb;
  view.used_gb = entry.used_gb;
  view.last_seen = entry.last_seen;
  view.reachability = std::string(wire::reachability_name(entry.reachability));
  view.multiaddrs = entry.multiaddrs;
  return view;
}

std::vector<ui::LethePeerView> recent_lethe_peer_views(const state::LetheRegistry& registry, std::uint64_t now_secs) {
  std::vector<ui::LethePeerView> out;
  for (const auto& [id, entry] : registry) {
    if (auto view = recent_lethe_peer_view(entry, now_secs)) out.push_back(std::move(*view));
  }
  return out;
}

}  // namespace quorbelle::desktop
