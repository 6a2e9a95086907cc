#pragma once
// The application's protocol identifiers. The node speaks the standard libp2p
// protocols under its own names, so that it only ever meets nodes of its own
// network: stream negotiation with a peer that offers only the standard names
// fails, and mDNS answers under another service name are ignored.
#include <string>
#include <string_view>
#include <vector>

#include "p2p/kad/protocol.h"

namespace p2p::node {

inline constexpr std::string_view kIdentifyProtocolVersion = "/qrbl3/1.0.0";
inline constexpr std::string_view kAgentVersionFormat = "quorbelle-desktop/{}";

// Gossipsub: the prefix with "/1.1.0" and "/1.0.0", offered in that order.
inline constexpr std::string_view kGossipsubPrefix = "/qrbl3/meshsub";
// The Kademlia behaviour's own id, named here with the others.
inline constexpr std::string_view kKademliaProtocol = kad::kProtocol;

inline constexpr std::string_view kRelayHopProtocol = "/qrbl3/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kRelayStopProtocol = "/qrbl3/circuit/relay/0.2.0/stop";
inline constexpr std::string_view kPingProtocol = "/qrbl3/ping/1.0.0";
inline constexpr std::string_view kDcutrProtocol = "/qrbl3/dcutr/1.0.0";
inline constexpr std::string_view kAutonatProtocol = "/qrbl3/autonat/1.0.0";
inline constexpr std::string_view kMdnsServiceName = "_qrbl3._udp.local";
inline constexpr std::string_view kMdnsServiceNameQualified = "_qrbl3._udp.local.";
inline constexpr std::string_view kDnsSdMetaQueryName = "_services._dns-sd._udp.local";
inline constexpr std::string_view kDnsSdMetaQueryNameQualified = "_services._dns-sd._udp.local.";

// True when a peer's identify protocol list holds the relay hop identifier byte for
// byte: the peer can relay for us.
bool supports_relay_hop(const std::vector<std::string>& protocols);

}  // namespace p2p::node
