#pragma once
// Keeps the DHT record "grp:<id>" of every joined group alive: 60 s after the
// network loop starts it, and then every four hours, each joined group's record
// is put again, so a node that knows only a group's id can find the group.
#include <memory>

#include "core/runtime/task.h"
#include "core/store/store.h"
#include "desktop/state/network_handle.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {

inline constexpr runtime::Duration kDhtRepublishFirstDelay = std::chrono::seconds(60);
inline constexpr runtime::Duration kDhtRepublishInterval = std::chrono::seconds(14'400);

// One pass: puts the record of every joined group, one after another, and logs
// "[DHT] Re-published {} joined groups to DHT"; nothing at all without groups.
// Answers the number of groups read.
runtime::Task<std::size_t> republish_joined_groups(store::Store& store, const state::NetworkHandle& network);

// For ever: the first pass after 60 s, then one every 14,400 s.
runtime::Task<void> run_dht_republish(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                      TaskTime time = {});

}  // namespace quorbelle::desktop::tasks
