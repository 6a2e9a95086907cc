/*
 * Answers questions about peers from what they announce and how they are connected: which
 * protocols they speak, which of their addresses to try next, whether a direct connection exists
 * and which endpoint entry belongs to them. The functions keep no state of their own. The two
 * address pickers advance a position held by the caller, and the endpoint finders return pointers
 * into the caller's list. Most address tests work on the text form, while matching a server's
 * address compares parsed components.
 */
#include "desktop/network/peer_classification.h"

#include <algorithm>

namespace quorbelle::network {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Cuts at the first occurrence and keeps the marker: "/ip4/X/tcp/4001" with "/tcp/" gives
// "/tcp/4001".
std::optional<std::string> tail_from(const std::optional<std::string>& text, std::string_view marker) {
  if (!text) return std::nullopt;
  auto at = text->find(marker);
  if (at == std::string::npos) return std::nullopt;
  return text->substr(at);
}

// Whether `part`'s components appear, whole and in order, somewhere in `whole`'s.
bool contains_components(const p2p::Multiaddr& whole, const p2p::Multiaddr& part) {
  const auto& w = whole.components();
  const auto& p = part.components();
  // `std::search` finds an empty pattern at the start, so without this an address with no
  // components would match any that has some.
  if (p.empty()) return false;
  // Comparing whole components keeps "/tcp/400" from matching inside "/tcp/4001", as a text search
  // would.
  auto equal = [](const p2p::Component& a, const p2p::Component& b) { return a.code == b.code && a.value == b.value; };
  return std::search(w.begin(), w.end(), p.begin(), p.end(), equal) != w.end();
}

}  // namespace

bool supports_lethe_query(const std::vector<std::string>& protocols) {
  // A prefix test, so the version after the last slash does not matter, unlike the exact names
  // below.
  return std::any_of(protocols.begin(), protocols.end(),
                     [](const std::string& p) { return std::string_view(p).starts_with("/qrbl3/lethe-query/"); });
}

bool supports_nerve_sync(const std::vector<std::string>& protocols) {
  return std::any_of(protocols.begin(), protocols.end(), [](const std::string& p) {
    return p == "/qrbl3/nerve-sync/1.0.0" || p == "/quorbelle/pinner-sync/1.0.0" || p == "/quorbelle/nerve-sync/1.0.0";
  });
}

bool supports_relay_hop(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), "/qrbl3/circuit/relay/0.2.0/hop") != protocols.end();
}

bool has_circuit_addr(const std::vector<std::pair<p2p::Multiaddr, Error>>& failed) {
  return std::any_of(failed.begin(), failed.end(),
                     [](const auto& entry) { return entry.first.has(p2p::proto::kP2pCircuit); });
}

// `*next` moves past every address looked at, the returned one included, so repeated calls walk
// the list once. With a private, a UDP-only and a public TCP address, the first call returns the
// third and leaves 3, and the next call returns nothing.
std::optional<p2p::Multiaddr> next_public_tcp_addr(const std::vector<p2p::Multiaddr>& addresses, std::size_t* next) {
  while (*next < addresses.size()) {
    const auto& address = addresses[(*next)++];
    const std::string text = address.to_string();
    if (discovery::is_private_addr(text) || contains(text, "/ip4/0.0.0.0") || !contains(text, "/tcp/")) continue;
    return address;
  }
  return std::nullopt;
}

std::optional<p2p::Multiaddr> next_non_local_addr(const std::vector<p2p::Multiaddr>& addresses, std::size_t* next) {
  while (*next < addresses.size()) {
    const auto& address = addresses[(*next)++];
    const std::string text = address.to_string();
    // A lighter filter than the one above: a UDP address passes too, since no "/tcp/" is asked
    // for.
    if (contains(text, "127.0.0.1") || contains(text, "/ip4/10.")) continue;
    return address;
  }
  return std::nullopt;
}

std::optional<std::string> tcp_address_tail(const std::optional<std::string>& text) { return tail_from(text, "/tcp/"); }
std::optional<std::string> udp_address_tail(const std::optional<std::string>& text) { return tail_from(text, "/udp/"); }

std::optional<std::string> text_before_circuit(std::string_view text, std::optional<std::size_t> position) {
  // No position gives no text, while position 0 gives an empty one. A position past the end gives
  // the whole text.
  if (!position) return std::nullopt;
  return std::string(text.substr(0, std::min(*position, text.size())));
}

Answer has_direct_connection(const PeerConnectionLabels* connections) {
  // A missing record is kept apart from an empty one, which gives `kNo`.
  if (!connections) return Answer::kAbsent;
  for (const auto& [id, record] : *connections) {
    if (std::string_view(record.label).starts_with("DIRECT:")) return Answer::kYes;
  }
  return Answer::kNo;
}

Answer has_direct_lan_connection(const PeerConnectionLabels* connections) {
  if (!connections) return Answer::kAbsent;
  for (const auto& [id, record] : *connections) {
    std::string_view label = record.label;
    // 7 is the length of "DIRECT:", so what gets tested is the address after it.
    if (label.starts_with("DIRECT:") && discovery::is_private_addr(label.substr(7))) return Answer::kYes;
  }
  return Answer::kNo;
}

// The pointer leads into `entries` and lasts only until the vector reallocates or the entry is
// moved.
ui::EndpointStatus* find_endpoint_by_peer_id(std::vector<ui::EndpointStatus>& entries, std::string_view peer_id) {
  for (auto& entry : entries) {
    if (entry.peer_id && *entry.peer_id == peer_id) return &entry;
  }
  return nullptr;
}

ui::EndpointStatus* find_server_endpoint(std::vector<ui::EndpointStatus>& entries, std::string_view peer_id,
                                         std::string_view display_address) {
  // Parsed once; a display text that is no address can match only by (a) or (b).
  auto display = p2p::Multiaddr::from_string(display_address);
  // The tests run entry by entry, so an earlier entry that matches by address wins over a later
  // one with the right peer id.
  for (auto& entry : entries) {
    if (entry.peer_id && *entry.peer_id == peer_id) return &entry;
    if (entry.url == display_address) return &entry;
    if (!display) continue;
    // With `kNone` no host name is looked up, so the search does not wait on the network.
    auto url = discovery::normalize_node_address(entry.url, discovery::HostLookup::kNone);
    // The entry's address may be a part of the displayed one: "/ip4/X/tcp/4001" is found in
    // "/ip4/X/tcp/4001/p2p/A", but not the other way round.
    if (url && contains_components(*display, *url)) return &entry;
  }
  return nullptr;
}

bool any_endpoint_ok(const std::vector<ui::EndpointStatus>& entries) {
  // An empty list gives false.
  return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.status == "ok"; });
}

}  // namespace quorbelle::network
