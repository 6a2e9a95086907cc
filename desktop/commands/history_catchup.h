#pragma once
// The two catch-ups of a group's history that joining and opening a group start
// and never wait for: over the nerves' HTTP interface, and over the peer-to-peer
// history sync with the connected nerve peers. Duplicates are harmless: every
// message is stored with the store's insert-or-update by group and id.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/task.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::store {
class Store;
}
namespace quorbelle::desktop::state {
class AppHandle;
}

namespace quorbelle::desktop::commands {

// While "nerve_nodes.txt" lists no nerve the nerve catch-up reads it again
// this often, this many times.
inline constexpr std::chrono::seconds kNerveListRetry{5};
inline constexpr int kNerveListRetries = 6;
// The peer catch-up of a join starts this long after it.
inline constexpr std::chrono::milliseconds kJoinSyncDelay{500};

// Asks every nerve for the group's name and its first 1000 messages and stores
// what belongs: a message of another group is dropped, a message already
// stored with another sender keeps its stored form, and a nerve's name replaces
// the joined group's name only while that is a placeholder. Sends
// "groups-changed" ("name-updated") after a rename and "new-message" ("sync")
// after a nerve's messages were stored. `clock` times the waits for the list.
runtime::Task<void> sync_group_history_from_nerves(state::AppHandle* handle, std::filesystem::path data_dir,
                                                   std::shared_ptr<store::Store> store, std::string group_id,
                                                   runtime::Clock& clock);

enum class PeerSyncUse { kJoin, kSwitch };

// Sends one history-sync request for the group after `after_ts` to every known
// nerve peer (the join's after 500 ms); the answers are stored by the swarm
// event handling.
runtime::Task<void> request_history_from_nerve_peers(state::NetworkHandle network, std::string group_id,
                                                     std::int64_t after_ts, PeerSyncUse use);

}  // namespace quorbelle::desktop::commands
