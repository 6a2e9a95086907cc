/*
 * Builds the shared state from what start-up hands over, filling in fixed initial values for the
 * rest. The constructor moves or copies each input into its member, most of them behind a shared
 * pointer, so a task that copies the pointer sees the same value and lock as the commands. The
 * helpers above it make the starting relay lists and network status. The moderation switch is read
 * by a separate function, and its result reaches the constructor only as an input.
 */
#include "desktop/state/app_state.h"

#include "core/store/config_keys.h"

namespace quorbelle::desktop::state {
namespace {

// T is named by the caller and the arguments are deduced; with no arguments the value inside
// starts default-made, such as an empty set or an empty optional.
template <class T, class... Args>
Shared<T> make(Args&&... args) {
  // Forwarding keeps a moved input a move, while a plain lvalue is copied and stays usable for
  // later members.
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// Keeps the order and any duplicates of the endpoints: two endpoints give two entries, both
// "pending" with an empty detail.
std::vector<RelayEntry> pending_relays(const std::vector<std::string>& endpoints) {
  std::vector<RelayEntry> relays;
  relays.reserve(endpoints.size());
  for (const std::string& endpoint : endpoints) relays.push_back(RelayEntry{endpoint, "pending", ""});
  return relays;
}

// Every relay "pending" until the discovery task has looked.
ui::NostrStatus pending_nostr_status(const std::vector<std::string>& endpoints) {
  // Fields other than the relay list keep the record's own defaults.
  ui::NostrStatus status;
  for (const std::string& endpoint : endpoints) status.relays.push_back(ui::EndpointStatus{endpoint, "pending", {}});
  return status;
}

}  // namespace

// The nostr_status set here is a text inside the network record, apart from the AppState member of
// that name.
ui::NetworkStatus initial_network_status() {
  ui::NetworkStatus status;
  status.nat_status = "Desconocido";
  status.ip_stack = "Detectando...";
  status.upnp_status = "pending";
  status.upnp_detail = "Esperando puertos...";
  status.nostr_status = "Conectando...";
  return status;
}

bool read_moderation_switch(store::Store& store) {
  auto value = store.settings().get_config(store::config_keys::kModerationFilterEnabled);
  // The first test catches a failed read, the second an absent setting; both leave the filter on,
  // so a store error cannot switch it off.
  if (!value || !*value) return true;
  return store::config_keys::parse_bool(**value);
}

// Members are initialised in the order the header declares them, whatever the order here. An input
// that feeds two members must therefore not be moved by the first: the relay endpoints and
// lethe_config are passed unmoved for that reason. A null content_filter is replaced by a new
// default one, while store and hls_cache are taken as given.
AppState::AppState(Inputs in)
    : network(std::move(in.network)),
      store(std::move(in.store)),
      profile(make<AsyncLocked<wire::UserIdentity>>(std::move(in.profile))),
      data_dir(std::move(in.data_dir)),
      current_group(make<Locked<std::optional<std::string>>>()),
      network_status(make<Locked<ui::NetworkStatus>>(initial_network_status())),
      peer_set_a(make<Locked<PeerIdSet>>()),
      nerve_enabled(make<Locked<bool>>(in.nerve_enabled)),
      nerve_scope(make<Locked<std::string>>(std::string(kDefaultNerveScope))),
      mnemonic(make<AsyncLocked<std::string>>(std::move(in.mnemonic))),
      nostr_relays(make<AsyncLocked<std::vector<RelayEntry>>>(pending_relays(in.nostr_relay_endpoints))),
      nostr_status(make<AsyncLocked<ui::NostrStatus>>(pending_nostr_status(in.nostr_relay_endpoints))),
      nerves(make<AsyncLocked<std::vector<NerveEntry>>>()),
      nerve_stats(make<Locked<NerveSnapshots>>()),
      peer_set_b(make<Locked<PeerIdSet>>()),
      connected_peers(make<Locked<PeerIdSet>>()),
      shared_value_a(make<std::atomic<std::uint64_t>>(0)),
      cancelled_downloads(make<Locked<StringSet>>()),
      cancel_all_downloads(make<std::atomic<bool>>(false)),
      recent_fetch_requests(make<Locked<CidInstantList>>()),
      foreground_until_ms(make<std::atomic<std::uint64_t>>(0)),
      health_entries(make<Locked<std::unordered_map<std::string, HealthEntry>>>()),
      group_member_counts(make<Locked<std::unordered_map<std::string, std::uint64_t>>>()),
      moderation_enabled(make<std::atomic<bool>>(in.moderation_enabled)),
      report_entries(make<Locked<std::unordered_map<std::string, std::string>>>()),
      keypair_bytes(std::make_shared<const Bytes>(std::move(in.keypair_bytes))),
      nerve_urls(make<Locked<StringSet>>()),
      mdns_peer_ids(make<Locked<StringSet>>()),
      peer_set_e(make<Locked<PeerIdSet>>()),
      hls_cache(std::move(in.hls_cache)),
      uploads(make<AsyncLocked<std::unordered_map<std::string, std::shared_ptr<UploadRecord>>>>()),
      lethe_config(make<AsyncLocked<ui::LetheConfig>>(in.lethe_config)),
      lethe_settings(make<LetheSettingsSnapshot>(lethe_settings_of(in.lethe_config))),
      lethe_registry(make<AsyncLocked<LetheRegistry>>(std::move(in.lethe_registry))),
      content_filter(in.content_filter ? std::move(in.content_filter) : make<RwLocked<ContentFilter>>()),
      peer_times(make<Locked<std::unordered_map<PeerId, TimePoint>>>()),
      shared_value_c(make<std::atomic<std::uint64_t>>(0)),
      lethe_value(make<AsyncLocked<std::uint64_t>>(0)),
      attestations(
          make<Locked<std::unordered_map<std::string, std::unordered_map<std::string, wire::Attestation>>>>()),
      lethe_ingest_slot(make<AsyncLocked<std::optional<runtime::Sender<lethe::IngestItem>>>>()),
      lethe_hits(make<LetheHitCounter>()),
      local_peer_id(std::move(in.local_peer_id)),
      media_server_port(in.media_server_port),
      identity_is_new(in.identity_is_new),
      startup_notices(std::move(in.startup_notices)),
      replaced_peer_id(make<Locked<std::optional<PeerId>>>()) {}

}  // namespace quorbelle::desktop::state
