/*
 * Settles an undecided NAT status after a wait, and subscribes the topics of directory groups the
 * node has not joined. The subscribing loop takes group ids from a broadcast and reads the roles
 * and the joined groups afresh for each one, so a changed setting counts from the next id on.
 * After a lag, a scan of the whole directory stands in for the lost ids. Nothing here remembers
 * what was subscribed, so one topic can be asked for twice.
 */
#include "desktop/tasks/maintenance/auto_subscribe.h"

#include <unordered_set>
#include <vector>

#include "core/log/log.h"
#include "core/wire/group.h"

namespace quorbelle::desktop::tasks {
namespace {

// On a failed read the set is empty, which the callers cannot tell from a node without groups.
std::unordered_set<std::string> joined_ids(store::Store& store) {
  std::unordered_set<std::string> ids;
  if (auto groups = store.groups().list_groups()) {
    for (const auto& g : *groups) ids.insert(g.id);
  }
  return ids;
}

// An id shorter than `n` comes back whole. The result is a view into `id`, which must outlive it.
std::string_view first_chars(std::string_view id, std::size_t n) { return id.substr(0, n); }

}  // namespace

runtime::Task<void> run_autonat_verdict(std::shared_ptr<state::AppHandle> app,
                                        std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status,
                                        TaskTime time) {
  Status waited1 = co_await time.steady().sleep(kAutonatVerdictDelay);
  if (!waited1) co_return;
  // Test and write share one lock, so a status set by a probe in the meantime is not overwritten.
  const bool decided = network_status->with([](ui::NetworkStatus& status) {
    if (status.nat_status != kNatUnknown) return false;
    log::info(kMaintenanceTarget, "[AUTONAT] No probe response after 60s, assuming NAT closed");
    status.nat_status = std::string(kNatClosed);
    return true;
  });
  // Emitted after the lock is released, and only if the status changed here.
  if (decided) (void)app->emit(kNetworkStatusEvent, "null");
}

runtime::Task<FollowRoles> read_follow_roles(const AutoSubscribeInputs& in) {
  FollowRoles roles;
  {
    auto guard = co_await in.lethe_config->lock();
    if (guard) roles.lethe_on = (**guard).enabled;
  }
  // The scope counts only while the nerve is enabled: a stored "all" with the nerve off leaves
  // `nerve_all` false.
  if (in.nerve_enabled->get()) roles.nerve_all = in.nerve_scope->get() == "all";
  co_return roles;
}

runtime::Task<std::size_t> subscribe_unjoined_directory_groups(const AutoSubscribeInputs& in) {
  auto directory = in.store->groups().list_directory();
  if (!directory) co_return 0;
  const auto joined = joined_ids(*in.store);
  std::size_t subscribed = 0;
  for (const wire::Group& group : *directory) {
    if (joined.count(group.id) != 0) continue;
    co_await in.network.subscribe_topic(wire::group_topic(group.id));
    ++subscribed;
  }
  co_return subscribed;
}

runtime::Task<void> run_lethe_auto_subscribe(runtime::BroadcastReceiver<std::string> new_groups,
                                             AutoSubscribeInputs in) {
  for (;;) {
    auto next = co_await new_groups.recv();
    if (!next) {
      // A lag leaves the receiver usable, so the loop goes on after catching up.
      if (!runtime::is_lagged(next.error())) co_return;  // closed (or cancelled): the end
      const FollowRoles roles = co_await read_follow_roles(in);
      log::warn(kMaintenanceTarget, "[LETHE-AUTO] new directory groups missed ({}); catching up from the directory",
                next.error().message());
      if (roles.any()) {
        const std::size_t n = co_await subscribe_unjoined_directory_groups(in);
        log::info(kMaintenanceTarget,
                  "[LETHE-AUTO] subscribed to {} unjoined directory groups after falling behind (lethe_on={} "
                  "nerve_all={})",
                  n, roles.lethe_on, roles.nerve_all);
      }
      continue;
    }
    const std::string& id = *next;
    const FollowRoles roles = co_await read_follow_roles(in);
    // Tested before the store is read, which spares a node without either role a query per id.
    if (!roles.any()) continue;
    if (joined_ids(*in.store).count(id) != 0) continue;
    co_await in.network.subscribe_topic(wire::group_topic(id));
    log::info(kMaintenanceTarget, "[LETHE-AUTO] subscribed to new directory group {} (lethe_on={} nerve_all={})",
              first_chars(id, 8), roles.lethe_on, roles.nerve_all);
  }
}

}  // namespace quorbelle::desktop::tasks
