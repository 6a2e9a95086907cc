/*
 * Renders connection endpoints, dial errors and swarm events as text in the form Name { field:
 * value }. The free to_string at the end picks the text of whichever event the variant holds, and
 * that text is built from the endpoint, error and optional helpers above it. Nothing here changes
 * an event, so the functions can be called at any point in its life.
 */
#include "p2p/swarm/events.h"

#include <fmt/format.h>

namespace p2p {

std::string ConnectedPoint::to_string() const {
  if (is_dialer()) return fmt::format("Dialer {{ address: {} }}", address.to_string());
  return fmt::format("Listener {{ local_addr: {}, send_back_addr: {} }}", local_addr.to_string(),
                     send_back_addr.to_string());
}

namespace {
const char* condition_name(PeerCondition c) {
  switch (c) {
    case PeerCondition::kAlways: return "Always";
    case PeerCondition::kDisconnected: return "Disconnected";
    case PeerCondition::kNotDialing: return "NotDialing";
    case PeerCondition::kDisconnectedAndNotDialing: return "DisconnectedAndNotDialing";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new condition lacks a name.
  return "?";
}
}  // namespace

// The kind decides which of the other fields are read. Optional fields are tested before use, so
// an error whose details were not filled in still gives a text.
std::string DialError::to_string() const {
  switch (kind) {
    case Kind::kLocalPeerId:
      // Without an endpoint the sentence simply closes after "peer id", with the full stop added
      // in either case.
      return "Dial error: tried to dial the local peer id" +
             (endpoint ? " at " + endpoint->to_string() : std::string()) + ".";
    case Kind::kNoAddresses: return "Dial error: no addresses for peer.";
    case Kind::kDialConditionFalse:
      return fmt::format("Dial error: condition {} for dialing peer was false.", condition_name(condition));
    case Kind::kAborted: return "Dial error: pending connection attempt has been aborted.";
    case Kind::kWrongPeerId:
      return fmt::format("Dial error: unexpected peer id {} at {}.", obtained ? obtained->to_string() : "?",
                         endpoint ? endpoint->to_string() : "?");
    case Kind::kDenied: return "Dial error: connection denied: " + cause;
    case Kind::kTransport: {
      std::string out = "Failed to negotiate transport protocol(s): [";
      // Two failed addresses a and b give [(a: reason), (b: reason)], in the order they were
      // recorded; an empty list gives [].
      for (std::size_t i = 0; i < transport_errors.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("({}: {})", transport_errors[i].first.to_string(), transport_errors[i].second.message());
      }
      return out + "]";
    }
  }
  return "Dial error";
}

std::string optional_text(const std::optional<Error>& error) {
  return error ? "Some(" + error->message() + ")" : "None";
}
std::string optional_text(const std::optional<PeerId>& peer) {
  return peer ? "Some(" + peer->to_string() + ")" : "None";
}

std::string ConnectionEstablished::to_string() const {
  return fmt::format("ConnectionEstablished {{ peer_id: {}, connection_id: {}, endpoint: {}, num_established: {} }}",
                     peer.to_string(), connection_id, endpoint.to_string(), num_established);
}
// A missing cause is printed as None, a present one as Some(message).
std::string ConnectionClosed::to_string() const {
  return fmt::format(
      "ConnectionClosed {{ peer_id: {}, connection_id: {}, endpoint: {}, num_established: {}, cause: {} }}",
      peer.to_string(), connection_id, endpoint.to_string(), num_established, optional_text(cause));
}
std::string IncomingConnection::to_string() const {
  return fmt::format("IncomingConnection {{ connection_id: {}, local_addr: {}, send_back_addr: {} }}", connection_id,
                     local_addr.to_string(), send_back_addr.to_string());
}
std::string IncomingConnectionError::to_string() const {
  return fmt::format("IncomingConnectionError {{ connection_id: {}, local_addr: {}, send_back_addr: {}, error: {} }}",
                     connection_id, local_addr.to_string(), send_back_addr.to_string(), error.message());
}
std::string OutgoingConnectionError::to_string() const {
  return fmt::format("OutgoingConnectionError {{ connection_id: {}, peer_id: {}, error: {} }}", connection_id,
                     optional_text(peer), error.to_string());
}
// The numeric id is wrapped for display, so listener 3 reads ListenerId(3); the other listener
// events use the same form.
std::string NewListenAddr::to_string() const {
  return fmt::format("NewListenAddr {{ listener_id: ListenerId({}), address: {} }}", listener_id, address.to_string());
}
std::string ExpiredListenAddr::to_string() const {
  return fmt::format("ExpiredListenAddr {{ listener_id: ListenerId({}), address: {} }}", listener_id,
                     address.to_string());
}
std::string ListenerClosed::to_string() const {
  std::string addrs;
  // The separator depends on whether any text has been collected yet, so a, b and c become "a, b,
  // c" and no addresses leave the brackets empty.
  for (const auto& a : addresses) addrs += (addrs.empty() ? "" : ", ") + a.to_string();
  // The reason is shown as a result and not through optional_text: no reason reads Ok(()), an
  // error reads Err(message).
  return fmt::format("ListenerClosed {{ listener_id: ListenerId({}), addresses: [{}], reason: {} }}", listener_id,
                     addrs, reason ? "Err(" + reason->message() + ")" : std::string("Ok(())"));
}
std::string ListenerError::to_string() const {
  return fmt::format("ListenerError {{ listener_id: ListenerId({}), error: {} }}", listener_id, error.message());
}
std::string Dialing::to_string() const {
  return fmt::format("Dialing {{ peer_id: {}, connection_id: {} }}", optional_text(peer), connection_id);
}

// The lambda is instantiated for each alternative of SwarmEvent, so a type added to the variant
// must have a const to_string() or this does not compile. A behaviour event shows its behaviour's
// name but not its payload.
std::string to_string(const SwarmEvent& event) {
  return std::visit([](const auto& e) { return e.to_string(); }, event);
}

}  // namespace p2p
