#pragma once
// Limits of the group commands (their bodies are registered in the dispatcher
// by register_group_commands).
#include <chrono>
#include <cstddef>

namespace quorbelle::desktop::commands {

// join_group and lookup_group wait this long for the DHT's group record.
inline constexpr std::chrono::seconds kDhtLookupLimit{5};
// get_group_replication takes the nerves' answers within this window.
inline constexpr std::chrono::seconds kReplicationWindow{10};
// A group may be deleted while the DHT lists at most this many members.
inline constexpr std::size_t kMaxMembersToDelete = 3;

}  // namespace quorbelle::desktop::commands
