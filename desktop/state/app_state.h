#pragma once
// AppState: the one record through which every backend command reaches the rest of
// the backend. Start-up builds exactly one and hands it to the shell, which keeps
// it until the process ends; long-lived tasks get copies of the shared members they
// need. Every mutable member has its own lock (locked.h): blocking mutexes for one
// lookup, insertion or copy, asynchronous mutexes where a command holds the value
// across a wait, a reader-writer lock for the content filter.
//
// Members marked "form only" have the shape, lock and initial value the state
// needs; the commands and tasks that use them give them their role.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/crypto/peer_id.h"
#include "core/lethe/ingest.h"
#include "core/store/store.h"
#include "core/ui/lethe_records.h"
#include "core/ui/status_records.h"
#include "core/wire/attestation.h"
#include "core/wire/lethe_peer.h"
#include "core/wire/user_identity.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/lethe_hits.h"
#include "desktop/state/lethe_settings.h"
#include "desktop/state/locked.h"
#include "desktop/state/nerve_snapshots.h"
#include "desktop/state/network_handle.h"
#include "desktop/state/notices.h"

namespace quorbelle::media {
// The in-memory HLS package cache of the media library, with its lock; the media
// server holds the same one.
struct SharedHlsCache;
}  // namespace quorbelle::media

namespace quorbelle::desktop::state {

// One upload in progress, defined by the upload commands.
struct UploadRecord;

inline constexpr std::string_view kDefaultNerveScope = "all";

// One Nostr relay as the Nostr status shows it.
struct RelayEntry {
  std::string endpoint;
  std::string status = "pending";
  std::string detail;
};

// One nerve found through Nostr discovery: peer id and address texts, then the
// HTTP base address of its interface (may be empty).
struct NerveEntry {
  std::string peer_id;
  std::string multiaddr;
  std::string http_url;
  std::uint64_t last_seen = 0;
};

// Replication health of one content id: the peer-id texts of its known holders
// and its replica count.
struct HealthEntry {
  std::vector<std::string> holders;
  std::uint64_t replicas = 0;
  std::uint64_t updated_at = 0;
};

// The Vezuz peer registry: one record per storage peer.
using LetheRegistry = std::unordered_map<PeerId, wire::LethePeer>;

template <class T>
using Shared = std::shared_ptr<T>;
using PeerIdSet = std::unordered_set<PeerId>;
using CidInstantList = std::vector<std::pair<std::string, TimePoint>>;

// The network status record as it stands before the network side reports
// anything: "Desconocido", "Detectando...", "pending", "Esperando puertos...",
// "Conectando...", empty texts and lists, counters 0, flags false.
ui::NetworkStatus initial_network_status();

// The moderation switch from "moderation:filter_enabled": on when the setting is
// absent or unreadable, otherwise on only for "true".
bool read_moderation_switch(store::Store& store);

struct AppState {
  // What start-up has made by the time it assembles the state; everything else
  // starts empty or at its fixed initial value.
  struct Inputs {
    NetworkHandle network;
    std::shared_ptr<store::Store> store;
    wire::UserIdentity profile;
    std::filesystem::path data_dir;
    bool nerve_enabled = false;
    std::string mnemonic;                          // empty for an imported key file
    std::vector<std::string> nostr_relay_endpoints;  // the built-in relays
    Shared<media::SharedHlsCache> hls_cache;  // made with media::kHlsCacheCapacity
    ui::LetheConfig lethe_config;
    LetheRegistry lethe_registry;
    Shared<RwLocked<ContentFilter>> content_filter;  // already filled from the store
    bool moderation_enabled = true;
    Bytes keypair_bytes;  // the node keypair's protobuf encoding
    PeerId local_peer_id;
    std::uint16_t media_server_port = 0;
    bool identity_is_new = false;
    std::vector<Notice> startup_notices;  // what start-up found and dealt with
  };
  explicit AppState(Inputs inputs);

