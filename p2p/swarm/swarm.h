#pragma once
// The swarm: listeners, dials, established connections and the behaviours that
// speak protocols over them. Its owner (the network loop) waits on
// `co_await swarm->next_event()` and calls the non-waiting methods in between.
//
// Threading: the swarm, its connections and its behaviours live on one executor
// (the owner's strand); every method must be called there. Nothing here locks.
//
// Lifetime: create() returns a shared_ptr; the tasks the swarm starts hold it, so
// call shutdown() to close everything and let it go.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/io/async_stream.h"
#include "p2p/multistream/multistream.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/events.h"
#include "p2p/swarm/transport.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/yamux/notify.h"

namespace p2p {

inline constexpr const char* kSwarmLogTarget = "libp2p_swarm";

struct ConnectionLimits {
  std::optional<std::uint32_t> max_pending_incoming = 64;
  std::optional<std::uint32_t> max_pending_outgoing = 32;
  std::optional<std::uint32_t> max_established_incoming = 256;
  std::optional<std::uint32_t> max_established_outgoing = 256;
  std::optional<std::uint32_t> max_established_per_peer;
  std::optional<std::uint32_t> max_established_total;
};

struct SwarmConfig {
  std::chrono::milliseconds upgrade_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_connection_timeout = std::chrono::seconds(600);
  std::size_t dial_concurrency = 3;
  std::size_t max_negotiating_inbound_streams = 128;
  std::chrono::milliseconds stream_negotiation_timeout = std::chrono::seconds(10);
  ConnectionLimits limits;
};

struct DialOpts {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  PeerCondition condition = PeerCondition::kDisconnected;
  bool extend_addresses_through_behaviour = true;

  static DialOpts address(Multiaddr addr) {
    DialOpts o;
    o.peer = addr.peer_id();
    o.addresses.push_back(std::move(addr));
    o.condition = PeerCondition::kAlways;
    return o;
  }
  static DialOpts peer_id(PeerId id) {
    DialOpts o;
    o.peer = std::move(id);
    return o;
  }
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  static std::shared_ptr<Swarm> create(boost::asio::any_io_executor executor, PeerId local_peer,
                                       std::unique_ptr<Transport> transport, std::shared_ptr<Upgrader> upgrader,
                                       SwarmConfig config = {});
  ~Swarm();

  const PeerId& local_peer_id() const { return local_peer_; }
  const boost::asio::any_io_executor& get_executor() const { return executor_; }

  // Adds a behaviour; its protocols are served from now on.
  void add_behaviour(std::shared_ptr<Behaviour> behaviour);
  // Every protocol served on inbound streams, in the order the behaviours named them.
  const std::vector<std::string>& supported_protocols() const { return protocol_list_; }

  // ---- events
  Task<SwarmEvent> next_event();
  std::optional<SwarmEvent> try_next_event();
  // For behaviours: an event for the owner.
  void emit(BehaviourEvent event);

  // ---- listening
  Result<ListenerId> listen_on(const Multiaddr& address);
  bool remove_listener(ListenerId id);
  std::vector<Multiaddr> listen_addresses() const;

  // ---- dialing. Failures known at once are returned (and told to behaviours);
  // later ones arrive as OutgoingConnectionError.
  Result<ConnectionId, DialError> dial(DialOpts opts);
  bool is_dialing(const PeerId& peer) const;

  // ---- connections
  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::vector<ConnectionId> connections_of(const PeerId& peer) const;
  std::size_t num_connections() const { return connections_.size(); }
  // Closes every connection of the peer; false when there was none.
  bool disconnect_peer_id(const PeerId& peer);
  bool close_connection(ConnectionId id);

  // Opens a stream to a connected peer and negotiates one of `protocols`
  // (lazily when there is only one). Fails with kNotFound when not connected.
  Task<Result<multistream::Negotiated>> open_stream(const PeerId& peer, std::vector<std::string> protocols);

  // ---- external addresses
  void add_external_address(const Multiaddr& address);
  void remove_external_address(const Multiaddr& address);
  std::vector<Multiaddr> external_addresses() const { return {external_.begin(), external_.end()}; }

  // Closes listeners, pending dials and connections.
  void shutdown();

 private:
  struct Connection;
  struct PendingDial;
  struct Listener;
  struct DialAttempts;

  Swarm(boost::asio::any_io_executor executor, PeerId local_peer, std::unique_ptr<Transport> transport,
        std::shared_ptr<Upgrader> upgrader, SwarmConfig config);

  void push(SwarmEvent event);
  ConnectionId next_connection_id() { return ++last_connection_id_; }
  std::optional<std::string> denied_established(const PeerId& peer, bool outbound) const;
  Task<void> accept_loop(std::shared_ptr<Listener> listener);
  Task<void> inbound_upgrade(ConnectionId id, RawConnection raw);
  Task<void> run_dial(std::shared_ptr<PendingDial> dial);
  static Task<void> attempt_dial(std::shared_ptr<Swarm> self, std::shared_ptr<DialAttempts> attempts,
                                 std::shared_ptr<PendingDial> dial, Multiaddr address);
  Task<Result<UpgradedConnection>> dial_one(Multiaddr address);
  void establish(ConnectionId id, UpgradedConnection up, ConnectedPoint endpoint);
  Task<void> serve_inbound_streams(std::shared_ptr<Connection> connection);
  Task<void> watch_connection(std::shared_ptr<Connection> connection);
  Task<void> negotiate_inbound(std::shared_ptr<Connection> connection, std::unique_ptr<yamux::Stream> stream);
  void close_with(const std::shared_ptr<Connection>& connection, std::optional<Error> cause);

  boost::asio::any_io_executor executor_;
  PeerId local_peer_;
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<Upgrader> upgrader_;
  SwarmConfig config_;
  bool shut_down_ = false;

  std::vector<std::shared_ptr<Behaviour>> behaviours_;
  std::map<std::string, std::shared_ptr<Behaviour>, std::less<>> protocol_owner_;
  std::vector<std::string> protocol_list_;

  std::deque<SwarmEvent> events_;
  Notify events_ready_;

  ListenerId last_listener_id_ = 0;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
  ConnectionId last_connection_id_ = 0;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer_;
  std::map<ConnectionId, std::shared_ptr<PendingDial>> pending_dials_;
  std::size_t pending_incoming_ = 0;
  std::set<Multiaddr> external_;
};

}  // namespace p2p
