#pragma once
// Which addresses the node dials: no IPv6 at all, loopback only when
// VIVUZUROZU_ALLOW_LOOPBACK is set, never 0.0.0.0 or link-local, and private IPv4
// only inside a subnet of one of our own interfaces (any private address while the
// census has found none). Public IPv4 and DNS names pass.
#include <cstdint>
#include <utility>
#include <vector>

#include "p2p/multiaddr/multiaddr.h"

namespace p2p::tcp {

inline constexpr const char* kAllowLoopbackEnv = "VIVUZUROZU_ALLOW_LOOPBACK";

// (network, mask), both host-order IPv4 values.
using Subnet = std::pair<std::uint32_t, std::uint32_t>;

bool dial_filter_allows(const Multiaddr& address);

// The process-wide list the filter reads. `census_subnets` builds it from
// (address, prefix length) pairs: loopback, 0.0.0.0 and link-local skipped,
// sorted, duplicates removed.
std::vector<Subnet> census_subnets(const std::vector<std::pair<std::uint32_t, unsigned>>& interfaces);
std::vector<Subnet> local_subnets();
// Replaces the list; returns false (and changes nothing) when it is unchanged.
bool replace_local_subnets(std::vector<Subnet> subnets);

// Reads the host's IPv4 interfaces and updates the list, logging when it changed.
void census_local_subnets();

}  // namespace p2p::tcp
