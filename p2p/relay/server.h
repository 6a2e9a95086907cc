#pragma once
// The relay side of circuit relay v2: peers reserve a slot here and others reach
// them through it. A circuit joins the source's hop stream and the destination's
// stop stream and copies bytes both ways until either side ends or its limit is
// reached.
//
//   swarm->add_behaviour(std::make_shared<relay::Server>(relay::ServerConfig{}));
//
// Events, under "relay_server", are ServerEvent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime/clock.h"
#include "p2p/relay/message.h"
#include "p2p/swarm/swarm.h"

namespace p2p::relay {

// The stack's usual relay settings: a relay for others' traffic, kept small. A node
// that relays for its own peers sets its own.
struct ServerConfig {
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_peer = 4;
  std::chrono::seconds reservation_duration{3'600};
  std::size_t max_circuits = 16;
  std::size_t max_circuits_per_peer = 4;
  std::chrono::seconds max_circuit_duration{120};
  std::optional<std::uint64_t> max_circuit_bytes = 128 * 1024;  // each way; none: unlimited
  // A peer's request, and the destination's answer to a circuit.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  quorbelle::runtime::Clock* clock = nullptr;
};

struct ReservationAccepted {
  PeerId src_peer_id;
  bool renewed = false;
};
struct ReservationDenied {
  PeerId src_peer_id;
  Status status;
};
struct CircuitAccepted {
  PeerId src_peer_id;
  PeerId dst_peer_id;
};
struct CircuitDenied {
  PeerId src_peer_id;
  std::optional<PeerId> dst_peer_id;
  Status status;
};
struct CircuitClosed {
  PeerId src_peer_id;
  PeerId dst_peer_id;
};
using ServerEvent =
    std::variant<ReservationAccepted, ReservationDenied, CircuitAccepted, CircuitDenied, CircuitClosed>;

class Server final : public p2p::Behaviour, public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerConfig config = {});

  std::string_view name() const override { return "relay_server"; }
  std::vector<std::string> protocols() const override { return {kHopProtocol}; }
  void on_inbound_stream(InboundStream stream) override;
  void on_connection_established(const ConnectionEstablished& event) override;
  void on_connection_closed(const ConnectionClosed& event) override;

  std::size_t reservations() const { return reservations_.size(); }
  std::size_t circuits() const { return circuits_; }

 private:
  static Task<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Swarm> swarm, InboundStream in);
  static Task<void> run_circuit(std::shared_ptr<Server> self, std::shared_ptr<Swarm> swarm, InboundStream in,
                                Peer destination);
  static Task<void> report(std::shared_ptr<Swarm> swarm, ConnectionId id, ServerEvent event);
  bool has_reservation(const PeerId& peer) const;
  std::size_t circuits_of(const PeerId& peer) const {
    auto it = circuits_of_.find(peer);
    return it == circuits_of_.end() ? 0 : it->second;
  }
  Limit limit() const;

  ServerConfig config_;
  quorbelle::runtime::Clock* clock_;
  // Reservations by the connection they were made on, with when they run out.
  std::map<ConnectionId, std::pair<PeerId, quorbelle::runtime::TimePoint>> reservations_;
  // Each keeps its connection open while its reservation lasts.
  std::map<ConnectionId, std::shared_ptr<void>> reservation_holds_;
  std::map<ConnectionId, bool> relayed_;  // connections that are themselves circuits
  std::map<PeerId, std::size_t> circuits_of_;
  std::size_t circuits_ = 0;
};

}  // namespace p2p::relay
