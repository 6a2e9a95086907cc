#pragma once
// Lists the desktop side cuts from what peers and nerves send: the addresses of a
// LAN datagram and the string items of a JSON array.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::network {

// Every non-empty line that parses, unchanged (untrimmed), as a multiaddress.
std::vector<p2p::Multiaddr> parse_multiaddr_lines(std::string_view text);

// The values that are JSON strings; the others are passed over.
std::vector<std::string> json_string_items(const std::vector<nlohmann::json>& values);

}  // namespace quorbelle::network
