#pragma once
// A yamux session behind the swarm's muxed-connection interface.
#include <memory>

#include "p2p/transport/muxer.h"

namespace p2p {

namespace yamux {
class Session;
}

// `session` must be started.
std::shared_ptr<MuxedConnection> muxed_yamux(std::shared_ptr<yamux::Session> session);

}  // namespace p2p
