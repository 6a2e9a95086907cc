#include "desktop/startup/setup_hook.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/log/panic.h"
#include "core/media/media_paths.h"
#include "core/media/storage_upkeep.h"
#include "core/nostr/relays.h"
#include "core/runtime/thread_name.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "desktop/discovery/upnp.h"
#include "desktop/platform/http_client.h"
#include "desktop/commands/lethe.h"
#include "desktop/commands/media_fetch.h"
#include "desktop/events/swarm_events.h"
#include "desktop/nerve/api_discovery.h"
#include "desktop/network/lethe_callbacks.h"
#include "desktop/network/network_loop.h"
#include "desktop/startup/media_locations.h"
#include "desktop/startup/migrations.h"
#include "desktop/startup/startup.h"
#include "desktop/startup/upload_progress.h"
#include "desktop/state/blocklist_update.h"
#include "desktop/state/disk_concurrency.h"
#include "desktop/state/storage_volume_runtime.h"
#include "desktop/tasks/maintenance/fetch_workers.h"
#include "desktop/tasks/maintenance/memory_upkeep.h"
#include "desktop/tasks/maintenance/starters.h"
#include "desktop/tasks/lethe_registry.h"
#include "desktop/tasks/nerve/auto_sync.h"
#include "desktop/tasks/nostr/discovery_task.h"
#include "desktop/tasks/nostr/intake.h"
#include "desktop/tasks/reachability/firewall.h"
#include "desktop/tasks/lethe_connection.h"
#include "desktop/tasks/lethe_replication.h"
#include "desktop/tasks/reachability/rendezvous_loop.h"
#include "desktop/transfer/nerve_fetch.h"
#include "desktop/transfer/scheduler.h"

