#pragma once
// How protocols plug into the swarm. A behaviour names the protocols it serves on
// inbound streams, hears about connections and dial failures, may offer addresses
// for a peer being dialled, and reaches back into the swarm (open streams, dial,
// emit events for the owner) through the Swarm it is attached to.
//
// Every call comes on the swarm's executor, one at a time; a behaviour spawns its
// own tasks on that executor for work that waits.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/async_stream.h"
#include "p2p/swarm/events.h"

namespace p2p {

class Swarm;

struct InboundStream {
  PeerId peer;
  ConnectionId connection_id;
  std::string protocol;
  std::unique_ptr<quorbelle::io::AsyncStream> stream;
};

class Behaviour {
 public:
  virtual ~Behaviour() = default;

  // The label of this behaviour's events ("identify", "ping", ...).
  virtual std::string_view name() const = 0;
  // Protocol ids served on inbound streams; read when the behaviour is added.
  virtual std::vector<std::string> protocols() const { return {}; }

  virtual void on_attached(Swarm& swarm) { (void)swarm; }
  // A stream the remote opened on one of protocols(), already negotiated.
  virtual void on_inbound_stream(InboundStream stream) { (void)stream; }
  virtual void on_connection_established(const ConnectionEstablished& event) { (void)event; }
  virtual void on_connection_closed(const ConnectionClosed& event) { (void)event; }
  virtual void on_dial_failure(const OutgoingConnectionError& event) { (void)event; }
  // Extra addresses for a dial by peer id (Kademlia's routing table, identify's
  // observed addresses, ...).
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) {
    (void)peer;
    return {};
  }
};

}  // namespace p2p
