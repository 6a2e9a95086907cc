/*
 * Scans a peer's protocol list by string equality; an empty list gives false.
 */
#include "p2p/node/identifiers.h"

#include <algorithm>

namespace p2p::node {

bool supports_relay_hop(const std::vector<std::string>& protocols) {
  return std::any_of(protocols.begin(), protocols.end(), [](const std::string& p) { return p == kRelayHopProtocol; });
}

}  // namespace p2p::node
