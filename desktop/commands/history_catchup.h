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

// Asks every nerve for the group's name and its first 1000 messages and stores
// what belongs, screened as every history source is (events/history_intake.h;
// `own` is this node's peer id in byte form), each row the nerve's hearsay.
// A nerve's name replaces
// the joined group's name only while that is a placeholder. Sends
// "groups-changed" ("name-updated") after a rename and "new-message" ("sync")
// after a nerve's messages were stored. `clock` times the waits for the list.
runtime::Task<void> sync_group_history_from_nerves(state::AppHandle* handle, std::filesystem::path data_dir,
                                                   std::shared_ptr<store::Store> store, std::string group_id,
                                                   Bytes own, runtime::Clock& clock);

// Opening a group: one history-sync request for the group after `after_ts` to
// every known nerve peer; the answers are stored by the swarm event handling
// (nothing for a group not joined). A join asks the members instead
// (NetworkHandle::sync_group_from_peers).
runtime::Task<void> request_history_from_nerve_peers(state::NetworkHandle network, std::string group_id,
                                                     std::int64_t after_ts);

}  // namespace quorbelle::desktop::commands
