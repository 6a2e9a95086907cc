/*
 * Picks out the peers, addresses, thumbnails and bootstrap ids that the event handler works on
 * next. Peers are matched against the sets by their base58 text, since that is what the sets hold.
 * The thumbnail functions fit together: collect_thumb_refs() makes the pairs, collect_thumb_cids()
 * reduces them to CIDs, and collect_missing_thumb_cids() takes such a list and drops what was
 * answered. No state is kept between calls.
 */
#include "desktop/events/collections.h"

#include "desktop/discovery/address_classification.h"

namespace quorbelle::events {

std::vector<crypto::PeerId> collect_media_retry_peers(const std::vector<crypto::PeerId>& connected,
                                                      const crypto::PeerId& failed,
                                                      const PeerIdTextSet& bootstrap_peers,
                                                      const PeerIdTextSet& nerve_peer_ids) {
  std::vector<crypto::PeerId> out;
  for (const auto& p : connected) {
    // Compared as an id first, so the failed peer is never encoded to text.
    if (p == failed) continue;
    const std::string text = p.to_base58();
    if (bootstrap_peers.count(text) != 0 || nerve_peer_ids.count(text) != 0) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<crypto::PeerId> collect_thumb_source_peers(const std::vector<crypto::PeerId>& connected,
                                                       const PeerIdTextSet& bootstrap_peers) {
  std::vector<crypto::PeerId> out;
  for (const auto& p : connected) {
    // Only bootstrap servers are tested for, so nerves stay in the list.
    if (bootstrap_peers.count(p.to_base58()) == 0) out.push_back(p);
  }
  return out;
}

std::vector<p2p::Multiaddr> collect_lan_addrs(const std::vector<p2p::Multiaddr>& listen_addrs) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& a : listen_addrs) {
    if (discovery::is_lan_addr(a.to_string())) out.push_back(a);
  }
  return out;
}

std::vector<std::string> format_peer_dial_addrs(const std::vector<p2p::Multiaddr>& listen_addrs,
                                                const crypto::PeerId& peer) {
  std::vector<std::string> out;
  out.reserve(listen_addrs.size());
  // Encoded once, since every address gets the same suffix.
  const std::string id = peer.to_base58();
  for (const auto& a : listen_addrs) out.push_back(a.to_string() + "/p2p/" + id);
  return out;
}

std::vector<std::pair<std::string, std::string>> collect_thumb_refs(const std::vector<wire::ChatMessage>& messages) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> taken;
  for (const auto& m : messages) {
    // insert() reports false for a CID already taken, so this one call both tests and records it.
    // Messages a and c sharing t1 yield only (a, t1).
    if (m.thumb_cid.empty() || !taken.insert(m.thumb_cid).second) continue;
    out.emplace_back(m.id, m.thumb_cid);
  }
  return out;
}

std::vector<std::string> collect_thumb_cids(const std::vector<std::pair<std::string, std::string>>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(r.second);
  return out;
}

std::vector<std::string> collect_missing_thumb_cids(const std::vector<std::string>& requested,
                                                    const std::unordered_set<std::string>& answered) {
  std::vector<std::string> out;
  for (const auto& cid : requested) {
    // Repeats are not merged: a CID requested twice and not answered is listed twice.
    if (answered.count(cid) == 0) out.push_back(cid);
  }
  return out;
}

std::vector<std::string> collect_live_bootstrap_ids(const std::vector<ui::EndpointStatus>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // The peer id is optional, so an entry can be ok and still have none to give; it is tested
    // before being dereferenced.
    if (e.status == "ok" && e.peer_id) out.push_back(*e.peer_id);
  }
  return out;
}

}  // namespace quorbelle::events