  // --- Members, in declaration order.
  NetworkHandle network;
  std::shared_ptr<store::Store> store;
  Shared<AsyncLocked<wire::UserIdentity>> profile;
  std::filesystem::path data_dir;
  Shared<Locked<std::optional<std::string>>> current_group;
  Shared<Locked<ui::NetworkStatus>> network_status;
  Shared<Locked<PeerIdSet>> peer_set_a;  // form only
  Shared<Locked<bool>> nerve_enabled;
  Shared<Locked<std::string>> nerve_scope;
  Shared<AsyncLocked<std::string>> mnemonic;
  Shared<AsyncLocked<std::vector<RelayEntry>>> nostr_relays;
  // The Nostr status the discovery task keeps: relays, counts, last announcement.
  Shared<AsyncLocked<ui::NostrStatus>> nostr_status;
  Shared<AsyncLocked<std::vector<NerveEntry>>> nerves;
  // The latest statistics snapshot of each nerve, filled by the event handler.
  Shared<Locked<NerveSnapshots>> nerve_stats;
  Shared<Locked<PeerIdSet>> peer_set_b;  // peer ids of nerve nodes
  Shared<Locked<PeerIdSet>> connected_peers;
  Shared<std::atomic<std::uint64_t>> shared_value_a;  // form only
  Shared<Locked<StringSet>> cancelled_downloads;
  Shared<std::atomic<bool>> cancel_all_downloads;  // set to stop every download
  Shared<Locked<CidInstantList>> recent_fetch_requests;
  // Until when (Unix milliseconds) the page waits for media it asked for on
  // demand; background transfers hold back before then.
  Shared<std::atomic<std::uint64_t>> foreground_until_ms;
  Shared<Locked<std::unordered_map<std::string, HealthEntry>>> health_entries;
  Shared<Locked<std::unordered_map<std::string, std::uint64_t>>> group_member_counts;
  Shared<std::atomic<bool>> moderation_enabled;
  Shared<Locked<std::unordered_map<std::string, std::string>>> report_entries;  // form only
  std::shared_ptr<const Bytes> keypair_bytes;
  Shared<Locked<StringSet>> nerve_urls;
  // Peer id texts of the peers found by mDNS, kept by the event handler.
  Shared<Locked<StringSet>> mdns_peer_ids;
  Shared<Locked<PeerIdSet>> peer_set_e;  // form only
  Shared<media::SharedHlsCache> hls_cache;
  Shared<AsyncLocked<std::unordered_map<std::string, std::shared_ptr<UploadRecord>>>> uploads;
  Shared<AsyncLocked<ui::LetheConfig>> lethe_config;
  // What the network loop reads of lethe_config; its writers refresh it.
  Shared<LetheSettingsSnapshot> lethe_settings;
  Shared<AsyncLocked<LetheRegistry>> lethe_registry;
  Shared<RwLocked<ContentFilter>> content_filter;
  Shared<Locked<std::unordered_map<PeerId, TimePoint>>> peer_times;  // form only
  Shared<std::atomic<std::uint64_t>> shared_value_c;                 // form only
  Shared<AsyncLocked<std::uint64_t>> lethe_value;                    // form only
  // Per content id, its attestations by attester (peer id text).
  Shared<Locked<std::unordered_map<std::string, std::unordered_map<std::string, wire::Attestation>>>> attestations;
  // The scan sender of the Vezuz ingest, once the network loop has started it.
  Shared<AsyncLocked<std::optional<runtime::Sender<lethe::IngestItem>>>> lethe_ingest_slot;
  // Fragment requests served from the Vezuz store since local midnight.
  Shared<LetheHitCounter> lethe_hits;
  PeerId local_peer_id;
  std::uint16_t media_server_port = 0;
  bool identity_is_new = false;
  // What start-up told the person (standard error, the log), for the page.
  std::vector<Notice> startup_notices;
  // The content ids whose on-demand fetch task runs (at most one task each).
  Shared<Locked<StringSet>> on_demand_inflight = std::make_shared<Locked<StringSet>>();
  // Set while a command moves stored media between folders; one runs at a time.
  Shared<std::atomic<bool>> storage_move_running = std::make_shared<std::atomic<bool>>(false);
  // The peer id of the identity in the data directory once a replacement this run
  // wrote another one; until the next start the node still runs as local_peer_id.
  Shared<Locked<std::optional<PeerId>>> replaced_peer_id;
  // Milliseconds since the Unix epoch until which the Vezuz ingest takes no new
  // item and the replication pass pushes less (interactive media fetches move it).
  Shared<std::atomic<std::uint64_t>> ingest_pause_until_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Peer ids of the relay servers whose circuits reach storage peers.
  Shared<Locked<PeerIdSet>> relay_servers = std::make_shared<Locked<PeerIdSet>>();
};

}  // namespace quorbelle::desktop::state
