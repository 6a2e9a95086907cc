#pragma once
// The Nostr discovery task: derives the node's Nostr keys from its seed phrase,
// connects to the configured relays, reports their state, announces the node and
// keeps announcing it, and keeps the relay count in the status current.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/nostr/messages.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "core/ui/lethe_records.h"
#include "core/ui/status_records.h"
#include "core/wire/lethe_peer.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/lethe_settings.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_handle.h"
#include "desktop/discovery/port_probes.h"
#include "desktop/nerve/nerve_push.h"
#include "desktop/tasks/nostr/announce.h"

namespace quorbelle::nostr {
class Client;
}
namespace quorbelle::store {
class Store;
}
namespace quorbelle::desktop::state {
struct NerveEntry;
}

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kNostrStrategy = "Nostr Discovery";

struct NostrTaskInputs {
  runtime::Executor executor;  // where the client's connections run
  runtime::Clock* clock = &runtime::system_clock();
  std::shared_ptr<state::AppHandle> app;
  state::NetworkHandle network;
  std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status;
  std::shared_ptr<state::AsyncLocked<ui::NostrStatus>> nostr_status;
  std::shared_ptr<state::AsyncLocked<std::string>> seed_phrase;
  std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> lethe_config;
  // Refreshed with lethe_config when the automatic shard choice moves.
  std::shared_ptr<state::LetheSettingsSnapshot> lethe_settings;
  std::shared_ptr<state::AsyncLocked<std::unordered_map<crypto::PeerId, wire::LethePeer>>> lethe_registry;
  crypto::PeerId peer_id;
  std::shared_ptr<store::Store> store;
  std::filesystem::path data_dir;
  // The relays ("nostr:relays", else the built-in list) and the extra CA file
  // ("nostr:ca_file", empty for none).
  std::vector<std::string> relays;
  std::string ca_file;
  // The nerves announcements name (one entry per peer id) and the nerves found
  // alive; the health checks start only when both are given.
  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> discovered_nerves;
  desktop::nerve::NerveUrls healthy_nerve_urls;
  // The ports and limits of the nerve scans and provider probes (tests narrow them).
  discovery::NerveScanOptions nerve_scan;
  discovery::PortProbeOptions provider_probe;
};

// "Conectado (<n>/<total> relays)" with at least one relay connected, else
// "Error: sin relays".
std::string nostr_status_text(std::size_t connected, std::size_t total);

// Each configured relay as "ok" (its status contains "Connected") or "fail".
std::vector<ui::EndpointStatus> relay_status_list(const nostr::Client& client, const std::vector<std::string>& relays);

// The Vezuz summary of an announcement: nothing while the role is off.
std::optional<LetheAnnounceInfo> lethe_announce_info(const ui::LetheConfig& config, store::Store& store);

// The same after bringing the automatic shard choice up to date with the
// registry: a changed choice is stored ("lethe:shard_bits", then
// "lethe:shard_prefixes"), written back to the configuration and logged.
runtime::Task<std::optional<LetheAnnounceInfo>> prepare_lethe_announce(
    crypto::PeerId own, std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> config,
    std::shared_ptr<state::AsyncLocked<std::unordered_map<crypto::PeerId, wire::LethePeer>>> registry,
    std::shared_ptr<store::Store> store, std::shared_ptr<state::LetheSettingsSnapshot> settings = nullptr);

// The start-up of the task: keys, client, relays, status and the first
// announcement. Answers the client for the phases that follow, or nothing when
// the keys cannot be derived (the subsystem then stays off).
runtime::Task<std::shared_ptr<nostr::Client>> nostr_start_up(const NostrTaskInputs& in);

// Every 5 s re-counts the connected relays and rewrites both status records; on
// a change it also logs and emits "nostr-status". Runs until the clock stops.
runtime::Task<void> watch_relay_count(std::shared_ptr<nostr::Client> client, NostrTaskInputs in,
                                      std::size_t connected);

// Announces again 30 s after it starts and then every 300 s; a success stores
// the time in `last_announce` and sets the "Nostr Discovery" entry to "ok", a
// failure sets it to "fail" with the error.
runtime::Task<void> reannounce_loop(std::shared_ptr<nostr::Client> client, NostrTaskInputs in);

// Kind 10100 with "#d" "qrbl3".
nostr::Filter announcement_filter();

// The initial fetch (at most 2,000 announcements, 30 s) and then the
// subscription from shortly before it (or, when no relay answered the fetch,
// with the fetch's bound and no start, so relays that connect later hand over
// what they store), each announcement through one intake,
// each event id handled once. Lost notifications are fetched again; the loop
// ends only with the client.
runtime::Task<void> run_discovery(std::shared_ptr<nostr::Client> client, NostrTaskInputs in);

// The whole task: start-up, then the periodic re-announcement, the relay watcher
// and the nerve health checks beside the discovery, for the life of the process.
runtime::Task<void> nostr_discovery_task(NostrTaskInputs in);

}  // namespace quorbelle::desktop::tasks
