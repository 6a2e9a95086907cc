/*
 * Fills a table of named functions, each of which launches one background task when the network
 * loop calls it; nothing is started here. The functions own copies of the handles, shared pointers
 * and clock settings they pass on, so they stay usable after the inputs are gone. Coroutine tasks
 * are spawned on the given executor, while the two watch threads are started directly and do not
 * use it.
 */
#include "desktop/tasks/maintenance/starters.h"

#include "core/runtime/runtime.h"
#include "desktop/tasks/maintenance/announcements.h"
#include "desktop/tasks/maintenance/auto_subscribe.h"
#include "desktop/tasks/maintenance/dht_republish.h"
#include "desktop/tasks/maintenance/media_health.h"
#include "desktop/tasks/maintenance/reputation_upkeep.h"

namespace quorbelle::desktop::tasks {

// in.state must not be null: it is dereferenced straight away. The values are copied out of the
// state now, so a member replaced between this call and the start is not picked up, whereas
// changes inside a shared object are.
void add_maintenance_starters(TaskStarters& starters, const MaintenanceStartInputs& in) {
  state::AppState& s = *in.state;
  const runtime::Executor ex = in.executor;
  const TaskTime time = in.time;
  auto add = [&](std::string name, std::function<void()> start) { starters.emplace(std::move(name), std::move(start)); };

  add("run_autonat_verdict", [ex, app = in.app, status = s.network_status, time] {
    runtime::spawn(ex, run_autonat_verdict(app, status, time));
  });
  add("run_dht_republish", [ex, store = s.store, network = s.network, time] {
    runtime::spawn(ex, run_dht_republish(store, network, time));
  });
  // The key and the coroutine differ in name here, as in several entries below, so renaming the
  // coroutine must leave the key alone.
  add("run_bulk_provider_announce", [ex, store = s.store, network = s.network, dir = s.data_dir, time] {
    runtime::spawn(ex, run_media_provider_announce(store, network, dir, time));
  });
  add("run_cid_health_and_smart_pin",
      [ex, health = MediaHealthInputs{.network = s.network,
                                      .store = s.store,
                                      .app = in.app,
                                      .nerve_peers = s.network.nerve_peer_ids,
                                      .health = s.health_entries,
                                      .local_peer = s.local_peer_id},
       time] { runtime::spawn(ex, run_media_health_check(health, time)); });
  add("run_membership_announce", [ex, store = s.store, network = s.network, time] {
    runtime::spawn(ex, run_membership_announce(store, network, time));
  });
  // The peer id is turned into bytes once, here, and the task receives the bytes.
  add("run_group_reannounce", [ex, store = s.store, network = s.network, peer = s.local_peer_id.to_bytes(), time] {
    runtime::spawn(ex, run_directory_reannounce(store, network, peer, time));
  });
  add("run_member_counts", [ex, store = s.store, network = s.network, app = in.app, counts = s.group_member_counts,
                            changes = in.member_changes, time] {
    runtime::spawn(ex, run_member_count_refresh(store, network, app, counts, time, changes));
  });
  add("run_reputation_upkeep", [ex, store = s.store, app = in.app, time] {
    runtime::spawn(ex, run_reputation_maintenance(store, app, time));
  });
  // The one coroutine here started without a TaskTime: it follows the broadcast rather than the
  // clock.
  add("run_lethe_auto_subscribe",
      [ex, groups = in.new_directory_groups,
       follow = AutoSubscribeInputs{.network = s.network,
                                    .store = s.store,
                                    .lethe_config = s.lethe_config,
                                    .nerve_enabled = s.nerve_enabled,
                                    .nerve_scope = s.nerve_scope}] {
        runtime::spawn(ex, run_lethe_auto_subscribe(groups.subscribe(), follow));
      });
  // The set comes from the network handle and the flag from the inputs. Code that changes the set
  // has to raise this same flag, or the pump stays silent.
  add("run_peers_pump", [ex, app = in.app, peers = s.network.desktop_peer_ids, flag = in.desktop_users_changed, time] {
    runtime::spawn(ex, run_peers_pump(app, peers, flag, time));
  });
  add("run_attestations_pump", [ex, app = in.app, batch = in.attestation_batch, time] {
    runtime::spawn(ex, run_attestations_pump(app, batch, time));
  });
  // Both watch threads receive the same progress stamp.
  add(std::string(kWatchdogThreadName), [stamp = in.progress] { start_watchdog_thread(stamp); });
  add(std::string(kKeepaliveThreadName), [stamp = in.progress, commands = in.commands] {
    start_keepalive_thread(stamp, commands);
  });
}

}  // namespace quorbelle::desktop::tasks
