#pragma once
// Questions asked of every address a peer, a list file, a LAN datagram or the user
// hands us before it is dialled, saved or announced: is it private or on the LAN,
// is it IPv6 that does not route globally, does it reach the peer directly or
// through a relay we trust, which peer does it name. The three classifications are
// plain substring tests on the text, so that they cost nothing on the hot path of
// identify and discovery and so that a relayed address is judged by its first hop.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"

#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::discovery {

using PeerId = crypto::PeerId;

// Port of a node address given without one.
inline constexpr std::uint16_t kDefaultNodePort = 4001;

// IPv4 loopback, 10/8, 172.16/12, 192.168/16, link-local 169.254/16 and 0.0.0.0;
// IPv6 loopback (followed by a "/") and link-local in any spelling (upper case,
// zeros written out), an IPv4-mapped IPv6 address of a private IPv4 one, and the
// name "localhost". Unique-local, Teredo and 6to4 are not private here: callers
// that must leave them out ask is_non_global_ipv6 as well. Neither parses nor
// allocates.
bool is_private_addr(std::string_view text);

// A private IPv4 LAN address: 10/8, 172.16/12 or 192.168/16, and nothing the text
// also says is loopback, unspecified or IPv6-local.
bool is_lan_addr(std::string_view text);

// IPv6 loopback, link-local, unique-local (fc00::/7), Teredo (2001:0::/32) or 6to4
// (2002::/16).
bool is_non_global_ipv6(std::string_view text);

// A direct address, or a relayed one whose relay (the last /p2p before the first
// /p2p-circuit) is in `trusted_relays`. A relayed text that does not parse is not.
bool is_direct_or_trusted_relay(std::string_view text, const std::unordered_set<PeerId>& trusted_relays);

// The peer of the first /p2p component (for a relayed address, the relay's).
std::optional<PeerId> peer_id_from_multiaddr(std::string_view text);

// What a host-name lookup of "host:port" gives: the addresses in the resolver's
// order as text (IPv4 dotted, IPv6 as the resolver writes them), or the resolver's
// own error text.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host, const std::string& port)>;
// The operating system's resolver; it blocks the caller, so run it on the blocking pool.
HostResolver system_resolver();

enum class HostLookup {
  kSystem,  // the system's resolver, blocking the caller
  kNone,    // a host name gives nothing (for callers that hold a lock or run the loop)
};

// An address as a user typed it, made dialable: the multiaddress to dial and the
// text to save (a multiaddress's own text, or "host:port" with the host as typed).
struct NodeAddress {
  p2p::Multiaddr address;
  std::string saved_text;
};

// A multiaddress, an IPv4 address, "host:port", or either as an http(s) URL; a host
// name is looked up with `resolve` and its first IPv4 address taken. Errors, for
// the page: "Multiaddr invalido: {}", "No se pudo resolver '{}': {}", "No se
// encontro IPv4 para '{}'", "Direccion invalida: {}".
Result<NodeAddress> resolve_node_address(std::string_view text, const HostResolver& resolve);

// The same as a plain answer: the multiaddress, or nothing.
std::optional<p2p::Multiaddr> normalize_node_address(std::string_view text, const HostResolver& resolve);
std::optional<p2p::Multiaddr> normalize_node_address(std::string_view text, HostLookup lookup = HostLookup::kSystem);

}  // namespace quorbelle::discovery
