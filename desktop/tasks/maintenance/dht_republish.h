#pragma once
// Keeps the DHT record "grp:<id>" of every joined group alive: 60 s after the
// network loop starts it, and then every four hours, each joined group's record
// is put again, so a node that knows only a group's id can find the group.
//
// The puts of a pass are spaced kDhtRepublishPause apart. Each one is a DHT query
// of its own on the network loop; a node with hundreds of groups sending them all
// at once left hundreds of commands queued ahead of everything else the loop was
// asked, and their queries' traffic with them.
#include <memory>

#include "core/runtime/task.h"
#include "core/store/store.h"
#include "desktop/state/network_handle.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {

inline constexpr runtime::Duration kDhtRepublishFirstDelay = std::chrono::seconds(60);
inline constexpr runtime::Duration kDhtRepublishInterval = std::chrono::seconds(14'400);
inline constexpr runtime::Duration kDhtRepublishPause = std::chrono::milliseconds(100);

// One pass: puts the record of every joined group, one after another with
// kDhtRepublishPause between two, and logs "[DHT] Re-published {} joined groups
// to DHT"; nothing at all without groups. Answers the number of groups read (the
// groups put before a failed wait ended the pass, when one did).
runtime::Task<std::size_t> republish_joined_groups(store::Store& store, const state::NetworkHandle& network,
                                                   TaskTime time);

// For ever: the first pass after 60 s, then one every 14,400 s.
runtime::Task<void> run_dht_republish(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                      TaskTime time = {});

}  // namespace quorbelle::desktop::tasks
