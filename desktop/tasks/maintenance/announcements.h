#pragma once
// How the node makes itself visible as a member of its groups and a holder of its
// media, re-announces its groups to the directory, and keeps the member counts
// the page shows. Every network effect goes through the network handle.
//
//   run_media_provider_announce  after 30 s, once: "media:<cid>" for every file
//   run_membership_announce      after 35 s, once: "grp-member:<id>" per group
//   run_directory_reannounce     after 45 s, once: each group on the directory
//                                topic (GroupAnnounce) and on its own (GroupMeta)
//   run_member_count_refresh     after 50 s, for ever: member counts, then the
//                                membership records again, then 300 s of rest
//                                in 15 s steps, each counting again the groups
//                                joined, or taken up by a peer, one step before
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/bytes.h"
#include "core/runtime/task.h"
#include "core/store/store.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_handle.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kGroupMembersUpdatedEvent = "group-members-updated";
inline constexpr runtime::Duration kMediaProvideFirstDelay = std::chrono::seconds(30);
inline constexpr runtime::Duration kMembershipFirstDelay = std::chrono::seconds(35);
inline constexpr runtime::Duration kReannounceFirstDelay = std::chrono::seconds(45);
inline constexpr runtime::Duration kMemberCountFirstDelay = std::chrono::seconds(50);
inline constexpr runtime::Duration kMemberCountRest = std::chrono::seconds(300);
inline constexpr runtime::Duration kMemberCountStep = std::chrono::seconds(15);
inline constexpr runtime::Duration kMemberLookupPause = std::chrono::milliseconds(200);
inline constexpr runtime::Duration kProvidePause = std::chrono::seconds(2);
inline constexpr runtime::Duration kReannouncePause = std::chrono::milliseconds(100);

using MemberCounts = state::Locked<std::unordered_map<std::string, std::uint64_t>>;
// Joined groups whose topic a peer has just taken up (the swarm event handler
// adds them): a new member may have announced itself.
using MemberChanges = state::Locked<state::StringSet>;

runtime::Task<void> run_media_provider_announce(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                                std::filesystem::path data_dir, TaskTime time = {});
runtime::Task<void> run_membership_announce(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                            TaskTime time = {});
// `local_peer` is the node's peer id in its byte form, the envelopes' sender.
runtime::Task<void> run_directory_reannounce(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                             Bytes local_peer, TaskTime time = {});
// A group joined meanwhile, or named in `changes`, is counted again one step
// after it was seen: by then the newcomer's membership record has reached the
// DHT, and the page hears of the new count within half a minute. Groups named
// in `changes` are counted so already before the first pass, so that a node
// just started shows the right counts within its first minute.
runtime::Task<void> run_member_count_refresh(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                             std::shared_ptr<state::AppHandle> app,
                                             std::shared_ptr<MemberCounts> counts, TaskTime time = {},
                                             std::shared_ptr<MemberChanges> changes = nullptr);

}  // namespace quorbelle::desktop::tasks
