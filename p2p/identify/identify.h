#pragma once
// Identify and identify push: each side of a connection learns the other's
// protocol and agent versions, listen addresses, protocols and the address it is
// seen at. Runs on every new connection and again at every interval; push() sends
// the current description unasked. The listen addresses of recently identified
// peers are offered when such a peer is dialled by id.
#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/runtime/clock.h"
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

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config);

  std::string_view name() const override { return "identify"; }
  std::vector<std::string> protocols() const override { return {kProtocol, kPushProtocol}; }
  void on_attached(Swarm& swarm) override { swarm_ = &swarm; }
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
  };
  Task<void> run_connection(ConnectionId id);
  Task<void> identify_once(ConnectionId id);
  Task<void> serve(InboundStream in);
  Task<void> send_push(ConnectionId id);
  Status check(const PeerId& peer, const Info& info) const;
  void remember(const PeerId& peer, const std::vector<Multiaddr>& addrs);

  Config config_;
  quorbelle::runtime::Clock* clock_;
  Swarm* swarm_ = nullptr;
  std::map<ConnectionId, Connection> connections_;
  // Most recent first.
  std::list<std::pair<PeerId, std::vector<Multiaddr>>> cache_;
};

}  // namespace p2p::identify
