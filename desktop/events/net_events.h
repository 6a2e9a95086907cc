#pragma once
// The handlers of the node's network events: connections opened and closed, dial
// failures and the relay-circuit fallback, identify (admission, external addresses,
// relay servers, nerves), DHT query results, mDNS, the relay client and hole
// punching, AutoNAT, ping, and the node's listen addresses and dials. Each runs on
// the network loop's task for one event and returns without waiting, except the
// identify handling of a newly seen nerve (two awaits). Work that waits or touches
// files runs in tasks they start.
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "core/runtime/task.h"
#include "desktop/events/handler_context.h"

namespace quorbelle::events {

using runtime::Duration;
using runtime::TimePoint;

// Known nerves beyond which a new one is not taken in: a peer can claim the
// nerve-sync protocol under as many identities as it likes.
inline constexpr std::size_t kMaxKnownNerves = 1024;

// ---- connections (connection_events.cc)

// "RELAY" for an address through a circuit or not beginning /ip4/ or /ip6/ (a DNS
// name included), else "DIRECT".
std::string_view connection_kind(std::string_view remote_address);

void handle_connection_established(const p2p::ConnectionEstablished& event, HandlerContext& c);
void handle_connection_closed(const p2p::ConnectionClosed& event, HandlerContext& c);
void handle_incoming_connection_error(const p2p::IncomingConnectionError& event, HandlerContext& c);
void handle_outgoing_connection_error(const p2p::OutgoingConnectionError& event, HandlerContext& c);

// The steps of a connection to, and the loss of, a bootstrap server.
void track_bootstrap_connect(const PeerId& peer, const std::string& remote, std::string_view kind, HandlerContext& c);
void track_bootstrap_disconnect(const PeerId& peer, HandlerContext& c);
// What every new connection is used for: routing table, DHT bootstrap, media
// retries, the peer's directory, the known-peers file (`dialled`: this end
// dialled it).
void follow_up_new_connection(const PeerId& peer, const std::string& remote, std::string_view kind, bool bootstrap,
                              bool dialled, HandlerContext& c);
// One more try through the relay after a failed dial of a desktop peer.
void try_relay_fallback(const PeerId& peer, HandlerContext& c);

// The lines of "bootstrap_nodes.txt" the prune keeps: those that name a live
// server, and every line it has no evidence against (no peer id, or a peer id not
// known to have failed), so that an address the user added or one not yet tried
// survives.
std::vector<std::string> prune_bootstrap_lines(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& live_ids,
                                               const std::vector<std::string>& failed_ids);

// ---- identify (identify_events.cc)

// A received identify; the other kinds end at once. Suspends only for a nerve
// seen for the first time.
runtime::Task<void> handle_identify_event(p2p::identify::Event event, HandlerContext& c);

// "quorbelle-desktop" as the first 17 bytes of the agent text.
bool is_desktop_agent(std::string_view agent_version);

// The host name and HTTP port a nerve announces in its agent text ("|"-separated
// "hostname=" and "api_port=" pieces).
struct NerveDetails {
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> api_port;
};
NerveDetails parse_nerve_agent(std::string_view agent_version);

// ---- DHT (dht_events.cc)

void handle_kad_event(p2p::kad::Event event, HandlerContext& c);

// The members of a group from the providers its lookup found: this node itself
// when it has joined (and never when it has not), less each connected provider
// whose gossip subscriptions show that it is no member (it takes the directory
// topic, as every node of ours does, but not the group's). A provider record outlives a leave by a day,
// and nothing can take it back from the peers that hold it.
// `connected_topics`: the gossip topics of the providers a connection is up to.
state::PeerSet group_members(state::PeerSet providers, std::string_view group_id, const PeerId& local, bool joined,
                             const std::unordered_map<PeerId, std::vector<std::string>>& connected_topics);

// ---- reachability (reachability_events.cc)

void handle_mdns_event(const p2p::mdns::Event& event, HandlerContext& c);
void handle_relay_client_event(const p2p::relay::ClientEvent& event, HandlerContext& c);
void handle_dcutr_event(const p2p::dcutr::Event& event, HandlerContext& c);
void handle_autonat_event(const p2p::autonat::Event& event, HandlerContext& c);
void handle_ping_event(const p2p::ping::Event& event, HandlerContext& c);
void handle_new_listen_addr(const p2p::NewListenAddr& event, HandlerContext& c);
void handle_dialing(const p2p::Dialing& event, HandlerContext& c);
// Forgets a relay-circuit listener that closed, so that the relay's next identify
// asks for a reservation again. Nothing is logged.
void handle_listener_closed(const p2p::ListenerClosed& event, HandlerContext& c);
// A relay-circuit listener that failed has lost its reservation for good: it is
// removed, so that the relay's next identify reserves again. Other listeners'
// errors are left to the node.
void handle_listener_error(const p2p::ListenerError& event, HandlerContext& c);

}  // namespace quorbelle::events
