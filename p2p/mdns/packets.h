#pragma once
// The packets of mDNS peer discovery under our own service name: the query, the
// answers to it (a PTR to the peer's name, and one TXT record "dnsaddr=<address>"
// per listen address), and the answer to a DNS-SD meta-query. Layouts are fixed
// byte for byte (no name compression).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto/peer_id.h"
#include "p2p/dns/message.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::mdns {

using quorbelle::Bytes;

inline constexpr const char* kServiceName = "_qrbl3._udp.local.";
inline constexpr const char* kMetaQueryName = "_services._dns-sd._udp.local.";
// Address records per answer packet; more go into further packets.
inline constexpr std::size_t kAddressesPerPacket = 29;

// Whole seconds, a fraction rounded up, at most what 32 bits hold.
std::uint32_t ttl_seconds(std::chrono::nanoseconds ttl);

Bytes build_query(std::uint16_t id);
// One packet per 29 addresses (one packet when there are none). Addresses that
// cannot be written (too long for a TXT string) are left out.
std::vector<Bytes> build_query_response(std::uint16_t id, const std::string& peer_name, const PeerId& peer,
                                        const std::vector<Multiaddr>& addresses, std::chrono::nanoseconds ttl);
Bytes build_service_discovery_response(std::uint16_t id, std::chrono::nanoseconds ttl);

enum class PacketKind { kResponse, kQuery, kServiceDiscovery, kIgnored };
PacketKind classify(const dns::Message& message);

struct Announced {
  PeerId peer;
  Multiaddr address;  // with the trailing /p2p/<peer>
  std::uint32_t ttl = 0;
};
// What a response announces under our service name: the TXT records of each peer
// name that a PTR answer names, whose "dnsaddr=" value is an address ending with
// a peer id. Everything else is passed over.
std::vector<Announced> read_response(const dns::Message& message);

// A fresh random peer name: 32 lower-case letters and digits.
std::string random_peer_name();

}  // namespace p2p::mdns
