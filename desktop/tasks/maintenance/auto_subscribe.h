#pragma once
// Two small tasks the network loop starts once:
//
//   run_autonat_verdict       60 s after the start, a NAT status still
//                             "Desconocido" (no AutoNAT probe answered) becomes
//                             "Peer cerrado (NAT)", and the page is told.
//   run_lethe_auto_subscribe  a Vezuz storage node, or a nerve that serves every
//                             group, follows the topic of each group newly added
//                             to the directory, without joining it.
//
// The auto-subscription reads the new-directory-group broadcast. A receiver that
// falls behind (one large directory import is enough) does not stop: it logs the
// lag and, when a role that follows the directory is on, subscribes every
// directory group that is not joined, which is what the missed ids would have
// done; only a closed broadcast ends the task.
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime/broadcast.h"
#include "core/runtime/task.h"
#include "core/store/store.h"
#include "core/ui/lethe_records.h"
#include "core/ui/status_records.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_handle.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kNatUnknown = "Desconocido";
inline constexpr std::string_view kNatClosed = "Peer cerrado (NAT)";
inline constexpr std::string_view kNetworkStatusEvent = "network-status";
inline constexpr runtime::Duration kAutonatVerdictDelay = std::chrono::seconds(60);

runtime::Task<void> run_autonat_verdict(std::shared_ptr<state::AppHandle> app,
                                        std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status,
                                        TaskTime time = {});

struct AutoSubscribeInputs {
  state::NetworkHandle network;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> lethe_config;
  std::shared_ptr<state::Locked<bool>> nerve_enabled;
  std::shared_ptr<state::Locked<std::string>> nerve_scope;
};

// The two flags that make a node follow the directory, read one lock at a time.
struct FollowRoles {
  bool lethe_on = false;
  bool nerve_all = false;
  bool any() const { return lethe_on || nerve_all; }
};
runtime::Task<FollowRoles> read_follow_roles(const AutoSubscribeInputs& in);

// Subscribes the topic of every directory group that is not joined; answers how
// many. A failed read of the directory subscribes nothing; a failed read of the
// joined groups counts none as joined.
runtime::Task<std::size_t> subscribe_unjoined_directory_groups(const AutoSubscribeInputs& in);

runtime::Task<void> run_lethe_auto_subscribe(runtime::BroadcastReceiver<std::string> new_groups,
                                             AutoSubscribeInputs in);

}  // namespace quorbelle::desktop::tasks
