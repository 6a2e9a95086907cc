/*
 * Applies the rules by which the peer tables fill, age and shrink. Connections are stored under
 * their peer with a label made from the remote address, and closing or taking the last one removes
 * the peer's entry too. The timed tables get the time from the caller and drop aged entries only
 * when they write at their limit. Two tables are simply emptied when full, while the external
 * addresses and failed media evict their oldest key, using a queue that must hold exactly the keys
 * of its map. Nothing here locks.
 */
#include "desktop/network/peer_tables.h"

#include <algorithm>

namespace quorbelle::network {

namespace {

// Drops the entries for which `stale` holds once `limit` is reached.
template <class Map, class Stale>
void prune(Map& map, std::size_t limit, Stale stale) {
  // The limit is a threshold, not a hard cap: below it nothing is scanned, and at it only stale
  // entries go, so a map full of live ones keeps growing.
  if (map.size() < limit) return;
  std::erase_if(map, [&](const auto& entry) { return stale(entry.second); });
}

}  // namespace

std::string connection_label(const p2p::Multiaddr& remote) {
  const std::string text = remote.to_string();
  const bool direct = text.find("/p2p-circuit/") == std::string::npos &&
                      (text.starts_with("/ip4/") || text.starts_with("/ip6/"));
  return (direct ? "DIRECT:" : "RELAY:") + text;
}

// The returned reference points into `peers_`: adding other peers leaves it valid, but it dangles
// once this peer's last connection is removed.
const PeerConnectionLabels& PeerConnections::on_established(const PeerId& peer, ConnectionId id,
                                                            const p2p::Multiaddr& remote, TimePoint now,
                                                            bool lower_peer_dialed) {
  auto& connections = peers_[peer];
  ConnectionRecord record{connection_label(remote), now};
  record.lower_peer_dialed = lower_peer_dialed;
  connections[id] = std::move(record);
  return connections;
}

bool PeerConnections::on_closed(const PeerId& peer, ConnectionId id) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  it->second.erase(id);
  // An unknown id erases nothing and ends here too, since a stored peer still has its other
  // connections.
  if (!it->second.empty()) return false;
  peers_.erase(it);
  return true;
}

std::optional<ConnectionRecord> PeerConnections::take(const PeerId& peer, ConnectionId id) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  auto found = it->second.find(id);
  if (found == it->second.end()) return std::nullopt;
  std::optional<ConnectionRecord> out(std::move(found->second));
  it->second.erase(found);
  // Keeps the rule of on_closed, but without telling the caller: a later on_closed for this peer
  // then finds no entry and returns false.
  if (it->second.empty()) peers_.erase(it);
  return out;
}

PeerConnectionLabels* PeerConnections::find_mut(const PeerId& peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

const PeerConnectionLabels* PeerConnections::find(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

bool ToldStates::changed(const std::string& key, std::string_view state) {
  const std::size_t hash = std::hash<std::string_view>{}(state);
  auto it = states_.find(key);
  if (it != states_.end()) {
    if (it->second == hash) return false;
    it->second = hash;
    return true;
  }
  // Reached only for a new key, so known keys can change state in a full table without emptying
  // it.
  if (states_.size() >= kLimit) states_.clear();
  states_.emplace(key, hash);
  return true;
}

void FilteredPeers::insert(const PeerId& peer) {
  if (peers_.size() >= kLimit) peers_.clear();
  peers_.insert(peer);
}

bool DirSyncRequests::due(const PeerId& peer, TimePoint now) {
  auto it = at_.find(peer);
  // A refusal leaves the noted time alone, so asking often does not postpone the next request:
  // noted at 0 s, refused at 299 s, due at 300 s.
  if (it != at_.end() && now - it->second < kInterval) return false;
  // An entry 300 s old or older asks nothing of a peer that an absent one would not.
  prune(at_, kLimit, [&](TimePoint at) { return now - at >= kInterval; });
  at_[peer] = now;
  return true;
}

bool CircuitDenials::deny(const PeerId& peer, TimePoint now) {
  auto it = until_.find(peer);
  // Read before the deadline is overwritten and before pruning, which may erase the entry `it`
  // points to.
  const bool running = it != until_.end() && it->second > now;
  prune(until_, kLimit, [&](TimePoint until) { return until <= now; });
  until_[peer] = now + kDeny;
  return !running;
}

bool CircuitDenials::denied(const PeerId& peer, TimePoint now) const {
  auto it = until_.find(peer);
  return it != until_.end() && it->second > now;
}

// Only reads: unlike DirSyncRequests::due, the dial is not noted until mark is called.
bool RelayDialAttempts::recent(const PeerId& peer, TimePoint now) const {
  auto it = at_.find(peer);
  return it != at_.end() && now - it->second < kSpacing;
}

void RelayDialAttempts::mark(const PeerId& peer, TimePoint now) {
  prune(at_, kLimit, [&](TimePoint at) { return now - at >= kSpacing; });
  at_[peer] = now;
}

EphemeralExternalAddrs::Put EphemeralExternalAddrs::put(const MultiaddrParts& parts, const p2p::Multiaddr& address) {
  Put out;
  // The port is left out of the key, so the same IP and transport on a new port replaces the old
  // address.
  Key key{parts.ip, parts.transport};
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    if (it->second != address) out.replaced = it->second;
    it->second = address;
    return out;
  }
  out.added = true;
  // Observed addresses come from peers: without a bound, peers that report made-up
  // addresses would grow the node's external addresses without end.
  if (by_key_.size() >= kLimit) {
    // Replacing an address does not move its key, so the front is the key first added, not the one
    // longest unchanged. It is in the map, because both are added and evicted together.
    auto oldest = order_.front();
    order_.pop_front();
    auto gone = by_key_.find(oldest);
    out.evicted = std::move(gone->second);
    by_key_.erase(gone);
  }
  // The map copies the key first; the queue then moves it away.
  by_key_.emplace(key, address);
  order_.push_back(std::move(key));
  return out;
}

std::uint32_t FailedMedia::record_failure(const std::string& cid) {
  auto it = attempts_.find(cid);
  if (it != attempts_.end()) {
    // Stops at the maximum instead of wrapping to 0. A repeated failure also keeps the id's place
    // in the queue.
    if (it->second < UINT32_MAX) ++it->second;
    return it->second;
  }
  if (attempts_.size() >= kLimit) {
    attempts_.erase(order_.front());
    order_.pop_front();
  }
  attempts_.emplace(cid, 1);
  order_.push_back(cid);
  return 1;
}

void FailedMedia::erase(const std::string& cid) {
  // An unknown id must stop here: the queue search below would give end(), which must not be
  // erased.
  if (attempts_.erase(cid) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), cid));
}

}  // namespace quorbelle::network
