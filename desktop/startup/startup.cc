#include "desktop/startup/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/crypto/keys.h"
#include "core/identity/identity.h"
#include "core/lethe/registry.h"
#include "core/log/log.h"
#include "core/log/panic.h"
#include "core/media/hls_cache.h"
#include "core/media/media_paths.h"
#include "core/media/server/media_server.h"
#include "core/runtime/lanes.h"
#include "core/runtime/runtime.h"
#include "core/nostr/relays.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/lethe_folder.h"
#include "desktop/discovery/lan_broadcast.h"
#include "desktop/startup/command_line.h"
#include "desktop/startup/data_checks.h"
#include "desktop/startup/data_dir.h"
#include "desktop/startup/fatal_errors.h"
#include "desktop/startup/migrations.h"
#include "desktop/startup/setup_hook.h"
#include "desktop/state/app_state.h"
#include "desktop/state/storage_volume_runtime.h"
#include "desktop/tasks/nerve/outbox_retry.h"
#include "p2p/node/node.h"
#include "quorbelle/version.h"
#include "shell/bridge/event_hub.h"
#include "shell/bridge/http_bridge.h"
#include "shell/window/shell_window.h"

extern char** environ;

namespace quorbelle::desktop {
namespace fs = std::filesystem;
namespace {

// One-thread loops for the browser bridge's connections: a browser opens up to six
// connections to one origin. Half the processors, at least one, take them, as an
// idle node keeps these threads and one answer costs a lane little.
std::size_t page_lanes() { return std::clamp<std::size_t>(runtime::processor_count() / 2, 1, 6); }

// What start-up found and dealt with goes to the log, to standard error and,
// through the state, to the page.
void tell_start_notices(const std::vector<StartNotice>& notices) {
  for (const StartNotice& n : notices) {
    log::warn(kStartupTarget, "[STARTUP] {}", n.log_text);
    std::fprintf(stderr, "quorbelle: warning: %s\n", n.log_text.c_str());
  }
  std::fflush(stderr);
}

// SIGINT and SIGTERM end the process cleanly from any thread: the handler only
// writes the signal's number into a pipe that the main thread (or, with a window,
// a watcher thread) reads. A handler rather than a blocked mask, because threads
// that libraries start before main() keep the default action.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const unsigned char number = static_cast<unsigned char>(sig);
  (void)!write(g_stop_pipe[1], &number, 1);
}

void install_stop_handler() {
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int wait_for_stop_signal() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = read(g_stop_pipe[0], &number, 1);
    if (n == 1) return number;
    if (n < 0 && errno != EINTR) return SIGTERM;
  }
}

void log_stop_signal(int sig) {
  log::info(kStartupTarget, "Received {}, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
}

// Closes every connection of the node before the process ends, so that peers see
// it leave at once: a QUIC peer is never told otherwise and holds the connection
// until its idle timeout, and a restarted node would meet it there. Waits at
// most a second for the node's strand.
void close_connections(const std::shared_ptr<p2p::node::Node>& node) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  boost::asio::post(node->swarm->get_executor(), [node, closed] {
    node->swarm->shutdown();
    closed->set_value();
  });
  if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    log::warn(kStartupTarget, "Connections not closed within 1 s; exiting anyway");
  }
}

// Events from the backend to every listener of the page.
class ShellAppHandle final : public state::AppHandle {
 public:
  explicit ShellAppHandle(shell::EventHub& hub) : hub_(hub) {}
  Status emit(std::string_view event, std::string payload) override {
    hub_.emit(event, payload);
    return {};
  }

 private:
  shell::EventHub& hub_;
};

// Starts this executable again with the same arguments and ends this process with
// exit code 0, also when the new instance cannot be started. The new process
// gets no descriptor of this one (listeners, the store) and a clean signal mask.
[[noreturn]] void restart_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    log::error(kStartupTarget, "restart_app: the new instance could not be started: {}",
               std::error_code(rc, std::generic_category()).message());
  } else {
    log::info(kStartupTarget, "restart_app: new instance started as process {}", pid);
  }
  log::shutdown();
  _exit(0);
}

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag) != args.end();
}

