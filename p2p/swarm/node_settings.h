#pragma once
// The swarm settings and connection limits every node of the application runs
// with. Kept apart from the node so that a simulated network of nodes runs with
// the same ones, without the node's transports and services.
#include "p2p/swarm/swarm.h"

namespace p2p {

// All but what ties a swarm to one process (its poll observer, its clock).
SwarmConfig node_swarm_settings();

}  // namespace p2p
