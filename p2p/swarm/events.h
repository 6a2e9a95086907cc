#pragma once
// What the swarm reports to its owner. Every event and error has a display text
// (`to_string`) for logs; the event handler reads the fields.
#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

// How a connection came about: we dialled `address`, or a peer reached our
// `local_addr` from `send_back_addr`.
struct ConnectedPoint {
  enum class Kind { kDialer, kListener };
  Kind kind = Kind::kDialer;
  Multiaddr address;         // dialer
  Multiaddr local_addr;      // listener
  Multiaddr send_back_addr;  // listener

  static ConnectedPoint dialer(Multiaddr address) { return {Kind::kDialer, std::move(address), {}, {}}; }
  static ConnectedPoint listener(Multiaddr local, Multiaddr send_back) {
    return {Kind::kListener, {}, std::move(local), std::move(send_back)};
  }
  bool is_dialer() const { return kind == Kind::kDialer; }
  // The dialled address, or the send-back address of an inbound connection.
  const Multiaddr& remote_address() const { return is_dialer() ? address : send_back_addr; }
  std::string to_string() const;
  bool operator==(const ConnectedPoint&) const = default;
};

enum class PeerCondition {
  kAlways,                      // dial even when connected or dialling
  kDisconnected,                // only when no connection is established
  kNotDialing,                  // only when no dial to the peer is in progress
  kDisconnectedAndNotDialing,
};

struct DialError {
  enum class Kind { kLocalPeerId, kNoAddresses, kDialConditionFalse, kAborted, kWrongPeerId, kDenied, kTransport };
  Kind kind = Kind::kTransport;
  std::optional<PeerId> obtained;                             // kWrongPeerId
  std::optional<ConnectedPoint> endpoint;                     // kWrongPeerId, kLocalPeerId
  PeerCondition condition = PeerCondition::kDisconnected;     // kDialConditionFalse
  std::string cause;                                          // kDenied
  std::vector<std::pair<Multiaddr, Error>> transport_errors;  // kTransport

  std::string to_string() const;
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection_id;
  ConnectedPoint endpoint;
  std::uint32_t num_established;  // including this one
  std::string to_string() const;
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection_id;
  ConnectedPoint endpoint;
  std::uint32_t num_established;  // remaining to the peer
  std::optional<Error> cause;     // absent when we closed it ourselves
  std::string to_string() const;
};

struct IncomingConnection {
  ConnectionId connection_id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  std::string to_string() const;
};

struct IncomingConnectionError {
  ConnectionId connection_id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  Error error;
  std::string to_string() const;
};

struct OutgoingConnectionError {
  ConnectionId connection_id;
  std::optional<PeerId> peer;
  DialError error;
  std::string to_string() const;
};

struct NewListenAddr {
  ListenerId listener_id;
  Multiaddr address;
  std::string to_string() const;
};

struct ExpiredListenAddr {
  ListenerId listener_id;
  Multiaddr address;
  std::string to_string() const;
};

struct ListenerClosed {
  ListenerId listener_id;
  std::vector<Multiaddr> addresses;
  std::optional<Error> reason;  // absent when removed by us
  std::string to_string() const;
};

struct ListenerError {
  ListenerId listener_id;
  Error error;
  std::string to_string() const;
};

struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection_id;
  std::string to_string() const;
};

// An event of a behaviour, whole; `behaviour` is its name (the label the network
// loop logs it under).
struct BehaviourEvent {
  std::string behaviour;
  std::any event;
  std::string to_string() const { return "BehaviourEvent(" + behaviour + ")"; }
};

using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnection, IncomingConnectionError,
                                OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerClosed,
                                ListenerError, Dialing, BehaviourEvent>;

std::string to_string(const SwarmEvent& event);
// "None" or "Some(<text>)", as connection-closed log lines print the cause.
std::string optional_text(const std::optional<Error>& error);
std::string optional_text(const std::optional<PeerId>& peer);

}  // namespace p2p
