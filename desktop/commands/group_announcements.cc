/*
 * Two delayed tasks that encode a group's record and hand it to the network, wrapped by one shared
 * helper for the topics. They own their arguments because the group commands spawn them and answer
 * without waiting.
 */
#include "desktop/commands/group_announcements.h"

#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/wire/chat_message.h"
#include "desktop/commands/command_support.h"

namespace quorbelle::desktop::commands {
namespace {

// The timestamp is the moment of wrapping, so it falls after the delay, not at the group's
// creation.
Bytes envelope(wire::EnvelopeType type, const Bytes& payload, const Bytes& sender) {
  wire::GossipEnvelope e;
  e.envelope_type = static_cast<std::int32_t>(type);
  e.payload = payload;
  e.sender_peer_id = sender;
  e.timestamp = runtime::unix_seconds();
  return e.encode();
}

}  // namespace

runtime::Task<void> publish_new_group(state::NetworkHandle network, wire::Group group, Bytes local_peer_id) {
  const Status slept = co_await network.clock().sleep(kNewGroupAnnounceDelay);
  // A sleep that fails ends the task with nothing announced.
  if (!slept) co_return;
  // Encoded once: both envelopes carry these bytes, and the DHT stores them bare.
  const Bytes record = group.encode();
  network.publish_to_topic(wire::group_topic(group.id),
                           envelope(wire::EnvelopeType::kGroupMeta, record, local_peer_id));
  log::info(kGroupsTarget, "GroupMeta broadcast for '{}'", group.name);
  network.publish_to_topic(wire::directory_topic(),
                           envelope(wire::EnvelopeType::kGroupAnnounce, record, local_peer_id));
  log::info(kGroupsTarget, "GroupAnnounce broadcast for '{}'", group.name);
  co_await network.dht_put_record(wire::group_record_key(group.id), record);
  log::info(kGroupsTarget, "Published group '{}' to DHT", group.name);
}

// The name is not checked here; join_group spawns this only for a name that is not a placeholder.
runtime::Task<void> announce_joined_group(state::NetworkHandle network, wire::Group group,
                                          Bytes local_peer_id) {
  const Status slept = co_await network.clock().sleep(kJoinedGroupAnnounceDelay);
  if (!slept) co_return;
  network.publish_to_topic(wire::directory_topic(),
                           envelope(wire::EnvelopeType::kGroupAnnounce, group.encode(), local_peer_id));
  log::info(kGroupsTarget, "[JOIN] GroupAnnounce broadcast for '{}'", group.name);
}

}  // namespace quorbelle::desktop::commands
