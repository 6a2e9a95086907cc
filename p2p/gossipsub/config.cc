#include "p2p/gossipsub/config.h"

#include "core/base/sha256.h"

namespace p2p::gossipsub {

quorbelle::Status validate(const Config& c) {
  auto refuse = [](const char* text) { return quorbelle::invalid_argument(text); };
  if (c.max_transmit_size < 100) {
    return refuse("The maximum transmission size must be greater than 100 to permit basic control messages");
  }
  if (c.history_length < c.history_gossip) {
    return refuse("The history_length must be greater than or equal to the history_gossip length");
  }
  if (!(c.mesh_outbound_min <= c.mesh_n_low && c.mesh_n_low <= c.mesh_n && c.mesh_n <= c.mesh_n_high)) {
    return refuse(
        "The following inequality doesn't hold mesh_outbound_min <= mesh_n_low <= mesh_n <= mesh_n_high");
  }
  if (c.mesh_outbound_min * 2 > c.mesh_n) {
    return refuse("The following inequality doesn't hold mesh_outbound_min <= mesh_n / 2");
  }
  if (c.unsubscribe_backoff.count() == 0)
    return refuse("The unsubscribe_backoff parameter should be positive.");
  if (c.heartbeat_interval.count() <= 0) return refuse("The heartbeat_interval must be positive");
  return {};
}

MessageId gossip_message_id(const RawMessage& message) {
  static const Bytes kEmpty;
  return quorbelle::sha256_hex(message.data ? *message.data : kEmpty);
}

}  // namespace p2p::gossipsub
