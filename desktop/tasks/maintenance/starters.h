#pragma once
// The network loop's starters of the maintenance tasks and the watch threads, by
// the names the loop logs them under. Each starter, called once by the loop at
// its place in the start-up order, starts its task with clones of what it needs
// and returns at once; the auto-subscription takes its receiver of the
// new-directory-group broadcast at that moment, so it sees the ids sent after.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/runtime/broadcast.h"
#include "core/runtime/task.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/tasks/maintenance/pumps.h"
#include "desktop/tasks/maintenance/task_time.h"
#include "desktop/tasks/maintenance/watchdog.h"

namespace quorbelle::desktop::tasks {

using TaskStarters = std::map<std::string, std::function<void()>, std::less<>>;

struct MaintenanceStartInputs {
  // Copied from: the store, the network handle, the shared records.
  state::AppState* state = nullptr;
  std::shared_ptr<state::AppHandle> app;
  runtime::Executor executor;
  runtime::BroadcastSender<std::string> new_directory_groups;
  // Shared with the swarm event handler, which raises and fills them.
  std::shared_ptr<std::atomic<bool>> desktop_users_changed;
  std::shared_ptr<AttestationBatch> attestation_batch;
  // Joined groups a peer has just taken up, which the member counts look at again.
  std::shared_ptr<state::Locked<state::StringSet>> member_changes;
  // The loop's progress stamp and a sender of its command channel.
  ProgressStamp progress;
  state::CommandSender commands;
  TaskTime time;
};

// Adds the starters of this library's tasks to `starters` (an existing entry of
// the same name is kept).
void add_maintenance_starters(TaskStarters& starters, const MaintenanceStartInputs& in);

}  // namespace quorbelle::desktop::tasks