// "pinner_nodes.txt" became "nerve_nodes.txt"; an existing new file is kept.
void migrate_peer_list(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path old_file = data_dir / "pinner_nodes.txt";
  const fs::path new_file = data_dir / "nerve_nodes.txt";
  if (fs::exists(old_file, ec) && !fs::exists(new_file, ec)) fs::rename(old_file, new_file, ec);
}

// The Nostr relays: the setting, else the built-in list.
std::vector<std::string> configured_nostr_relays(store::Store& store) {
  auto value = store.settings().get_config(store::config_keys::kNostrRelays);
  return nostr::relays_from_setting(value ? *value : std::nullopt);
}

}  // namespace

int run_desktop(std::span<const std::string> args) { return run_desktop(args, kAgentVersion); }

int run_desktop(std::span<const std::string> args, std::string_view agent) {
  // --version, --help and a refused option end here, before any folder, log,
  // listener or connection exists.
  if (auto answered = answer_command_line(parse_command_line(args), program_name(args), kCommitId)) return *answered;
  install_stop_handler();
  // What the node keeps (the database and its journal files, the log, the media
  // and their side files, the settings and lists) is the user's alone, whichever
  // part of the program or which helper it starts writes it: files 0600, folders
  // 0700. Set before the first folder or file exists.
  ::umask(077);
  const std::vector<std::string> arguments(args.begin(), args.end());
  // Without a display server to talk to, GTK is not even started.
  const bool have_display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  const bool want_window = have_display && !has_flag(args, "--no-window");
  show_start_failures_in_a_dialog(want_window);

  // 1. Data directory, and room on its disk before anything is written there.
  const fs::path data_dir = resolve_data_dir(args, DataDirEnvironment::from_process());
  if (auto created = create_data_dir(data_dir); !created) {
    stop_start("Failed to create data dir", created.error(), /*logged=*/false);
  }
  if (auto room = check_data_disk_room(data_dir); !room) {
    stop_start("Cannot start", room.error(), /*logged=*/false);
  }

  // 2 and 3. Log file, filter and line format.
  log::LogConfig log_config;
  log_config.directory = data_dir;
  log_config.filter = log::Filter::from_env_value(std::getenv(log::kFilterEnvVar));
  if (auto installed = log::install(std::move(log_config)); !installed) {
    stop_start("Failed to start logging", installed.error(), /*logged=*/false);
  }

  // 4. Fatal-error handler. From here on a failed start is stop_start(...), which
  // logs "[PANIC] ..." and ends the process with exit code 101.
  install_fatal_error_handlers(kStartupTarget);
  log::info(kStartupTarget, "Quorbelle {} starting, data dir {}", kCommitId, data_dir.string());

  std::vector<StartNotice> notices;
  // The database is looked at before anything else is made beside it: a
  // damaged one is not used as if its history were whole, and a missing one
  // is worth a word only when the person's files were there before this start.
  auto store_check = check_store_at_start(data_dir);
  if (!store_check) stop_start("Failed to open storage", store_check.error());
  if (*store_check) notices.push_back(std::move(**store_check));

  // 5. Identity and keypair encoding. Beside the data of an identity, missing
  // identity files are an error, never a new identity in its place.
  if (auto present = check_identity_files(data_dir); !present) stop_start("Failed to load identity", present.error());
  auto loaded = identity::load_or_create_identity(data_dir);
  if (!loaded) stop_start("Failed to load identity", identity_failure_advice(data_dir, loaded.error()));
  const Bytes keypair_bytes = crypto::encode_private_key(loaded->identity.keypair);
  if (keypair_bytes.empty()) stop_start("Failed to encode keypair", Error(ErrorCode::kInternal, "empty encoding"));
  const crypto::PeerId peer_id = loaded->identity.peer_id();
  log::info(kStartupTarget, "[STARTUP] identity {} ({})", peer_id.to_base58(),
            loaded->is_new ? "generated now" : "loaded");

  // 6. Profile; a damaged one gives way to the default name.
  auto profile = load_profile_at_start(data_dir, peer_id.to_bytes(), notices);
  if (!profile) stop_start("Failed to load profile", profile.error());

  // 7. Peer list migration.
  migrate_peer_list(data_dir);

  // 8. Store, twice: the media server reads on connections of its own.
  auto opened = store::Store::open(data_dir / "db");
  if (!opened) stop_start("Failed to open storage", opened.error());
  std::shared_ptr<store::Store> store(std::move(*opened));
  auto opened_media = store::Store::open(data_dir / "db");
  if (!opened_media) stop_start("Failed to open media-server storage handle", opened_media.error());
  std::shared_ptr<store::Store> media_store(std::move(*opened_media));
  log::info(kStartupTarget, "[STARTUP] store opened");

  // 9. Placeholder group names.
  if (auto fixed = store->groups().repair_placeholder_group_names(); fixed && *fixed > 0) {
    log::info(kStartupTarget, "[INIT] Fixed {} directory stub names", *fixed);
  }

  // 10. Storage volumes, without a page to tell yet.
  state::resolve_volumes_for_all_roles(*store, data_dir, nullptr);

  // 11. Node, built but not started.
  runtime::Runtime runtime;
  auto built = p2p::node::build_swarm_with_agent(runtime.executor(), loaded->identity.keypair, std::string(agent),
                                                 /*enable_relay_server=*/false, /*enable_nerve_sync=*/false,
                                                 /*enable_lethe_query=*/true,
                                                 {p2p::pnet::PreSharedKey::compiled_default(), nullptr});
  if (!built) stop_start("Failed to build swarm", built.error());
  auto node = std::make_shared<p2p::node::Node>(std::move(*built));
  log::info(kStartupTarget, "[STARTUP] node built, agent {}", agent);

  // 12. Command channel.
  auto [command_tx, command_rx] = state::command_channel();

  // 13. LAN discovery.
  runtime::spawn(runtime.executor(),
                 discovery::run_lan_broadcast({.local_peer = peer_id, .commands = command_tx}));
  log::info(kStartupTarget, "[STARTUP] run_lan_broadcast started");

  // 14. Download queue, seek hints and the network handle.
  auto [download_tx, download_rx] = runtime::unbounded_channel<state::DownloadRequest>();
  auto [seek_tx, seek_rx] = runtime::unbounded_channel<state::SeekHint>();
  state::NetworkHandle network = state::NetworkHandle::create(command_tx, download_tx, seek_tx);

  // 15. Nerve settings.
  const NerveSettings nerve = migrate_nerve_scope(*store);

  // 16. Media listener.
  auto listener = media::server::MediaListener::bind_loopback();
  if (!listener) stop_start("Failed to bind media server", listener.error());
  const std::uint16_t media_port = listener->port();
  log::info(kStartupTarget, "Media server bound to port {}", media_port);

  // 17. Vezuz settings and folders.
  rename_stash_settings(*store);
  ui::LetheConfig lethe_config = read_lethe_config(*store, peer_id);
  const fs::path lethe_root = repair_media_and_lethe_folders(*store, data_dir);
  const fs::path media_root =
      media::media_root_dir(data_dir, read_setting(*store, store::config_keys::kMediaCustomPath));
  if (auto linked = linked_media_folders_notice(media_root)) notices.push_back(std::move(*linked));
  // Roots a folder change left fragments in stay searchable until migrated.
  commands::restore_former_lethe_roots(*store, lethe_root);

  // 18. The Vezuz peer registry.
  const fs::path registry_path = data_dir / "lethe_registry.json";
  state::LetheRegistry registry;
  for (auto& peer : lethe::load_lethe_registry(registry_path)) {
    crypto::PeerId id = peer.peer_id;
    registry.insert_or_assign(std::move(id), std::move(peer));
  }

  // 19. Keypair for the set-up hook, from its encoding.
  auto hook_keypair = crypto::decode_private_key(keypair_bytes);
  if (!hook_keypair) stop_start("identity keypair bytes are valid", hook_keypair.error());

  // 20. The new-directory-group broadcast; its receivers come with the tasks.
  auto new_directory_groups = runtime::broadcast_channel<std::string>(kNewDirectoryGroupsCapacity);

  // 21. Content filter, filled from the store.
  auto content_filter = std::make_shared<state::RwLocked<state::ContentFilter>>();
  content_filter->write([&](state::ContentFilter& filter) { filter.load_blocklist(*store); });

  // 22. The state.
  state::AppState::Inputs inputs{.network = network, .local_peer_id = peer_id};
  inputs.store = store;
  inputs.profile = std::move(*profile);
  inputs.data_dir = data_dir;
  inputs.nerve_enabled = nerve.enabled;
  inputs.mnemonic = loaded->identity.mnemonic;
  inputs.nostr_relay_endpoints = configured_nostr_relays(*store);
  inputs.hls_cache = std::make_shared<media::SharedHlsCache>(media::kHlsCacheCapacity);
  inputs.lethe_config = std::move(lethe_config);
  inputs.lethe_registry = std::move(registry);
  inputs.content_filter = content_filter;
  inputs.moderation_enabled = state::read_moderation_switch(*store);
  inputs.keypair_bytes = keypair_bytes;
  inputs.media_server_port = media_port;
  inputs.identity_is_new = loaded->is_new;
  tell_start_notices(notices);
  for (StartNotice& n : notices) inputs.startup_notices.push_back(std::move(n.notice));
  state::AppState app_state(std::move(inputs));

  // 23. Nerve outbox retry.
  runtime::spawn(runtime.executor(), tasks::nerve::run_nerve_outbox_retry(app_state.store, app_state.nerve_urls,
                                                                         runtime::system_clock()));
  log::info(kStartupTarget, "[STARTUP] run_nerve_outbox_retry started");

  // 24. Shell: the window when there is a display, else the browser bridge.
  shell::EventHub hub;
  auto app_handle = std::make_shared<ShellAppHandle>(hub);
  commands::Dispatcher dispatcher({.state = &app_state,
                                   .handle = app_handle.get(),
                                   .executor = runtime.executor(),
                                   .restart = [&arguments, node] {
                                     close_connections(node);
                                     restart_process(arguments);
                                   }});
  std::unique_ptr<shell::ShellWindow> window;
  if (want_window && shell::ShellWindow::init_display()) {
    shell::WindowOptions options{.data_dir = data_dir, .media_server_port = media_port};
    auto created = shell::ShellWindow::create(runtime.executor(), dispatcher.invoke_handler(), hub, options);
    if (created) {
      window = std::move(*created);
    } else {
      log::warn(kStartupTarget, "[STARTUP] the window could not be opened: {}; serving the page to a browser",
                created.error().message());
    }
  }
  std::unique_ptr<shell::HttpBridge> bridge;
  std::string page_origin(shell::kPageOrigin);
  if (!window) {
    auto started = shell::HttpBridge::start(runtime.executor(), dispatcher.invoke_handler(), hub,
                                            {.media_server_port = media_port,
                                             .lanes = runtime::start_lanes(runtime, page_lanes(), "page-lane")});
    if (!started) stop_start("Failed to start the page bridge", started.error());
    bridge = std::move(*started);
    page_origin = fmt::format("http://127.0.0.1:{}", bridge->port());
    // The address with its token goes to standard output only: the token opens
    // every command, the seed phrase among them, and the log is kept on disk.
    std::cout << bridge->url() << std::endl;
    log::info(kStartupTarget, "Page served at {}/ (the address with its token is on standard output)", page_origin);
  }

  // The set-up hook, once the shell exists.
  SetupValues values;
  values.node = node;
  values.command_rx = std::move(command_rx);
  values.download_rx = std::move(download_rx);
  values.seek_rx = std::move(seek_rx);
  values.seek_tx = seek_tx;
  values.command_tx = command_tx;
  values.media_listener = std::move(*listener);
  values.media_store = media_store;
  values.keypair = std::move(*hook_keypair);
  values.peer_id = peer_id;
  values.data_dir = data_dir;
  values.lethe_registry_path = registry_path;
  values.page_origin = page_origin;
  values.new_directory_groups = std::move(new_directory_groups);
  setup_app(app_state, app_handle, runtime.executor(), std::move(values));

  // 26. Run.
  if (window) {
    // A stop signal ends the process as closing the window does.
    std::thread([node] {
      log_stop_signal(wait_for_stop_signal());
      close_connections(node);
      log::shutdown();
      _exit(0);
    }).detach();
    window->run();
    log::info(kStartupTarget, "Window closed, shutting down");
    // Its teardown waits until WebKit has written the page's storage, so that a
    // start right after this one reads the page's settings as they were left.
    window.reset();
    close_connections(node);
    log::shutdown();
    _exit(0);
  }
  log_stop_signal(wait_for_stop_signal());
  bridge->stop();
  close_connections(node);
  log::shutdown();
  // The tasks, the media server thread and the store are left as they are.
  _exit(0);
}

}  // namespace quorbelle::desktop
