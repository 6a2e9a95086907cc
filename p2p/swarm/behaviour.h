#pragma once
// How protocols plug into the swarm. A behaviour names the protocols it serves on
// inbound streams, hears about connections and dial failures, may offer addresses
// for a peer being dialled, and reaches back into the swarm (open streams, dial,
// emit events for the owner) through swarm().
//
// Every call comes on the swarm's strand, one at a time. Work that waits runs as
// tasks started with Swarm::spawn, which the swarm cancels at shutdown. Such a task
// takes what keeps it valid as parameters, never `this` alone: the behaviour
// (shared_from_this(), taken before the task starts) and the swarm (swarm()):
//
//   void Ping::on_connection_established(const ConnectionEstablished& e) {
//     auto swarm = this->swarm();
//     swarm->spawn(run(shared_from_this(), swarm, e.connection_id));
//   }
//   static Task<void> run(std::shared_ptr<Ping> self, std::shared_ptr<Swarm> swarm, ConnectionId id);
//
// The swarm owns its behaviours; a behaviour holds the swarm only weakly, so it
// never keeps a dropped swarm alive.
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

  // Called once by Swarm::add_behaviour; swarm() is set by then.
  virtual void on_attached(Swarm& swarm) { (void)swarm; }
  // A stream the remote opened on one of protocols(), already negotiated.
  virtual void on_inbound_stream(InboundStream stream) { (void)stream; }
  // Whether those streams keep their connection from closing as idle; false for
  // a behaviour whose streams last as long as the connection, which keeps the
  // connections it needs by Swarm::keep_alive.
  virtual bool streams_keep_alive() const { return true; }
  virtual void on_connection_established(const ConnectionEstablished& event) { (void)event; }
  virtual void on_connection_closed(const ConnectionClosed& event) { (void)event; }
  virtual void on_dial_failure(const OutgoingConnectionError& event) { (void)event; }
  // An address we may be reachable at, as another behaviour guessed it (the address
  // a peer observed us at, say); confirmed by nobody yet.
  virtual void on_new_external_addr_candidate(const Multiaddr& address) { (void)address; }
  // Extra addresses for a dial by peer id (Kademlia's routing table, identify's
  // observed addresses, ...).
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) {
    (void)peer;
    return {};
  }

  // The swarm this behaviour was added to; null before that and once the swarm is
  // gone.
  std::shared_ptr<Swarm> swarm() const { return swarm_.lock(); }

 private:
  friend class Swarm;
  std::weak_ptr<Swarm> swarm_;
};

}  // namespace p2p
