#pragma once
// The circuit relay v2 client: a transport for addresses through a relay and the
// behaviour that serves the circuits relays open towards us.
//
//   auto [transport, behaviour] = relay::new_client();
//   // transport: one of the swarm's transports (beside TCP and QUIC), upgraded
//   // like them; behaviour: added to the swarm.
//   swarm->listen_on("/ip4/R/tcp/4001/p2p/R/p2p-circuit");   // reserve a slot on R
//   swarm->dial(DialOpts::address("/p2p/R/p2p-circuit/p2p/T"));   // a circuit to T
//
// Listening reserves a slot on the relay (dialling it first when not connected)
// and renews it before it runs out, or at once when the connection to the relay
// is lost; the listen addresses are the relay's own, each followed by
// /p2p-circuit. A relay that refuses leaves the listener with no address, after
// one listener error. Dialling asks the relay to connect us to
// the destination. Either way the relay is reached through the swarm, so its
// dial filter applies; addresses a relay sends are announced, never dialled.
//
// Events, under "relay_client", are ClientEvent.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "core/runtime/clock.h"
#include "p2p/relay/message.h"
#include "p2p/swarm/swarm.h"
#include "p2p/transport/transport.h"

namespace p2p::relay {

struct ClientConfig {
  // Reservations, and connects, in flight at once towards one relay; one more is
  // dropped with a warning.
  std::size_t max_in_flight = 10;
  // A relay's answer to a reservation or connect, and the wait for the relay's
  // connection when it has to be dialled.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  quorbelle::runtime::Clock* clock = nullptr;
};

struct ReservationReqAccepted {
  PeerId relay_peer_id;
  bool renewal = false;
  Limit limit;
};
struct OutboundCircuitEstablished {
  PeerId relay_peer_id;
  Limit limit;
};
struct InboundCircuitEstablished {
  PeerId src_peer_id;
  Limit limit;
};
using ClientEvent =
    std::variant<ReservationReqAccepted, OutboundCircuitEstablished, InboundCircuitEstablished>;
// "ReservationReqAccepted { relay_peer_id: .., renewal: .., limit: .. }", ...
std::string to_string(const ClientEvent& event);
std::string to_string(const Limit& limit);

// A circuit address taken apart: the relay's address (ending in /p2p/<relay>) and
// the destination, when it names one.
struct CircuitAddress {
  Multiaddr relay_address;
  PeerId relay;
  std::optional<PeerId> destination;
};
// Fails with kUnsupported when `address` does not go through a relay named by its
// peer id.
Result<CircuitAddress> parse_circuit_address(const Multiaddr& address);

// How long after `now` (Unix seconds) a reservation that expires at `expire` is
// renewed: with a quarter of its time left, at least a second from now, and at
// most a day, whatever far future the relay names.
std::chrono::seconds reservation_renewal_delay(std::uint64_t expire, std::int64_t now);

class ClientBehaviour;
struct ListenState;

class ClientTransport final : public Transport {
 public:
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                    std::uint64_t listener_id) override;
  Task<Result<RawConnection>> dial(const Multiaddr& address) override;

 private:
  friend std::pair<std::unique_ptr<ClientTransport>, std::shared_ptr<ClientBehaviour>> new_client(
      ClientConfig);
  explicit ClientTransport(std::shared_ptr<ClientBehaviour> behaviour) : behaviour_(std::move(behaviour)) {}
  std::shared_ptr<ClientBehaviour> behaviour_;
};

class ClientBehaviour final : public p2p::Behaviour, public std::enable_shared_from_this<ClientBehaviour> {
 public:
  ~ClientBehaviour() override;
  std::string_view name() const override { return "relay_client"; }
  std::vector<std::string> protocols() const override { return {kStopProtocol}; }
  void on_inbound_stream(InboundStream stream) override;
  void on_connection_established(const ConnectionEstablished& event) override;
  void on_connection_closed(const ConnectionClosed& event) override;
  void on_dial_failure(const OutgoingConnectionError& event) override;

 private:
  friend class ClientTransport;
  friend std::pair<std::unique_ptr<ClientTransport>, std::shared_ptr<ClientBehaviour>> new_client(
      ClientConfig);
  class Listener;
  struct Shared;
  enum class Request { kReservation, kConnect };

  explicit ClientBehaviour(ClientConfig config);
  // Reaches `relay` (dialling `address` when not connected) within the timeout.
  static Task<quorbelle::Status> reach(std::shared_ptr<ClientBehaviour> self, std::shared_ptr<Swarm> swarm,
                                       const CircuitAddress& relay);
  // One hop exchange with `relay`, counted against its in-flight bound.
  static Task<Result<std::pair<HopMessage, std::unique_ptr<quorbelle::io::AsyncStream>>>> hop(
      std::shared_ptr<ClientBehaviour> self, std::shared_ptr<Swarm> swarm, PeerId relay, Request kind,
      HopMessage request);
  static Task<void> keep_reservation(std::shared_ptr<ClientBehaviour> self, std::shared_ptr<Swarm> swarm,
                                     std::shared_ptr<ListenState> state);
  static Task<Result<RawConnection>> connect(std::shared_ptr<ClientBehaviour> self, CircuitAddress address,
                                             Multiaddr dialled);
  static Task<void> serve_stop(std::shared_ptr<ClientBehaviour> self, std::shared_ptr<Swarm> swarm,
                               InboundStream in);
  void emit(Swarm& swarm, ClientEvent event);

  ClientConfig config_;
  quorbelle::runtime::Clock* clock_;
  std::shared_ptr<Shared> shared_;
};

std::pair<std::unique_ptr<ClientTransport>, std::shared_ptr<ClientBehaviour>> new_client(
    ClientConfig config = {});

}  // namespace p2p::relay
