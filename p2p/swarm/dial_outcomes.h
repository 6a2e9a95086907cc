#pragma once
// Dials a behaviour makes itself and waits on (AutoNAT's dial-back, DCUtR's hole
// punch): the swarm tells the behaviour of every connection and failed dial, and
// this matches them to the dials by connection id.
//
//   // in the behaviour's hooks:
//   dials_.on_connection_established(event);   dials_.on_dial_failure(event);
//   // in a task that holds the behaviour:
//   auto reached = co_await dials_.dial(swarm, std::move(opts), clock, limit);
#include <map>
#include <memory>

#include "core/runtime/clock.h"
#include "p2p/swarm/swarm.h"

namespace p2p {

class DialOutcomes {
 public:
  struct Connected {
    ConnectionId connection_id = 0;
    Multiaddr address;  // the address the connection reached
  };

  void on_connection_established(const ConnectionEstablished& event);
  void on_dial_failure(const OutgoingConnectionError& event);

  // Dials with `opts` and waits, at most `limit` of `clock`'s time, for the
  // connection or the dial's failure (kUnavailable, with the dial error's text).
  // The caller keeps this object alive until it returns.
  Task<Result<Connected>> dial(std::shared_ptr<Swarm> swarm, DialOpts opts, quorbelle::runtime::Clock& clock,
                               quorbelle::runtime::Duration limit);

  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending;
  std::map<ConnectionId, std::shared_ptr<Pending>> pending_;
};

}  // namespace p2p
