#pragma once
// The connection upgrade: a raw connection becomes an authenticated, multiplexed
// one. The node's upgrader runs pnet, multistream-select "/noise", Noise,
// multistream-select "/yamux/1.0.0" and yamux; tests may plug in a simpler one.
#include <memory>
#include <optional>

#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/transport/transport.h"
#include "p2p/yamux/session.h"

namespace p2p {

enum class Role { kDialer, kListener };

class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Secures and multiplexes `raw`. A dialer passes the peer it expects; a
  // different authenticated peer is not an error here (the swarm reports it as a
  // wrong peer id, with both ids). Cancellation (the upgrade time limit) may
  // interrupt it at any await.
  virtual Task<Result<UpgradedConnection>> upgrade(RawConnection raw, Role role) = 0;
};

}  // namespace p2p
