/*
 * Turns the node's own addresses into a signed Nostr event. announce_node asks the network for the
 * addresses, filters them with select_announce_addresses, builds the tags with announcement_tags
 * and hands them to the client; an empty selection stops it before anything is signed. The helpers
 * keep no state, so each call describes the node as its arguments give it.
 */
#include "desktop/tasks/nostr/announce.h"

#include "core/log/log.h"
#include "core/nostr/client.h"
#include "core/runtime/wall_clock.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::desktop::tasks {
namespace {

constexpr const char* kLogTarget = "quorbelle_desktop::nostr";

// Non-overlapping occurrences of `needle` in `text`.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace

bool is_bootstrap_volunteer(std::string_view nat_status, store::Store& store) {
  if (nat_status != "Peer abierto") return false;
  auto value = store.settings().get_config(store::config_keys::kBootstrapVolunteer);
  // Three tests in order: the read worked, the setting exists, its text is exactly "true". Other
  // spellings such as "TRUE" or "1" count as no.
  return value && *value && **value == "true";
}

std::set<std::string> select_announce_addresses(const std::vector<std::string>& listen_addrs,
                                                std::string_view suffix) {
  // A set, because a listener and a confirmed external address may be the same once the suffix is
  // added; it also gives the "multiaddr" tags a sorted, repeatable order.
  std::set<std::string> out;
  for (const std::string& addr : listen_addrs) {
    std::string full = addr;
    // The length test comes first: for an address shorter than the suffix the subtraction would
    // wrap and substr would throw.
    if (full.size() < suffix.size() || std::string_view(full).substr(full.size() - suffix.size()) != suffix) {
      full += suffix;
    }
    const auto circuit = full.find("/p2p-circuit");
    // Only the part before the circuit counts. One "/p2p/" there is the relay's own id and is
    // fine; a second one drops the address. The "/p2p/" of this node comes after the circuit and
    // is not counted.
    if (circuit != std::string::npos && count_of(std::string_view(full).substr(0, circuit), "/p2p/") >= 2) continue;
    if (discovery::is_private_addr(full) || discovery::is_non_global_ipv6(full)) continue;
    out.insert(std::move(full));
  }
  return out;
}

nostr::Tags announcement_tags(const crypto::PeerId& peer_id, std::string_view role,
                              const std::set<std::string>& addresses, const std::optional<LetheAnnounceInfo>& lethe) {
  nostr::Tags tags;
  tags.push_back({"d", std::string(kAnnouncementTag)});
  tags.push_back({"peer_id", peer_id.to_base58()});
  tags.push_back({"protocol", std::string(kAnnouncementProtocol)});
  tags.push_back({"role", std::string(role)});
  for (const auto& addr : addresses) tags.push_back({"multiaddr", addr});
  // Shard bits without a prefix describe no shard a reader could use.
  if (lethe && (!lethe->shard_prefixes.empty() || lethe->shard_bits == 0)) {
    // This is a second "role" tag beside the one above, so a reader has to look at each "role"
    // tag, not just the first.
    tags.push_back({"role", "lethe"});
    tags.push_back({"shard_bits", std::to_string(lethe->shard_bits)});
    tags.push_back({"lethe_capacity_gb", std::to_string(lethe->capacity_gb)});
    tags.push_back({"lethe_used_gb", std::to_string(lethe->used_gb)});
    for (const auto& prefix : lethe->shard_prefixes) tags.push_back({"shard_prefix", prefix});
  }
  return tags;
}

runtime::Task<Result<std::int64_t>> announce_node(std::shared_ptr<nostr::Client> client,
                                                  const state::NetworkHandle& network, std::string role,
                                                  crypto::PeerId peer_id, std::optional<LetheAnnounceInfo> lethe) {
  // The listeners alone miss where a node behind a mapped router or a NAT is
  // reached: its confirmed external addresses go with them.
  std::vector<std::string> listen = co_await network.get_listen_and_external_addrs();
  const std::string suffix = "/p2p/" + peer_id.to_base58();
  const std::set<std::string> addresses = select_announce_addresses(listen, suffix);
  // A failure is the caller's to tell (once for as long as it lasts).
  if (addresses.empty()) co_return Error(ErrorCode::kUnavailable, "No listeners");
  nostr::Tags tags = announcement_tags(peer_id, role, addresses, lethe);
  Result<std::string> published = co_await client->sign_and_publish(kAnnouncementKind, "", std::move(tags));
  if (!published) co_return published.error();
  log::info(kLogTarget, "[NOSTR] Announced {} multiaddrs (role={}{}), event id: {}", addresses.size(), role,
            lethe ? " +lethe" : "", *published);
  // Read after the publication succeeded, so a failed attempt yields no time at all.
  co_return runtime::unix_seconds();
}

}  // namespace quorbelle::desktop::tasks