namespace quorbelle::desktop {
namespace fs = std::filesystem;
namespace {

void started(std::string_view service) { log::info(kStartupTarget, "[SETUP] {} started", service); }

// The part of the backend that would run here has not been built yet.
void not_built(std::string_view service) { log::info(kStartupTarget, "[SETUP] {} not in this build", service); }

void rebuild_group_stats_once(store::Store& store) {
  if (read_setting(store, store::config_keys::kGroupStatsInitialized) == std::optional<std::string>("1")) return;
  auto rebuilt = store.groups().rebuild_group_stats();
  if (rebuilt) {
    log::info(kStartupTarget, "[GROUP-STATS] Rebuilt rolling stats for {} groups", *rebuilt);
  } else {
    log::warn(kStartupTarget, "[GROUP-STATS] Initial rebuild failed: {}", rebuilt.error().message());
  }
  // Written after a failed rebuild too: it is not tried again at the next start.
  (void)store.settings().set_config(store::config_keys::kGroupStatsInitialized, "1");
}

void start_media_server_thread(media::server::MediaListener listener, media::server::MediaServerContext context) {
  try {
    std::thread thread([listener = std::move(listener), context = std::move(context)]() mutable {
      runtime::name_this_thread(kMediaServerThreadName);
      media::server::run_media_server_thread(std::move(listener), std::move(context));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    log::panic(fmt::format("spawn media-server thread: {}", e.what()));
  }
}

// The handles the swarm event handler shares with the rest of the backend.
// What the Nostr discovery task is given: the shared records of the state, the
// relays of "nostr:relays" (else the built-in list) and the CA file of
// "nostr:ca_file".
tasks::NostrTaskInputs nostr_inputs(state::AppState& state, std::shared_ptr<state::AppHandle> app,
                                    runtime::Executor executor) {
  tasks::NostrTaskInputs in{.network = state.network, .peer_id = state.local_peer_id};
  in.executor = std::move(executor);
  in.app = std::move(app);
  in.network_status = state.network_status;
  in.nostr_status = state.nostr_status;
  in.seed_phrase = state.mnemonic;
  in.lethe_config = state.lethe_config;
  in.lethe_settings = state.lethe_settings;
  in.lethe_registry = state.lethe_registry;
  in.store = state.store;
  in.data_dir = state.data_dir;
  auto relays = state.store->settings().get_config(store::config_keys::kNostrRelays);
  in.relays = nostr::relays_from_setting(relays ? *relays : std::nullopt);
  auto ca_file = state.store->settings().get_config(store::config_keys::kNostrCaFile);
  if (ca_file && *ca_file) in.ca_file = **ca_file;
  in.discovered_nerves = state.nerves;
  in.healthy_nerve_urls = state.nerve_urls;
  return in;
}

std::shared_ptr<events::HandlerShared> handler_shared(state::AppState& state, std::shared_ptr<state::AppHandle> app,
                                                      runtime::Executor executor,
                                                      const std::optional<crypto::Ed25519KeyPair>& keypair,
                                                      const runtime::BroadcastSender<std::string>& new_groups) {
  auto shared = std::make_shared<events::HandlerShared>();
  shared->store = state.store;
  shared->app_handle = std::move(app);
  shared->executor = std::move(executor);
  shared->content_filter = state.content_filter;
  shared->hls_cache = state.hls_cache;
  shared->lethe_registry = state.lethe_registry;
  shared->lethe_hits = state.lethe_hits;
  shared->lethe_config = state.lethe_config;
  shared->lethe_settings = state.lethe_settings;
  shared->nerve_infos = state.nerves;
  shared->alive_nerve_urls = state.nerve_urls;
  shared->connected_peers = state.connected_peers;
  shared->mdns_peers = state.mdns_peer_ids;
  shared->nerve_snapshots = state.nerve_stats;
  shared->active_group = state.current_group;
  shared->nerve_enabled = state.nerve_enabled;
  shared->nerve_scope = state.nerve_scope;
  if (keypair) shared->node_keypair = std::make_shared<const crypto::Ed25519KeyPair>(*keypair);
  // Port mapping on the router, once both listening ports are known.
  shared->start_upnp = [executor = shared->executor, commands = state.network.command_tx,
                        status = state.network_status](events::UpnpStart start) {
    discovery::UpnpInputs in{.tcp_port = start.tcp_port,
                             .udp_port = start.udp_port,
                             .commands = commands,
                             .network_status = status,
                             .local_peer = start.local_peer};
    in.client = discovery::miniupnpc_client();
    runtime::spawn(executor, discovery::upnp_mapping_task(std::move(in)));
  };
  // Never waits; a send while no task listens is dropped.
  if (new_groups) shared->new_directory_groups = [new_groups](const std::string& id) { (void)new_groups.send(id); };
  // A thumbnail no peer sends in time is asked of the nerves' HTTP interface.
  shared->fetch_media_from_nerves = [app = shared->app_handle, data_dir = state.data_dir, store = state.store,
                                     filter = state.content_filter](std::string cid,
                                                                    std::string group_id) -> runtime::Task<void> {
    return transfer::fetch_media_from_nerves(app, data_dir, std::move(cid), std::move(group_id), store, filter);
  };
  // A nerve met on the network: its HTTP interface is looked for on its host,
  // when a listed nerve lives there.
  shared->start_nerve_scan = [executor = shared->executor, data_dir = state.data_dir,
                              nerves = state.nerves](events::NerveScanStart start) {
    nerve::NerveApiDiscovery in;
    in.host = std::move(start.host);
    in.peer_id = std::move(start.nerve_peer_id);
    in.data_dir = data_dir;
    in.nerves = nerves;
    runtime::spawn(executor, nerve::discover_nerve_api(std::move(in)));
  };
  return shared;
}

// The scan sender goes where the command that switches Vezuz on takes it from.
runtime::Task<void> fill_ingest_slot(
    std::shared_ptr<state::AsyncLocked<std::optional<runtime::Sender<lethe::IngestItem>>>> slot,
    runtime::Sender<lethe::IngestItem> scan) {
  auto guard = co_await slot->lock();
  if (guard) **guard = std::move(scan);
}

}  // namespace

bool backup_disabled(const char* value) { return value != nullptr; }

void setup_app(state::AppState& state, std::shared_ptr<state::AppHandle> app, runtime::Executor executor,
               SetupValues values) {
  store::Store& store = *state.store;
  const fs::path& data_dir = values.data_dir;
  // Whether a nerve named by a host name may be at a private address; one the
  // nerve list names by its literal address is reached in any case.
  platform::set_private_hosts_allowed(read_setting(store, store::config_keys::kNerveAllowPrivateHosts) ==
                                      std::optional<std::string>("true"));

  // 2. Storage volumes, reported to the page.
  state::resolve_volumes_for_all_roles(store, data_dir, app.get());

  // 3. Group folders named the older way.
  media::migrate_group_folder_names(media::media_root_dir(data_dir, read_setting(store, store::config_keys::kMediaCustomPath)),
                                    store);

  // 4. HLS segment files older versions kept with the fragments.
  clear_legacy_hls_fragments(store, data_dir);

  // 5. Per-group statistics, once per database.
  rebuild_group_stats_once(store);

  // 6. Disk concurrency of the media server.
  const fs::path media_root = media::media_root_dir(data_dir, read_setting(store, store::config_keys::kMediaCustomPath));
  const state::DiskConcurrencyCap cap = state::disk_concurrency_cap(media_root, store);
  log::info(kStartupTarget, "[MEDIA-SERVER] disk concurrency cap = {} (disk kind: {}{})", cap.cap,
            state::disk_kind_name(cap.kind), cap.overridden ? ", manual override" : "");

  // 7 and 8. The channels from the media server to the HLS-fetch and debug-fetch
  // workers, which start the on-demand fetch of each content id (no group, no
  // author). The state and the shell handle live as long as the process.
  tasks::OnDemandFetch on_demand = [&state, app](std::string cid) {
    return commands::fetch_media_on_demand_now(app.get(), std::move(cid), std::string(), std::nullopt, state);
  };
  auto [hls_fetch_tx, hls_fetch_rx] = runtime::unbounded_channel<std::string>();
  auto [debug_fetch_tx, debug_fetch_rx] = runtime::unbounded_channel<std::string>();
  runtime::spawn(executor, tasks::run_debug_fetch_worker(std::move(debug_fetch_rx), on_demand));
  started("run_debug_fetch_worker");

  // The media server's seeks go to the download scheduler on a channel of their own.
  auto [server_seek_tx, server_seek_rx] = runtime::unbounded_channel<media::SeekRequest>();

  media::server::MediaServerContext context;
  context.seek_tx = std::move(server_seek_tx);
  context.store = values.media_store;
  context.data_dir = data_dir;
  context.hls_cache = state.hls_cache;
  context.hls_fetch_tx = std::move(hls_fetch_tx);
  context.debug_fetch_tx = std::move(debug_fetch_tx);
  context.page_origin = values.page_origin;
  context.debug_fetch_enabled = false;
  context.disk_concurrency_cap = cap.cap;
  if (values.media_listener) {
    start_media_server_thread(std::move(*values.media_listener), std::move(context));
    started(kMediaServerThreadName);
  }

  runtime::spawn(executor, run_upload_progress_pump(app, state.uploads));
  started("run_upload_progress_pump");

  runtime::spawn(executor, tasks::run_hls_fetch_worker(std::move(hls_fetch_rx), on_demand));
  started("run_hls_fetch_worker");
  {
    transfer::SchedulerInputs in =
        transfer::scheduler_inputs(state, app, std::move(values.download_rx), std::move(values.seek_rx));
    in.server_seeks = std::move(server_seek_rx);
    // Content the Vezuz dispatch queued for a storage peer that turned out not to
    // have it waits again for the next one that covers it.
    in.gave_up = [network = state.network](const std::string& cid) { tasks::return_to_waiting(network, cid); };
    runtime::spawn(executor, transfer::run_download_scheduler(std::move(in)));
    started("run_download_scheduler");
  }

  runtime::spawn(executor, tasks::run_memory_upkeep(tasks::MemoryUpkeepInputs{.hls_cache = state.hls_cache}));
  started("run_memory_upkeep");

  runtime::spawn(executor, state::run_blocklist_updates(data_dir, state.store, state.nerves));
  started("run_blocklist_updates");

  tasks::start_lethe_registry_tasks(executor, state, values.lethe_registry_path);
  started("run_lethe_registry_saver");
  started("run_lethe_registry_pruner");
  started("run_lethe_warm_up");

  if (backup_disabled(std::getenv(std::string(kDisableBackupEnvVar).c_str()))) {
    log::warn(kStartupTarget,
              "[RESPALDO] DESACTIVADO por QUORBELLE_DISABLE_BACKUP \u2014 no se lanza el bucle de "
              "reconciliaci\u00f3n/vigilancia");
  } else {
    tasks::ReplicationInputs replication{.app = app,
                                         .network = state.network,
                                         .clock = nullptr,
                                         .registry = state.lethe_registry,
                                         .store = state.store,
                                         .data_dir = data_dir,
                                         .own = state.local_peer_id,
                                         .ingest_pause_until_ms = state.ingest_pause_until_ms};
    runtime::spawn(executor, tasks::run_lethe_replication(std::move(replication)));
    started("run_backup_replication_loop");
  }

  runtime::spawn(executor, tasks::run_presence_cycle(
                               {.store = state.store, .data_dir = data_dir, .own = state.local_peer_id,
                                .network = state.network}));
  started("run_presence_cycle");
  // The rendezvous loop reads the loop's peer health and hears of gossip sources
  // from the event handler.
  auto peer_health = std::make_shared<state::Locked<network::PeerHealthTable>>();
  auto [rendezvous_tx, rendezvous_rx] = runtime::unbounded_channel<crypto::PeerId>();
  {
    tasks::RendezvousInputs rendezvous{.data_dir = data_dir, .network = state.network};
    rendezvous.targets = std::move(rendezvous_rx);
    rendezvous.peer_health = peer_health;
    rendezvous.lethe_registry = state.lethe_registry;
    runtime::spawn(executor, tasks::run_rendezvous_loop(std::move(rendezvous)));
    started("run_rendezvous_loop");
  }
  {
    tasks::ConnectionInputs supervisor{.network = state.network,
                                       .clock = nullptr,
                                       .registry = state.lethe_registry,
                                       .peer_health = peer_health,
                                       .relay_servers = state.relay_servers,
                                       .own = state.local_peer_id};
    runtime::spawn(executor, tasks::run_lethe_connection_supervisor(std::move(supervisor)));
    started("run_lethe_connection_supervisor");
  }

  // The network loop, last; it runs on the swarm's strand, which owns the node.
  if (values.node) {
    network::NetworkLoopInputs loop{.node = values.node, .data_dir = data_dir, .network = state.network};
    loop.store = state.store;
    loop.nerve_enabled = state.nerve_enabled;
    loop.nerve_scope = state.nerve_scope;
    loop.lethe_config = state.lethe_config;
    loop.network_status = state.network_status;
    loop.command_rx = std::move(values.command_rx);
    loop.command_tx = values.command_tx;
    loop.config.ip_echo_urls = network::ip_echo_urls(store, std::getenv(network::kIpEchoUrlsEnvVar));
    loop.peer_health = peer_health;
    auto shared = handler_shared(state, app, executor, values.keypair, values.new_directory_groups);
    // What the handler accepts of attestations, the attestation pump shows the page.
    auto attestation_batch = std::make_shared<tasks::AttestationBatch>();
    shared->attestation_book = std::make_shared<network::AttestationBook>(state.attestations, attestation_batch);
    shared->gossip_sources = [tx = rendezvous_tx](const crypto::PeerId& source) { (void)tx.send(source); };
    // The handler raises it when the desktop users change; the peers pump lowers it.
    shared->desktop_users_changed = std::make_shared<std::atomic<bool>>(false);
    // The handler names the joined groups a peer takes up; the member counts look again.
    shared->member_changes = std::make_shared<state::Locked<state::StringSet>>();
    loop.loop_progress_ms = std::make_shared<std::atomic<std::uint64_t>>(runtime::monotonic_millis());
    tasks::add_maintenance_starters(loop.background_tasks,
                                    {.state = &state,
                                     .app = app,
                                     .executor = executor,
                                     .new_directory_groups = values.new_directory_groups,
                                     .desktop_users_changed = shared->desktop_users_changed,
                                     .attestation_batch = attestation_batch,
                                     .member_changes = shared->member_changes,
                                     .progress = loop.loop_progress_ms,
                                     .commands = values.command_tx});
    // The Vezuz ingest and its three loops, at their place in the loop's start-up:
    // the live sender becomes the handler's, the scan sender the toggle's.
    loop.background_tasks["start_lethe_ingest"] =
        [shared, slot = state.lethe_ingest_slot, executor,
         in = network::LetheTaskInputs{.network = state.network,
                                       .store = state.store,
                                       .data_dir = data_dir,
                                       .config = commands::lethe_config_source(state.lethe_config),
                                       .app = app,
                                       .keypair = shared->node_keypair,
                                       .ingest_pause_until_ms = state.ingest_pause_until_ms,
                                       .sync_sources = network::make_sync_sources(state.nerves, state.lethe_registry,
                                                                                  state.local_peer_id),
                                       .executor = executor}] {
          lethe::IngestHandle started = network::start_lethe_tasks(in);
          shared->lethe_feed = started.live;
          runtime::spawn(executor, fill_ingest_slot(slot, started.scan));
        };
    loop.event_handler = events::make_swarm_event_handler(std::move(shared));
    loop.background_tasks["ensure_firewall_rule"] = [executor, status = state.network_status, store = state.store,
                                                     app] {
      tasks::FirewallInputs in;
      in.backend = tasks::system_firewall_backend();
      in.executable = []() -> std::optional<std::filesystem::path> {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::nullopt : std::optional(exe);
      };
      in.network_status = status;
      in.store = store;
      in.app = app;
      runtime::spawn(executor, tasks::ensure_firewall_rule(std::move(in)));
    };
    loop.start_nostr_discovery = [in = nostr_inputs(state, app, executor)] {
      runtime::spawn(in.executor, tasks::nostr_discovery_task(in));
    };
    loop.background_tasks["run_directory_and_health_upkeep"] =
        [executor, in = tasks::nerve::AutoSyncInputs{.handle = app,
                                                      .data_dir = data_dir,
                                                      .nerve_urls = state.nerve_urls,
                                                      .store = state.store,
                                                      .new_directory_groups = values.new_directory_groups}] {
          runtime::spawn(executor, tasks::nerve::run_nerve_auto_sync(in));
        };
    // Logged first: the loop's own lines follow it at once.
    started("run_network_loop");
    const auto strand = values.node->swarm->get_executor();
    runtime::spawn_on(strand, network::run_network_loop(std::move(loop)));
  } else {
    // Without the loop the command channel has no reader: closing it makes every
    // network request answer its failure result ("Network task dropped") instead
    // of waiting for ever.
    values.command_rx = {};
    not_built("run_network_loop");
  }
}

}  // namespace quorbelle::desktop
