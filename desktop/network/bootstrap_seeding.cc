/*
 * Turns the address lists saved in the data folder, plus the built-in endpoints, into status
 * entries, a set of bootstrap peer ids and the first dials. seed_bootstrap_addresses merges the
 * texts into one list, which register_bootstrap_addresses and collect_saved_dials both take;
 * dial_saved_peers then dials what was collected. The purge has to run before the lists are read,
 * or the old entries would be seeded and dialled once more.
 */
#include "desktop/network/bootstrap_seeding.h"

#include <algorithm>
#include <system_error>

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/discovery/peer_lists.h"
#include "p2p/swarm/swarm.h"

namespace quorbelle::network {

namespace {

constexpr const char* kLogTarget = "quorbelle_desktop";

bool holds(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

void purge_legacy_peer_lists(const std::filesystem::path& data_dir) {
  if (path_exists(data_dir / kPeerFilterMarkerFile)) return;
  // The marker is written after the removals, so a start cut short before it purges again next
  // time; removing a file that is already gone is no error.
  std::error_code ignored;
  std::filesystem::remove(data_dir / discovery::kBootstrapNodesFile, ignored);
  std::filesystem::remove(data_dir / discovery::kKnownPeersFile, ignored);
  (void)write_file_atomic(data_dir / kPeerFilterMarkerFile, as_bytes("v2"));
  log::info(kLogTarget,
            "[PEER-FILTER-V2] Purged legacy bootstrap_nodes.txt and known_peers.txt — they will repopulate from Nostr "
            "discovery and live Identify-confirmed peers");
}

std::vector<std::string> seed_bootstrap_addresses(const std::filesystem::path& data_dir,
                                                  const std::vector<std::string>& builtin) {
  auto list = discovery::read_list_file(data_dir / discovery::kBootstrapNodesFile);
  for (auto& line : discovery::read_list_file(data_dir / discovery::kBootstrapKnownAliveFile)) {
    if (!holds(list, line)) list.push_back(std::move(line));
  }
  // Saved addresses stay ahead of the built-in ones, and an endpoint already learned is neither
  // moved nor repeated.
  for (const auto& endpoint : builtin) {
    if (!holds(list, endpoint)) list.push_back(endpoint);
  }
  log::info(kLogTarget, "[BOOTSTRAP] Seeded {} bootstrap address(es) from nostr file + known-alive ledger + embedded fallback",
            list.size());
  return list;
}

void register_bootstrap_addresses(const std::vector<std::string>& bootstrap, ui::NetworkStatus& status,
                                  std::unordered_set<PeerId>& bootstrap_peer_ids) {
  auto& entries = status.bootstrap_entries;
  for (const auto& address : bootstrap) {
    auto peer = discovery::peer_id_from_multiaddr(address);
    // Done before the url check, so a peer whose entry is already in the status still enters the
    // set.
    if (peer) bootstrap_peer_ids.insert(*peer);
    // entries grows as the loop runs, so a repeat within bootstrap is caught too.
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.url == address; });
    if (known) continue;
    ui::EndpointStatus entry{address, "pending", std::nullopt};
    if (peer) entry.peer_id = peer->to_base58();
    entries.push_back(std::move(entry));
  }
}

SavedDials collect_saved_dials(const std::vector<std::string>& bootstrap, const std::filesystem::path& data_dir) {
  SavedDials dials;
  for (const auto& address : bootstrap) {
    if (discovery::is_private_addr(address)) continue;
    auto parsed = discovery::normalize_node_address(address);
    // The original text travels along for the log: a bare host:port is dialled as a multiaddr but
    // logged as it was written.
    if (parsed) dials.bootstrap.emplace_back(std::move(*parsed), address);
  }
  auto known = discovery::load_known_peers(data_dir / discovery::kKnownPeersFile);
  // Taken before parsing, so an entry that does not normalize still counts.
  dials.known_entries = known.size();
  for (const auto& entry : known) {
    auto parsed = discovery::normalize_node_address(entry);
    if (parsed) dials.known.emplace_back(std::move(*parsed), entry);
  }
  return dials;
}

void dial_saved_peers(const SavedDials& dials, p2p::Swarm& swarm) {
  // The result of dial is dropped, so one refused address does not keep the rest from being tried.
  for (const auto& [addr, text] : dials.bootstrap) {
    (void)swarm.dial(p2p::DialOpts::address(addr));
    log::info(kLogTarget, "Dialing saved bootstrap: {}", text);
  }
  for (const auto& [addr, text] : dials.known) {
    (void)swarm.dial(p2p::DialOpts::address(addr));
    log::info(kLogTarget, "Dialing saved peer: {}", text);
  }
  if (dials.known_entries > 0) log::info(kLogTarget, "Dialed {} saved known peers", dials.known_entries);
}

}  // namespace quorbelle::network
