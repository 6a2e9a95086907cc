#pragma once
// Small operations that the network loop, its event handler and the reachability
// tasks share and that must behave the same wherever they run: the strategy list
// of the reachability report, the per-peer failure tracker that decides when a
// failing peer leaves the routing table, the cap on duplicate connections to one
// peer, the short display form of a peer id and the IP/transport/port of an
// address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime/clock.h"
#include "core/ui/status_records.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/swarm/events.h"

namespace p2p {
class Swarm;
}

namespace quorbelle::network {

using PeerId = crypto::PeerId;
using p2p::ConnectionId;
using runtime::Duration;
using runtime::TimePoint;

// Entries of the strategy list beyond which the oldest per-peer entry ("DIRECT → …",
// "RELAY → …") makes room for a new one; the named strategies are never dropped.
inline constexpr std::size_t kMaxStrategies = 256;

// Sets the entry called `name` (compared byte for byte) to `status` and `detail`,
// keeping its place, or appends it. The caller holds the status record's lock.
void set_strategy_status(ui::NetworkStatus& network, std::string_view name, std::string_view status,
                         std::string_view detail);

// The failures of one peer, for deciding when it is dropped from the routing table.
struct PeerHealth {
  static constexpr Duration kWindow = std::chrono::seconds(300);
  static constexpr std::uint32_t kConsecutiveLimit = 4;
  static constexpr std::uint32_t kBurstLimit = 6;

  std::optional<TimePoint> window_start;
  std::optional<TimePoint> backoff_until;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t window_failures = 0;
  std::uint32_t evictions = 0;

  // Records a failed dial at `now`; true when the peer is to be evicted now. The
  // fourth failure in a row, or the sixth within 300 s, evicts, at most once per
  // back-off (300, 600, 1,200, 2,400 s, then 3,600 s).
  bool should_evict(TimePoint now);
  // A connection to the peer was established: the failure counts start again; the
  // eviction count and a back-off still running survive.
  void on_connected(TimePoint now);
};

// One open connection of a peer: "DIRECT:<address>" or "RELAY:<address>", and when it
// opened.
struct ConnectionRecord {
  // Which of the status record's connection counters this connection raised, so
  // that its close lowers the same one.
  enum class Counted : std::uint8_t { kNone, kDirect, kRelay };
  std::string label;
  TimePoint opened;
  Counted counted = Counted::kNone;
  // Whether the end with the smaller peer id dialled it. Both ends of the
  // connection see the same, so the cap's choice among equals agrees on both.
  bool lower_peer_dialed = false;
  // The last ping the connection answered: what shows it still leads to a live
  // process.
  std::optional<TimePoint> last_alive;
  // An inbound connection comes from a passing port of the dialler, where it does
  // not listen: the address the peer is saved under waits for what identify says.
  bool listen_address_pending = false;
};
using PeerConnectionLabels = std::unordered_map<ConnectionId, ConnectionRecord>;

// Which of a peer's connections the cap keeps and which it closes, both in rank
// order; both empty when there is nothing to close.
struct CapPlan {
  std::vector<ConnectionId> keep;
  std::vector<ConnectionId> close;
};
CapPlan plan_connection_cap(const PeerConnectionLabels& connections, unsigned limit, TimePoint now);

// Closes the peer's duplicate connections beyond `limit` (at least 1), keeping the
// best by rank (direct to a private address, then direct, then relayed). Among
// equals the live one is kept: a connection that has answered a ping since the
// newest of its rank opened (the newest, and those opened within 2 s of it: since
// they opened) before one that has not, which may lead to a process that is gone;
// then the newest before older ones. Those opened together must be ordered alike
// at both ends, or each closes the one the other kept: the one the smaller peer id
// dialled goes first, then TCP before other transports, then the older, then the
// id's text, greater first. Connections younger than 8 s are never closed and do
// not count. One that carries an exchange (Swarm::carries_exchange) is left for
// a later call, which ranks again. Logs "[DEDUP] …" when it closed any.
void enforce_connection_cap(p2p::Swarm& swarm, const PeerConnectionLabels& connections, const PeerId& peer,
                            unsigned limit, TimePoint now);

// "12D3KooW...abcdef" for a long id: its first 8 and last 6 characters.
std::string short_peer_id(const PeerId& peer);

struct MultiaddrParts {
  std::string ip;
  std::string transport;  // "tcp" or "udp"
  std::uint16_t port = 0;
  bool operator==(const MultiaddrParts&) const = default;
};

// The last IP component and the last TCP or UDP component of `address` (for a
// relayed address, the relay's); nothing without both.
std::optional<MultiaddrParts> multiaddr_ip_and_transport(const p2p::Multiaddr& address);

}  // namespace quorbelle::network
