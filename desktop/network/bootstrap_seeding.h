#pragma once
// A fresh node's first peers, at every start of the network loop before the node
// is polled: the bootstrap addresses earlier runs learned (the list Nostr fills
// and the ledger of those that answered), the compiled-in servers as a last
// resort, and the known peers of earlier runs. The legacy lists of old versions
// are purged once per data folder first.
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ui/status_records.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p {
class Swarm;
}

namespace quorbelle::network {

using PeerId = crypto::PeerId;

inline constexpr std::string_view kPeerFilterMarkerFile = "peer_filter_v2.done";

// Deletes the legacy bootstrap and known-peer lists and writes the marker, unless
// the marker is there.
void purge_legacy_peer_lists(const std::filesystem::path& data_dir);

// The saved bootstrap list (repeats kept), then each ledger line and each of
// `builtin` not yet in it.
std::vector<std::string> seed_bootstrap_addresses(const std::filesystem::path& data_dir,
                                                  const std::vector<std::string>& builtin);

// Registers every bootstrap address: its peer in `bootstrap_peer_ids`, and a
// "pending" entry in the status when its url is new. The caller holds the status
// record's lock and then the peer set's lock for the call, and releases them in the
// reverse order.
void register_bootstrap_addresses(const std::vector<std::string>& bootstrap, ui::NetworkStatus& status,
                                  std::unordered_set<PeerId>& bootstrap_peer_ids);
// The first dials of the loop: the public bootstrap addresses and the fresh known
// peers, each with the text it is logged under.
struct SavedDials {
  std::vector<std::pair<p2p::Multiaddr, std::string>> bootstrap;
  std::vector<std::pair<p2p::Multiaddr, std::string>> known;
  std::size_t known_entries = 0;  // fresh entries of the known-peers file
};
// Blocking (host names are looked up, and the known-peers file is read and may be
// rewritten): run it on the blocking pool, with no lock held.
SavedDials collect_saved_dials(const std::vector<std::string>& bootstrap, const std::filesystem::path& data_dir);
// Dials what collect_saved_dials found, with its log lines.
void dial_saved_peers(const SavedDials& dials, p2p::Swarm& swarm);

}  // namespace quorbelle::network
