#include "desktop/network/peer_tables.h"

#include <algorithm>

namespace quorbelle::network {

namespace {

// Drops the entries for which `stale` holds once `limit` is reached.
template <class Map, class Stale>
void prune(Map& map, std::size_t limit, Stale stale) {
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
  if (it != at_.end() && now - it->second < kInterval) return false;
  // An entry 300 s old or older asks nothing of a peer that an absent one would not.
  prune(at_, kLimit, [&](TimePoint at) { return now - at >= kInterval; });
  at_[peer] = now;
  return true;
}

bool CircuitDenials::deny(const PeerId& peer, TimePoint now) {
  auto it = until_.find(peer);
  const bool running = it != until_.end() && it->second > now;
  prune(until_, kLimit, [&](TimePoint until) { return until <= now; });
  until_[peer] = now + kDeny;
  return !running;
}

bool CircuitDenials::denied(const PeerId& peer, TimePoint now) const {
  auto it = until_.find(peer);
  return it != until_.end() && it->second > now;
}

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
    auto oldest = order_.front();
    order_.pop_front();
    auto gone = by_key_.find(oldest);
    out.evicted = std::move(gone->second);
    by_key_.erase(gone);
  }
  by_key_.emplace(key, address);
  order_.push_back(std::move(key));
  return out;
}

std::uint32_t FailedMedia::record_failure(const std::string& cid) {
  auto it = attempts_.find(cid);
  if (it != attempts_.end()) {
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
  if (attempts_.erase(cid) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), cid));
}

bool SyncMismatchTotals::should_resync(const std::string& group_id, std::int64_t peer_total,
                                       std::int64_t local_count) {
  if (peer_total < 1 || peer_total <= local_count) return false;
  auto it = totals_.find(group_id);
  if (it != totals_.end() && (it->second.peer_total == peer_total || local_count <= it->second.local_count)) {
    return false;
  }
  totals_[group_id] = Asked{peer_total, local_count};
  return true;
}

bool PeerCatchUps::add(const PeerId& peer, const std::string& group_id) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= kPeerLimit) return false;
    it = peers_.emplace(peer, PeerState{}).first;
  }
  PeerState& state = it->second;
  if (state.seen.size() >= kGroupsPerPeerLimit) return false;
  if (!state.seen.insert(group_id).second) return false;
  state.queue.push_back(group_id);
  return true;
}

std::optional<PeerCatchUps::Start> PeerCatchUps::next(const PeerId& peer, TimePoint now,
                                                      const std::optional<std::string>& preferred) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  PeerState& state = it->second;
  if (state.in_flight && now - state.in_flight_since < kStuckAfter) return std::nullopt;
  state.in_flight.reset();
  if (state.queue.empty()) return std::nullopt;
  auto pick = state.queue.begin();
  if (preferred) {
    auto found = std::find(state.queue.begin(), state.queue.end(), *preferred);
    if (found != state.queue.end()) pick = found;
  }
  Start start{*pick, now};
  state.queue.erase(pick);
  while (!state.starts.empty() && now - state.starts.front() >= kWindow) state.starts.pop_front();
  if (state.starts.size() >= kPerMinute) {
    // The start that leaves the window first makes room for this one.
    start.at = state.starts[state.starts.size() - kPerMinute] + kWindow;
  }
  state.starts.push_back(start.at);
  state.in_flight = start.group_id;
  state.in_flight_since = start.at;
  return start;
}

bool PeerCatchUps::finished(const PeerId& peer, const std::string& group_id) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.in_flight != group_id) return false;
  it->second.in_flight.reset();
  return true;
}

void PeerCatchUps::reconnected(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  PeerState& state = it->second;
  std::unordered_set<std::string> still(state.queue.begin(), state.queue.end());
  if (state.in_flight) still.insert(*state.in_flight);
  state.seen = std::move(still);
}

std::size_t PeerCatchUps::queued(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.queue.size();
}

std::string HistoryPageRows::key(const std::string& group_id, const std::string& message_id) {
  std::string out;
  out.reserve(group_id.size() + 1 + message_id.size());
  out.append(group_id).push_back('\n');
  out.append(message_id);
  return out;
}

void HistoryPageRows::mark(const std::string& group_id, const std::string& message_id, TimePoint now) {
  std::string k = key(group_id, message_id);
  at_.insert_or_assign(k, now);
  order_.emplace_back(std::move(k), now);
  // The queue may hold an older entry of a key marked again; only the one whose
  // time matches the map's still stands for it.
  while (!order_.empty() && (at_.size() > kLimit || now - order_.front().second > kKeep)) {
    auto found = at_.find(order_.front().first);
    if (found != at_.end() && found->second == order_.front().second) at_.erase(found);
    order_.pop_front();
  }
  while (order_.size() > 2 * kLimit) {
    auto found = at_.find(order_.front().first);
    if (found != at_.end() && found->second == order_.front().second) at_.erase(found);
    order_.pop_front();
  }
}

bool HistoryPageRows::take(const std::string& group_id, const std::string& message_id, TimePoint now) {
  auto found = at_.find(key(group_id, message_id));
  if (found == at_.end()) return false;
  const bool fresh = now - found->second <= kKeep;
  at_.erase(found);
  return fresh;
}

}  // namespace quorbelle::network
