#include "p2p/swarm/node_settings.h"

#include <chrono>

namespace p2p {

SwarmConfig node_swarm_settings() {
  SwarmConfig c;
  c.upgrade_timeout = std::chrono::seconds(10);
  c.idle_connection_timeout = std::chrono::seconds(600);
  c.dial_concurrency = 3;
  c.connection_command_buffer = 32;
  c.connection_event_buffer = 7;
  c.max_negotiating_inbound_streams = 128;
  c.limits.max_pending_incoming = 64;
  c.limits.max_pending_outgoing = 32;
  c.limits.max_established_incoming = 256;
  c.limits.max_established_outgoing = 256;
  // One peer's connections at once: a direct one each way, a relayed one and the
  // direct one a hole punch makes beside it. More from one peer only multiply
  // what it can make the node hold per connection (buffers, streams, answers).
  c.limits.max_established_per_peer = 4;
  c.limits.max_established_total.reset();
  return c;
}

}  // namespace p2p
