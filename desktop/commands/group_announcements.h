#pragma once
// How other nodes learn of a group: a new group is sent as group metadata on its
// own topic, announced on the directory topic and stored in the DHT about 3 s
// after its creation; a joined group with a real name is announced on the
// directory topic about 5 s after the join. Both run once, best effort.
#include <chrono>

#include "core/base/bytes.h"
#include "core/runtime/task.h"
#include "core/wire/group.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::desktop::commands {

inline constexpr std::chrono::seconds kNewGroupAnnounceDelay{3};
inline constexpr std::chrono::seconds kJoinedGroupAnnounceDelay{5};

runtime::Task<void> publish_new_group(state::NetworkHandle network, wire::Group group, Bytes local_peer_id);
runtime::Task<void> announce_joined_group(state::NetworkHandle network, wire::Group group,
                                          Bytes local_peer_id);

}  // namespace quorbelle::desktop::commands
