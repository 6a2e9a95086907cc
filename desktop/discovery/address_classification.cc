#include "desktop/discovery/address_classification.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace quorbelle::discovery {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "/ip4/172." followed by a second octet of 16 to 31 and a dot, anywhere.
bool contains_172_private(std::string_view text) {
  static constexpr std::array<std::string_view, 16> kBlock = {
      "/ip4/172.16.", "/ip4/172.17.", "/ip4/172.18.", "/ip4/172.19.", "/ip4/172.20.", "/ip4/172.21.",
      "/ip4/172.22.", "/ip4/172.23.", "/ip4/172.24.", "/ip4/172.25.", "/ip4/172.26.", "/ip4/172.27.",
      "/ip4/172.28.", "/ip4/172.29.", "/ip4/172.30.", "/ip4/172.31."};
  if (!contains(text, "/ip4/172.")) return false;
  for (auto prefix : kBlock) {
    if (contains(text, prefix)) return true;
  }
  return false;
}

bool is_dotted_ipv4(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

// The first IPv4 address the system's resolver gives for host and port.
std::optional<std::string> resolve_ipv4(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    out = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string();
    break;
  }
  ::freeaddrinfo(found);
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

bool is_private_addr(std::string_view text) {
  return contains(text, "/ip4/127.") || contains(text, "/ip4/10.") || contains_172_private(text) ||
         contains(text, "/ip4/192.168.") || contains(text, "/ip4/0.0.0.0") || contains(text, "/ip6/::1/") ||
         contains(text, "/ip6/fe80:");
}

bool is_lan_addr(std::string_view text) {
  if (contains(text, "/ip4/127.") || contains(text, "/ip4/0.0.0.0") || contains(text, "/ip6/::1/") ||
      contains(text, "/ip6/fe80:")) {
    return false;
  }
  return contains(text, "/ip4/192.168.") || contains(text, "/ip4/10.") || contains_172_private(text);
}

bool is_non_global_ipv6(std::string_view text) {
  if (!contains(text, "/ip6/")) return false;
  for (std::string_view part : {"/ip6/::1/", "/ip6/fe80:", "/ip6/fc", "/ip6/fd", "/ip6/2001:0:", "/ip6/2002:"}) {
    if (contains(text, part)) return true;
  }
  return false;
}

bool is_direct_or_trusted_relay(std::string_view text, const std::unordered_set<PeerId>& trusted_relays) {
  if (!contains(text, "/p2p-circuit")) return true;
  auto address = p2p::Multiaddr::from_string(text);
  if (!address) return false;
  std::optional<PeerId> relay;
  for (const auto& component : address->components()) {
    if (component.code == p2p::proto::kP2p) {
      auto peer = PeerId::from_bytes(component.value);
      if (peer) relay = std::move(*peer);
    } else if (component.code == p2p::proto::kP2pCircuit) {
      return relay && trusted_relays.count(*relay) != 0;
    }
  }
  return false;
}

std::optional<PeerId> peer_id_from_multiaddr(std::string_view text) {
  auto address = p2p::Multiaddr::from_string(text);
  if (!address) return std::nullopt;
  for (const auto& component : address->components()) {
    if (component.code != p2p::proto::kP2p) continue;
    auto peer = PeerId::from_bytes(component.value);
    if (!peer) return std::nullopt;
    return std::move(*peer);
  }
  return std::nullopt;
}

std::optional<p2p::Multiaddr> normalize_node_address(std::string_view text, HostLookup lookup) {
  std::string_view rest = trim(text);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.starts_with('/')) {
    auto address = p2p::Multiaddr::from_string(rest);
    if (!address) return std::nullopt;
    return std::move(*address);
  }
  auto colon = rest.find(':');
  std::string host(rest.substr(0, colon));
  std::string port = std::to_string(kDefaultNodePort);
  if (colon != std::string_view::npos) {
    auto after = rest.substr(colon + 1);
    port = std::string(after.substr(0, after.find(':')));
  }
  if (host.empty()) return std::nullopt;
  if (!is_dotted_ipv4(host)) {
    if (lookup == HostLookup::kNone) return std::nullopt;
    auto resolved = resolve_ipv4(host, port);
    if (!resolved) return std::nullopt;
    host = std::move(*resolved);
  }
  auto address = p2p::Multiaddr::from_string("/ip4/" + host + "/tcp/" + port);
  if (!address) return std::nullopt;
  return std::move(*address);
}

}  // namespace quorbelle::discovery
