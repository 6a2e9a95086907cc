#pragma once
// Decisions the swarm event handler takes from what the network says of a peer:
// whether it is a Vezuz storage peer, a nerve or a relay server (from its identify
// protocols), which of its addresses is shown and which is its public base, which
// part of an address is kept when rewriting it, and whether the node already holds
// a direct (or direct LAN) connection to it. Fixed, case-sensitive tests.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/ui/status_records.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/network/connection_strategies.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::network {

// Absent when the table has no entry for the peer; callers take absent as no.
enum class Answer { kAbsent, kYes, kNo };

bool supports_lethe_query(const std::vector<std::string>& protocols);
bool supports_nerve_sync(const std::vector<std::string>& protocols);
bool supports_relay_hop(const std::vector<std::string>& protocols);

// Whether any of a failed dial's addresses goes through a relay (a p2p-circuit
// component, by parsed components).
bool has_circuit_addr(const std::vector<std::pair<p2p::Multiaddr, Error>>& failed);

// The next listen address, from `*next` on, that is public, not 0.0.0.0 and TCP;
// `*next` moves past it (or to the end).
std::optional<p2p::Multiaddr> next_public_tcp_addr(const std::vector<p2p::Multiaddr>& addresses, std::size_t* next);
// The next one whose text holds neither "127.0.0.1" nor "/ip4/10.".
std::optional<p2p::Multiaddr> next_non_local_addr(const std::vector<p2p::Multiaddr>& addresses, std::size_t* next);

// The text from its first "/tcp/" (or "/udp/") on.
std::optional<std::string> tcp_address_tail(const std::optional<std::string>& text);
std::optional<std::string> udp_address_tail(const std::optional<std::string>& text);
// The text before `position` (that of its first "/p2p-circuit").
std::optional<std::string> text_before_circuit(std::string_view text, std::optional<std::size_t> position);

Answer has_direct_connection(const PeerConnectionLabels* connections);
Answer has_direct_lan_connection(const PeerConnectionLabels* connections);

// Bootstrap entries; the caller holds the status record's lock.
ui::EndpointStatus* find_endpoint_by_peer_id(std::vector<ui::EndpointStatus>& entries, std::string_view peer_id);
// By peer id, else by url equal to `display_address`, else by an url whose address
// (literal only: no name is looked up here) is a whole-component run of
// `display_address`.
ui::EndpointStatus* find_server_endpoint(std::vector<ui::EndpointStatus>& entries, std::string_view peer_id,
                                         std::string_view display_address);
bool any_endpoint_ok(const std::vector<ui::EndpointStatus>& entries);

}  // namespace quorbelle::network
