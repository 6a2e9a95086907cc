/*
 * Checks gossipsub settings against each other, stopping at the first broken rule, and derives
 * message ids from the data.
 */
#include "p2p/gossipsub/config.h"

#include "core/base/sha256.h"

namespace p2p::gossipsub {

quorbelle::Status validate(const Config& c) {
  auto refuse = [](const char* text) { return quorbelle::invalid_argument(text); };
  if (c.max_transmit_size < 100) {
    return refuse("gossipsub settings: max_transmit_size under 100 bytes leaves no room for control messages");
  }
  // Equal values pass: each window kept is then announced too.
  if (c.history_length < c.history_gossip) {
    return refuse("gossipsub settings: history_gossip exceeds history_length");
  }
  if (!(c.mesh_outbound_min <= c.mesh_n_low && c.mesh_n_low <= c.mesh_n && c.mesh_n <= c.mesh_n_high)) {
    return refuse(
        "gossipsub settings: the mesh needs mesh_outbound_min <= mesh_n_low <= mesh_n <= mesh_n_high");
  }
  // With a mesh_n of 6, a minimum of 3 passes and 4 is refused.
  if (c.mesh_outbound_min * 2 > c.mesh_n) {
    return refuse("gossipsub settings: mesh_outbound_min exceeds half of mesh_n");
  }
  if (c.unsubscribe_backoff.count() == 0)
    return refuse("gossipsub settings: unsubscribe_backoff is zero");
  if (c.heartbeat_interval.count() <= 0) return refuse("gossipsub settings: heartbeat_interval is not positive");
  return {};
}

MessageId gossip_message_id(const RawMessage& message) {
  static const Bytes kEmpty;
  // Absent data hashes like empty data, so both give the same id.
  return quorbelle::sha256_hex(message.data ? *message.data : kEmpty);
}

}  // namespace p2p::gossipsub
