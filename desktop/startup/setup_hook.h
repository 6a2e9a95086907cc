#pragma once
// The set-up hook: runs once on the main thread when the shell is up. It prepares
// the media folders, rebuilds the per-group statistics once in the life of a
// database, sizes the media server's disk concurrency, starts the media server on
// a thread of its own and then every long-lived background task, in a fixed
// order, the network loop last. It waits for none of them.
//
// A service that this build does not have yet is not started: the hook logs
// "[SETUP] <name> not in this build" in its place, so the log always shows the
// whole order. Each start is logged as "[SETUP] <name> started".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"
#include "core/media/server/media_server.h"
#include "core/runtime/broadcast.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/network_command.h"
#include "p2p/node/node.h"

namespace quorbelle::desktop {

inline constexpr std::string_view kDisableBackupEnvVar = "QUORBELLE_DISABLE_BACKUP";
inline constexpr std::string_view kMediaServerThreadName = "media-server-runtime";
// Room of the new-directory-group broadcast: a receiver that falls further behind
// is told so (and makes up for the ids it missed).
inline constexpr std::size_t kNewDirectoryGroupsCapacity = 1024;

// What start-up moves into the hook.
struct SetupValues {
  std::shared_ptr<p2p::node::Node> node;
  state::CommandReceiver command_rx;
  runtime::Receiver<state::DownloadRequest> download_rx;
  runtime::Receiver<state::SeekHint> seek_rx;
  runtime::UnboundedSender<state::SeekHint> seek_tx;
  state::CommandSender command_tx;
  std::optional<media::server::MediaListener> media_listener;
  std::shared_ptr<store::Store> media_store;
  std::optional<crypto::Ed25519KeyPair> keypair;
  std::optional<crypto::PeerId> peer_id;
  std::filesystem::path data_dir;
  std::filesystem::path lethe_registry_path;
  // The page's origin, the only one the media server answers.
  std::string page_origin;
  // Groups that entered the directory for the first time: the event handler and
  // the nerve directory import send, the Vezuz auto-subscription receives.
  runtime::BroadcastSender<std::string> new_directory_groups;
};

// The services of the hook's table, in start order.
inline constexpr std::string_view kSetupServices[] = {
    "run_debug_fetch_worker",     "media-server-runtime",        "run_upload_progress_pump",
    "run_hls_fetch_worker",       "run_download_scheduler",      "run_blocklist_updates",
    "run_lethe_registry_saver",   "run_lethe_registry_pruner",   "run_lethe_warm_up",
    "run_backup_replication_loop", "run_presence_cycle",          "run_rendezvous_loop",
    "run_lethe_connection_supervisor", "run_network_loop",
};

// The backup switch: off when the variable is set to any valid text, the empty
// one included.
bool backup_disabled(const char* value);

void setup_app(state::AppState& state, std::shared_ptr<state::AppHandle> app, runtime::Executor executor,
               SetupValues values);

}  // namespace quorbelle::desktop
