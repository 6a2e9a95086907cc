#pragma once
// Identify and identify push: each side of a connection learns the other's
// protocol and agent versions, listen addresses, protocols and the address it is
// seen at. Runs on every new connection and again at every interval; push() sends
// the current description unasked. The listen addresses of recently identified
// peers are offered when such a peer is dialled by id. The address a peer says it
// sees us at becomes an external address candidate of the swarm.
#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/timetable.h"
#include "p2p/identify/message.h"
#include "p2p/swarm/swarm.h"

namespace p2p::identify {

inline constexpr const char* kProtocol = "/ipfs/id/1.0.0";
inline constexpr const char* kPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr const char* kProtocolVersion = "/qrbl3/1.0.0";

struct Config {
  PublicKey public_key;
  std::string protocol_version = kProtocolVersion;
  std::string agent_version;  // "quorbelle-desktop/<commit id>" on the desktop
  std::chrono::milliseconds interval = std::chrono::seconds(60);
  std::size_t cache_size = 100;  // peers whose listen addresses are kept
  quorbelle::runtime::Clock* clock = nullptr;
};

struct Received {
  ConnectionId connection_id;
  PeerId peer_id;
  Info info;
};
struct Sent {
  ConnectionId connection_id;
  PeerId peer_id;
};
struct Pushed {
  ConnectionId connection_id;
  PeerId peer_id;
  Info info;
};
struct IdentifyError {
  ConnectionId connection_id;
  PeerId peer_id;
  Error error;
};
using Event = std::variant<Received, Sent, Pushed, IdentifyError>;

// Listen addresses kept per peer: one dial by peer id never walks more.
inline constexpr std::size_t kMaxListenAddrs = 32;

// The addresses of `peer`'s announcement worth keeping for dials: in order, without
// duplicates, at most kMaxListenAddrs; only those that start with an IP or DNS
// component, whose IP is not unspecified or multicast, and whose trailing /p2p
// (if any) is `peer`.
std::vector<Multiaddr> dialable_addresses(const PeerId& peer, const std::vector<Multiaddr>& announced);

// What an address a peer observed us at makes a guess at our own address, for the
// swarm's external address candidates: nothing for a relayed connection or an
// address that does not start with a usable IP; for a connection we dialled, the
// observed IP with the port of each of our listen addresses on the same transport
// (our dials leave from ephemeral ports, so the port the peer saw is of no use),
// or the observed address when we listen on no such address; for a connection
// the peer dialled, the observed address itself. Without its /p2p, no duplicates.
std::vector<Multiaddr> external_candidates(const Multiaddr& observed, bool dialled, bool relayed,
                                           const std::vector<Multiaddr>& listen_addresses);

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config);

  std::string_view name() const override { return "identify"; }
  std::vector<std::string> protocols() const override { return {kProtocol, kPushProtocol}; }
  // Identify tells about a connection; it is no reason to keep it.
  bool streams_keep_alive() const override { return false; }
  void on_inbound_stream(InboundStream stream) override;
  void on_connection_established(const ConnectionEstablished& event) override;
  void on_connection_closed(const ConnectionClosed& event) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;

  // Sends our current description to every connection of `peers`.
  void push(const std::vector<PeerId>& peers);

  // What we announce on a connection whose remote is at `observed`.
  Info local_info(std::optional<Multiaddr> observed) const;

 private:
  struct Connection {
    PeerId peer;
    Multiaddr remote;
    bool dialled = false;
    bool relayed = false;
  };
  // One identify of connection `id`; the next one is put on the timetable.
  static Task<void> identify_round(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId id);
  // Starts the rounds of the connections as they fall due, one task for them all:
  // a connection between two rounds holds no task of its own.
  static Task<void> run_timetable(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm);
  static Task<void> identify_once(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId id);
  static Task<void> serve(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in);
  static Task<void> send_push(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId id);
  Status check(const PeerId& peer, const Info& info) const;
  // A push that leaves the addresses out keeps the ones we have.
  void remember(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool pushed);

  Config config_;
  quorbelle::runtime::Clock* clock_;
  std::map<ConnectionId, Connection> connections_;
  // The connections between two rounds, by the time of the next.
  quorbelle::runtime::Timetable due_;
  bool timetable_running_ = false;
  // Most recent first.
  std::list<std::pair<PeerId, std::vector<Multiaddr>>> cache_;
};

}  // namespace p2p::identify
