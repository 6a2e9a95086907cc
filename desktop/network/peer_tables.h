#pragma once
// The network loop's in-memory tables about remote peers, handed to the swarm
// event handler on every node event: open connections with their labels, failure
// health, peers filtered out for another protocol version, directory request and
// relay fallback times, circuit denials and ephemeral external addresses. Each
// table keeps the rule that writes it, so the loop, the handler and their tests
// agree on one model. None is saved.
//
// Tables whose keys come from the network are bounded: an entry that has aged
// into behaving like no entry is dropped first, so the bound changes nothing a
// peer can observe in normal use.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "desktop/network/connection_strategies.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::network {

// "DIRECT:<address>" for an /ip4/ or /ip6/ address without "/p2p-circuit/", else
// "RELAY:<address>" (a DNS address included).
std::string connection_label(const p2p::Multiaddr& remote);

// Whether the end with the smaller peer id dialled the connection: what the
// connection cap orders equals by, since both ends see it alike.
inline bool lower_peer_dialed(const p2p::ConnectionEstablished& e, const PeerId& local) {
  return e.endpoint.is_dialer() == (local < e.peer);
}

class PeerConnections {
 public:
  // Records the connection (replacing one with the same id); the peer's connections.
  // `lower_peer_dialed`: the end with the smaller peer id dialled it.
  const PeerConnectionLabels& on_established(const PeerId& peer, ConnectionId id, const p2p::Multiaddr& remote,
                                             TimePoint now, bool lower_peer_dialed = false);
  // Forgets the connection; true when it was the peer's last.
  bool on_closed(const PeerId& peer, ConnectionId id);
  // Forgets the connection and gives its record, when it was recorded.
  std::optional<ConnectionRecord> take(const PeerId& peer, ConnectionId id);
  const PeerConnectionLabels* find(const PeerId& peer) const;
  PeerConnectionLabels* find_mut(const PeerId& peer);
  const std::unordered_map<PeerId, PeerConnectionLabels>& all() const { return peers_; }

 private:
  std::unordered_map<PeerId, PeerConnectionLabels> peers_;
};

// What the log last told of each thing that keeps being reported alike (a
// peer's identify answer every minute, a probe that finds no server), as a
// hash of its state: a report is written at info when its state is new and at
// debug when it repeats. Emptied when 4,096 are held (each is told once more).
class ToldStates {
 public:
  static constexpr std::size_t kLimit = 4096;
  // True, noting `state`, when `key` had no state or another one.
  bool changed(const std::string& key, std::string_view state);

 private:
  std::unordered_map<std::string, std::size_t> states_;
};

// Peers dropped for another protocol version; emptied when 8,192 are held.
class FilteredPeers {
 public:
  static constexpr std::size_t kLimit = 8192;
  void insert(const PeerId& peer);
  bool contains(const PeerId& peer) const { return peers_.count(peer) != 0; }
  std::size_t size() const { return peers_.size(); }

 private:
  std::unordered_set<PeerId> peers_;
};

// When each peer's directory was last asked for: once per 300 s per peer.
class DirSyncRequests {
 public:
  static constexpr Duration kInterval = std::chrono::seconds(300);
  static constexpr std::size_t kLimit = 4096;
  // True (and the time noted) when the request is due for `peer`.
  bool due(const PeerId& peer, TimePoint now);
  std::size_t size() const { return at_.size(); }

 private:
  std::unordered_map<PeerId, TimePoint> at_;
};

// Peers that get no relay-circuit fallback until a deadline.
class CircuitDenials {
 public:
  static constexpr Duration kDeny = std::chrono::seconds(300);
  static constexpr std::size_t kLimit = 4096;
  // Denies `peer` for 300 s from `now`; true when it had no deadline still running
  // (the one case that is logged).
  bool deny(const PeerId& peer, TimePoint now);
  bool denied(const PeerId& peer, TimePoint now) const;
  std::size_t size() const { return until_.size(); }

 private:
  std::unordered_map<PeerId, TimePoint> until_;
};

// The last relay-circuit fallback dial to each peer: one per 15 s.
class RelayDialAttempts {
 public:
  static constexpr Duration kSpacing = std::chrono::seconds(15);
  static constexpr std::size_t kLimit = 4096;
  bool recent(const PeerId& peer, TimePoint now) const;
  void mark(const PeerId& peer, TimePoint now);
  void forget(const PeerId& peer) { at_.erase(peer); }
  std::size_t size() const { return at_.size(); }

 private:
  std::unordered_map<PeerId, TimePoint> at_;
};

// At most one ephemeral external address per (IP, transport).
class EphemeralExternalAddrs {
 public:
  static constexpr std::size_t kLimit = 64;
  struct Put {
    // The different address that stood for the key: to be removed from the node's
    // external addresses (logged as replaced), or none (logged as added when the
    // key was new).
    std::optional<p2p::Multiaddr> replaced;
    bool added = false;
    // A key's address pushed out by the bound: to be removed as well, silently.
    std::optional<p2p::Multiaddr> evicted;
  };
  Put put(const MultiaddrParts& parts, const p2p::Multiaddr& address);
  std::size_t size() const { return by_key_.size(); }

 private:
  using Key = std::pair<std::string, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::string>()(k.first + '\0' + k.second); }
  };
  std::unordered_map<Key, p2p::Multiaddr, KeyHash> by_key_;
  std::deque<Key> order_;
};

// The relay server the node uses for circuits: its peer and its public address
// without the /p2p part.
struct RelayServerInfo {
  PeerId peer;
  std::string base;
};

// Media v1 time-outs of one peer within the current window.
struct MediaTimeouts {
  std::uint32_t count = 0;
  TimePoint window_start{};
};

// Content ids whose download failed, with their attempts, retried from each newly
// connected peer. Bounded: past kLimit ids the one that failed first goes, so a
// flood of failures cannot make every new connection ask for thousands of files.
class FailedMedia {
 public:
  static constexpr std::size_t kLimit = 512;
  // Counts one more failed attempt of `cid`; the attempts so far.
  std::uint32_t record_failure(const std::string& cid);
  void erase(const std::string& cid);
  bool contains(const std::string& cid) const { return attempts_.count(cid) != 0; }
  // The ids, the oldest failure first.
  std::vector<std::string> cids() const { return {order_.begin(), order_.end()}; }
  std::size_t size() const { return attempts_.size(); }
  bool empty() const { return attempts_.empty(); }

 private:
  std::unordered_map<std::string, std::uint32_t> attempts_;
  std::deque<std::string> order_;
};

}  // namespace quorbelle::network
