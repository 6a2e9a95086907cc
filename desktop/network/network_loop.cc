#include "desktop/network/network_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/select.h"
#include "core/runtime/wall_clock.h"
#include "core/wire/group.h"
#include "desktop/network/bootstrap_seeding.h"
#include "desktop/network/catch_up_driver.h"
#include "desktop/network/command_handler.h"

namespace quorbelle::network {

namespace {

constexpr std::string_view kTarget = kLoopLogTarget;

// Services of other parts of the backend that the loop starts when they are built;
// the log shows each one's place in the order.
void not_built(std::string_view service) { log::info(kTarget, "[LOOP] {} not in this build", service); }

// The next instant of a tick that keeps its schedule: missed ticks are skipped, not
// made up one by one.
TimePoint next_tick(TimePoint due, Duration period, TimePoint now) {
  due += period;
  while (due <= now) due += period;
  return due;
}

}  // namespace

NetworkLoop::NetworkLoop(NetworkLoopInputs in)
    : node_(std::move(in.node)),
      data_dir_(std::move(in.data_dir)),
      network_(std::move(in.network)),
      store_(std::move(in.store)),
      nerve_enabled_(in.nerve_enabled ? std::move(in.nerve_enabled) : std::make_shared<state::Locked<bool>>(false)),
      nerve_scope_(in.nerve_scope ? std::move(in.nerve_scope) : std::make_shared<state::Locked<std::string>>()),
      lethe_config_(in.lethe_config ? std::move(in.lethe_config)
                                    : std::make_shared<state::AsyncLocked<ui::LetheConfig>>()),
      network_status_(in.network_status ? std::move(in.network_status)
                                        : std::make_shared<state::Locked<ui::NetworkStatus>>()),
      command_rx_(std::move(in.command_rx)),
      command_tx_(std::move(in.command_tx)),
      progress_(in.loop_progress_ms ? std::move(in.loop_progress_ms)
                                    : std::make_shared<std::atomic<std::uint64_t>>(0)),
      clock_(in.clock ? *in.clock : runtime::system_clock()),
      config_(std::move(in.config)),
      event_handler_(std::move(in.event_handler)),
      start_nostr_discovery_(std::move(in.start_nostr_discovery)),
      background_tasks_(std::move(in.background_tasks)),
      peer_health_(in.peer_health ? std::move(in.peer_health) : std::make_shared<state::Locked<PeerHealthTable>>()),
      context_{*node_, network_, pending_, peers_, *peer_health_, clock_, public_ip_, replies_tx_, data_dir_,
               network_status_},
      wake_(node_->swarm->event_ready_ringer()) {
  peers_.last_kad_bootstrap = clock_.now();
  auto [tx, rx] = runtime::unbounded_channel<PreparedReply>();
  replies_tx_ = std::move(tx);
  replies_rx_ = std::move(rx);
  // One wake-up for every source: a command, a prepared reply and a node event
  // each ring the swarm's, so the idle loop waits on that alone (and its timer).
  command_rx_.ring_when_ready(wake_);
  replies_rx_.ring_when_ready(wake_);
}

void NetworkLoop::subscribe_directory_groups(bool log_each, bool nerve) {
  if (!store_) return;
  auto directory = store_->groups().list_directory();
  if (!directory) return;
  std::unordered_set<std::string> joined;
  if (auto groups = store_->groups().list_groups()) {
    for (const auto& g : *groups) joined.insert(g.id);
  }
  std::size_t subscribed = 0;
  for (const auto& group : *directory) {
    if (joined.count(group.id) != 0) continue;
    (void)node_->behaviour.gossipsub->subscribe(wire::group_topic(group.id));
    (void)store_->groups().save_group(group);
    if (log_each) log::info(kTarget, "Nerve startup: subscribed to '{}'", group.name);
    ++subscribed;
  }
  if (nerve) {
    log::info(kTarget, "Nerve startup: subscribed to {} directory groups", directory->size());
  } else {
    log::info(kTarget, "Vezuz startup: subscribed to {} directory groups", subscribed);
  }
}

void NetworkLoop::start_background_task(std::string_view name) {
  auto found = background_tasks_.find(name);
  if (found == background_tasks_.end() || !found->second) {
    not_built(name);
    return;
  }
  found->second();
  log::info(kTarget, "[LOOP] started {}", name);
}

runtime::Task<void> NetworkLoop::start_up() {
  p2p::Swarm& swarm = *node_->swarm;

  // 1. Listeners; a refused one is reported by the node's own events.
  for (const auto& text : config_.listen_addresses) {
    if (auto address = p2p::Multiaddr::from_string(text)) (void)swarm.listen_on(*address);
  }

  // 2. The directory topic, and the groups this node has joined: a restarted node
  // hears its groups again without the user opening each one.
  (void)node_->behaviour.gossipsub->subscribe(wire::directory_topic());
  log::info(kTarget, "Subscribed to directory topic for group discovery");
  if (store_) {
    if (auto groups = store_->groups().list_groups()) {
      for (const auto& g : *groups) (void)node_->behaviour.gossipsub->subscribe(wire::group_topic(g.id));
      log::info(kTarget, "Subscribed to {} joined groups", groups->size());
    }
    // What was said while this node was away is fetched from the members as they
    // connect, from where each group's gap began.
    const Bytes own = swarm.local_peer_id().to_bytes();
    std::vector<store::GapState> gaps = co_await runtime::spawn_blocking(
        [this, &own] { return open_start_up_gaps(*store_, own, runtime::unix_seconds()); });
    peers_.history_catch_up.load(gaps);
  }

  // 3. A nerve that serves every group follows the whole directory.
  const bool nerve_on = nerve_enabled_->get();
  const bool nerve_all = nerve_on && nerve_scope_->get() == "all";
  if (nerve_all) subscribe_directory_groups(true, true);

  // 4. So does a Vezuz storage node, unless step 3 did it already.
  bool lethe_on = false;
  {
    auto lethe_guard = co_await lethe_config_->lock();
    if (lethe_guard) lethe_on = (**lethe_guard).enabled;
  }
  if (lethe_on && !nerve_all) subscribe_directory_groups(false, false);

  // 5. Peer lists and the first dials.
  purge_legacy_peer_lists(data_dir_);
  const std::vector<std::string> bootstrap = seed_bootstrap_addresses(data_dir_, config_.builtin_bootstrap);
  network_status_->with([&](ui::NetworkStatus& status) {
    network_.bootstrap_peer_ids->with([&](state::StringSet& ids) {
      std::unordered_set<PeerId> found;
      register_bootstrap_addresses(bootstrap, status, found);
      for (const PeerId& p : found) ids.insert(p.to_base58());
    });
  });
  // Host names in the lists are looked up on the blocking pool: a slow name
  // server must not hold up the loop's first poll.
  SavedDials saved =
      co_await runtime::spawn_blocking([&bootstrap, this] { return collect_saved_dials(bootstrap, data_dir_); });
  dial_saved_peers(saved, swarm);

  // 6 to 8. The background tasks of the other parts, and the Vezuz wiring.
  for (std::string_view task :
       {"run_directory_and_health_upkeep", "run_autonat_verdict", "ensure_firewall_rule", "nostr_discovery_task",
        "run_dht_republish", "run_bulk_provider_announce", "run_cid_health_and_smart_pin", "run_membership_announce",
        "run_group_reannounce", "run_member_counts", "run_reputation_upkeep", "start_lethe_ingest",
        "run_lethe_auto_subscribe", "run_peers_pump", "run_attestations_pump"}) {
    if (task == "nostr_discovery_task" && start_nostr_discovery_) {
      start_nostr_discovery_();
      log::info(kTarget, "[LOOP] started nostr_discovery_task");
      continue;
    }
    start_background_task(task);
  }

  // 9. The public address (up to three bounded requests, one after another).
  public_ip_ = co_await discover_public_ip(config_.ip_echo_urls, config_.ip_echo_limits);

  // 11. The watch threads read loop_progress_ms.
  progress_->store(runtime::monotonic_millis());
  start_background_task("net-loop-watchdog");
  start_background_task("net-loop-keepalive");
}

// Monotonic, so that the watchdog sees no stall when the wall clock is set forward.
void NetworkLoop::record_pass() { progress_->store(runtime::monotonic_millis()); }

void NetworkLoop::send_prepared_reply(PreparedReply reply) {
  if (auto* v1 = std::get_if<PreparedReply::MediaV1>(&reply.kind)) {
    (void)node_->behaviour.media_v1->send_response(v1->channel, std::move(v1->response));
    return;
  }
  if (auto* lethe = std::get_if<PreparedReply::LetheQuery>(&reply.kind)) {
    if (node_->behaviour.lethe_query) {
      (void)node_->behaviour.lethe_query->send_response(lethe->channel, std::move(lethe->response));
    }
    return;
  }
  // A requester that went away leaves a catch-up answer with us; it is dropped.
  if (auto* history = std::get_if<PreparedReply::History>(&reply.kind)) {
    (void)node_->behaviour.history_sync->send_response(history->channel, std::move(history->response));
    return;
  }
  if (auto* directory = std::get_if<PreparedReply::Directory>(&reply.kind)) {
    (void)node_->behaviour.dir_sync->send_response(directory->channel, std::move(directory->response));
    return;
  }
  if (auto* thumbs = std::get_if<PreparedReply::Thumbs>(&reply.kind)) {
    (void)node_->behaviour.thumbs_sync->send_response(thumbs->channel, std::move(thumbs->response));
    return;
  }
  auto& v2 = std::get<PreparedReply::MediaV2>(reply.kind);
  auto sent = node_->behaviour.media_v2->send_response(v2.channel, std::move(v2.response));
  if (!sent) {
    if (breaker_.failed(v2.peer)) (void)node_->swarm->disconnect_peer_id(v2.peer);
    return;
  }
  breaker_.succeeded(v2.peer);
  if (v2.mark_served) {
    const TimePoint now = clock_.now();
    network_.timed_entries_b->with([&](auto& served) { served.insert_or_assign(std::move(v2.cid), now); });
  }
}

void NetworkLoop::dedup_connections() {
  state::StringSet infrastructure;
  network_.bootstrap_peer_ids->with([&](const state::StringSet& bootstrap) {
    network_.nerve_peer_ids->with([&](const state::StringSet& nerves) {
      infrastructure = bootstrap;
      infrastructure.insert(nerves.begin(), nerves.end());
    });
  });
  const TimePoint now = clock_.now();
  bool probed = false;
  // Bootstrap and nerve peers are redialled whenever they go, and nerves are
  // asked only while connected: their connections stay open when idle.
  std::unordered_map<p2p::ConnectionId, std::shared_ptr<void>> kept;
  // A copy: closing is asynchronous, the table changes only with the close events.
  for (const auto& [peer, connections] : peers_.peer_connections.all()) {
    const bool infra = infrastructure.count(peer.to_base58()) != 0;
    const unsigned limit = infra ? 2 : 1;
    if (connections.size() > limit) {
      enforce_connection_cap(*node_->swarm, connections, peer, limit, now);
      // What was in flight on a closed connection may be lost: asked again.
      peers_.history_catch_up.probe_again(peer, runtime::unix_seconds(), now);
      probed = true;
    }
    if (!infra) continue;
    for (const auto& [id, record] : connections) {
      auto held = infrastructure_kept_.find(id);
      kept.emplace(id, held != infrastructure_kept_.end() && held->second ? std::move(held->second)
                                                                          : node_->swarm->keep_alive(id));
    }
  }
  infrastructure_kept_ = std::move(kept);
  if (probed) drive_catch_up(context_);
}

runtime::Task<void> NetworkLoop::node_event(p2p::SwarmEvent event) {
  const std::string_view label = event_label(event);
  log::debug(kTarget, "[LOOP] ev {}", label);
  const TimePoint start = clock_.now();
  settle_swarm_event(event, context_);
  if (event_handler_) {
    co_await event_handler_(std::move(event), context_);
  } else {
    settle_peer_bookkeeping(event, context_);
    answer_unserved_request(event, context_);
  }
  (void)stats_.event_done(label, clock_.now() - start);
}

runtime::Task<void> NetworkLoop::run() {
  using namespace boost::asio::experimental::awaitable_operators;
  p2p::Swarm& swarm = *node_->swarm;
  const TimePoint started = clock_.now();
  TimePoint stats_due = started;
  TimePoint dedup_due = started;
  TimePoint whole_due = started + kWholeInterval;
  std::size_t commands_in_row = 0;
  bool commands_open = true;
  bool replies_open = true;
  for (;;) {
    if (stop_requested_.load()) co_return;
    // 1. Commands, unless a burst of them has just been served.
    if (commands_open && commands_in_row < config_.command_burst) {
      auto command = command_rx_.try_recv();
      if (command) {
        ++commands_in_row;
        const TimePoint start = clock_.now();
        handle_network_command(std::move(*command), context_);
        (void)stats_.command_done(clock_.now() - start);
        record_pass();
        continue;
      }
      if (command.error().code() == ErrorCode::kClosed) commands_open = false;
    }
    // 2. The statistics window.
    TimePoint now = clock_.now();
    if (now >= stats_due) {
      stats_.tick();
      (void)pending_.expire(now);
      if (now >= whole_due) {
        record_whole_groups(context_, store_);
        whole_due = next_tick(whole_due, kWholeInterval, now);
      }
      stats_due = next_tick(stats_due, kStatsInterval, now);
      record_pass();
      continue;
    }
    // 3. A prepared reply.
    if (replies_open) {
      auto reply = replies_rx_.try_recv();
      if (reply) {
        send_prepared_reply(std::move(*reply));
        record_pass();
        continue;
      }
      if (reply.error().code() == ErrorCode::kClosed) replies_open = false;
    }
    // 4. Duplicate connections.
    if (now >= dedup_due) {
      dedup_connections();
      dedup_due = next_tick(dedup_due, kDedupInterval, now);
      record_pass();
      continue;
    }
    // 5. The node.
    log::debug(kTarget, "[LOOP] poll");
    const bool burst_held = commands_in_row >= config_.command_burst;
    commands_in_row = 0;
    if (auto event = swarm.try_next_event()) {
      co_await node_event(std::move(*event));
      record_pass();
      continue;
    }
    if (burst_held) continue;  // commands may be waiting: take them again
    if (stop_requested_.load()) co_return;
    const TimePoint wake = std::min(stats_due, dedup_due);
    (void)co_await (swarm.wait_event_ready() || clock_.sleep_until(wake));
  }
}

void NetworkLoop::request_stop() {
  stop_requested_.store(true);
  wake_.notify_one();
}

runtime::Task<void> run_network_loop(NetworkLoopInputs inputs) {
  auto loop = std::make_shared<NetworkLoop>(std::move(inputs));
  co_await loop->start_up();
  co_await loop->run();
}

}  // namespace quorbelle::network
