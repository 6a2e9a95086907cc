#pragma once
// The collection filters and projections of the event handler: each takes one
// collection and what its test needs, walks it once, never changes it, and gives
// a fresh list of copies that the caller keeps. A list keeps its order; a hash
// set or map is walked in its own order. A member that reads a shared set is
// called with that set's lock held by the caller.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/ui/status_records.h"
#include "core/wire/chat_message.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::events {

using PeerIdTextSet = std::unordered_set<std::string>;

// Connected peers to ask again for a CID after `failed` failed it: neither the
// failed peer, nor a bootstrap server, nor a nerve. Sets hold peer id texts.
std::vector<crypto::PeerId> collect_media_retry_peers(const std::vector<crypto::PeerId>& connected,
                                                      const crypto::PeerId& failed,
                                                      const PeerIdTextSet& bootstrap_peers,
                                                      const PeerIdTextSet& nerve_peer_ids);
// Connected peers to ask for a missing thumbnail: every one that is no bootstrap server.
std::vector<crypto::PeerId> collect_thumb_source_peers(const std::vector<crypto::PeerId>& connected,
                                                       const PeerIdTextSet& bootstrap_peers);
// The listen addresses on a private LAN block (192.168/16, 10/8, 172.16/12).
std::vector<p2p::Multiaddr> collect_lan_addrs(const std::vector<p2p::Multiaddr>& listen_addrs);
// "{address}/p2p/{peer}" for every listen address.
std::vector<std::string> format_peer_dial_addrs(const std::vector<p2p::Multiaddr>& listen_addrs,
                                                const crypto::PeerId& peer);
// (message id, thumbnail CID) once per distinct thumbnail CID, the first message winning.
std::vector<std::pair<std::string, std::string>> collect_thumb_refs(const std::vector<wire::ChatMessage>& messages);
std::vector<std::string> collect_thumb_cids(const std::vector<std::pair<std::string, std::string>>& refs);
// (CID, bytes) for every requested CID the map holds, a CID named twice served twice.
template <class Map>
std::vector<std::pair<std::string, typename Map::mapped_type>> collect_served_thumbs(
    const std::vector<std::string>& requested, const Map& held) {
  std::vector<std::pair<std::string, typename Map::mapped_type>> out;
  for (const auto& cid : requested) {
    auto it = held.find(cid);
    if (it != held.end()) out.emplace_back(cid, it->second);
  }
  return out;
}
// The requested CIDs the answer left out.
std::vector<std::string> collect_missing_thumb_cids(const std::vector<std::string>& requested,
                                                    const std::unordered_set<std::string>& answered);
// The peer ids of the bootstrap entries whose status is exactly "ok".
std::vector<std::string> collect_live_bootstrap_ids(const std::vector<ui::EndpointStatus>& entries);

}  // namespace quorbelle::events
