/*
 * Answers questions about address text and turns what a user typed into a multiaddress to dial.
 * The classifications search the raw text for fixed substrings, so a match counts wherever it
 * stands, also behind a relay; is_private_addr goes on to decode "/ip6/" hosts and compare DNS
 * names when the substrings find nothing. The relay and peer questions parse the text and walk its
 * components in order. A node address is trimmed, then taken as a multiaddress or split into host
 * and port, and the resolver handed in is asked only about a non-empty host that is not dotted
 * IPv4. No state is kept between calls.
 */
#include "desktop/discovery/address_classification.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "core/base/text_lines.h"

namespace quorbelle::discovery {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "/ip4/172." followed by a second octet of 16 to 31 and a dot, anywhere.
bool contains_172_private(std::string_view text) {
  static constexpr std::array<std::string_view, 16> kBlock = {
      "/ip4/172.16.", "/ip4/172.17.", "/ip4/172.18.", "/ip4/172.19.", "/ip4/172.20.", "/ip4/172.21.",
      "/ip4/172.22.", "/ip4/172.23.", "/ip4/172.24.", "/ip4/172.25.", "/ip4/172.26.", "/ip4/172.27.",
      "/ip4/172.28.", "/ip4/172.29.", "/ip4/172.30.", "/ip4/172.31."};
  // One search settles a text with no 172 address and spares it the sixteen below.
  if (!contains(text, "/ip4/172.")) return false;
  for (auto prefix : kBlock) {
    if (contains(text, prefix)) return true;
  }
  return false;
}

// The error_code overload reports bad text through `ec` instead of throwing, so a host name is an
// ordinary false here.
bool is_dotted_ipv4(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

// Gives -1 for anything but a hex digit, since 0 is a valid value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A dotted IPv4 address written whole, as four numbers of at most three digits.
bool decode_ipv4(std::string_view text, std::array<std::uint8_t, 4>& out) {
  // `part` counts the octets already closed by a dot. `out` is filled along the way, so after a
  // false return it may hold some octets and must not be used.
  std::size_t part = 0;
  unsigned value = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      // A dot needs a digit before it, which rejects "1..2.3". With three octets stored, another
      // dot would begin a fifth number.
      if (digits == 0 || part == 3) return false;
      out[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else {
      return false;
    }
  }
  // No dot follows the last octet, so it is stored here. "1.2.3" arrives with part 2 and "1.2.3."
  // with no digits, and both fail.
  if (digits == 0 || part != 3) return false;
  out[3] = static_cast<std::uint8_t>(value);
  return true;
}

// The eight groups of an IPv6 address as it is written in a multiaddress (any case,
// zeros written out or left out with "::", an IPv4 tail), without allocating.
bool decode_ipv6(std::string_view text, std::array<std::uint16_t, 8>& out) {
  // How many zeros "::" stands for is known only at the end, so the groups before it collect in
  // `head` and those after it in `tail`.
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t head_n = 0;
  std::size_t tail_n = 0;
  bool gap = false;
  // A leading "::" has no group before it, so both colons go at once. For "::" alone the loop is
  // then skipped and the result is all zeros.
  if (text.starts_with("::")) {
    gap = true;
    text.remove_prefix(2);
  } else if (text.starts_with(':')) {
    return false;
  }
  while (!text.empty()) {
    std::size_t& n = gap ? tail_n : head_n;
    auto& groups = gap ? tail : head;
    const std::size_t end = text.find(':');
    const std::string_view piece = text.substr(0, end);
    if (piece.find('.') != std::string_view::npos) {
      // An IPv4 tail ends the address and fills two groups.
      std::array<std::uint8_t, 4> v4{};
      if (end != std::string_view::npos || !decode_ipv4(piece, v4) || head_n + tail_n + 2 > 8) return false;
      groups[n++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    // Four digits keep a group within 16 bits, and the count check keeps `n` inside the arrays. An
    // empty piece comes from a surplus colon, as in ":::1".
    if (piece.empty() || piece.size() > 4 || head_n + tail_n == 8) return false;
    unsigned value = 0;
    for (const char c : piece) {
      const int h = hex_value(c);
      if (h < 0) return false;
      value = value << 4 | static_cast<unsigned>(h);
    }
    groups[n++] = static_cast<std::uint16_t>(value);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    // A second colon opens the gap. Only one is allowed, because two would leave the number of
    // zeros in each undecided. The text may end right after it, as in "fe80::".
    if (text.starts_with(':')) {
      if (gap) return false;
      gap = true;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a lone ":" at the end
    }
  }
  // With a gap at most seven groups may be written, so "::" stands for at least one; without it
  // there must be exactly eight.
  if (gap ? head_n + tail_n > 7 : head_n != 8) return false;
  out.fill(0);
  for (std::size_t i = 0; i < head_n; ++i) out[i] = head[i];
  // The tail is aligned to the end: "fe80::1:2" has a tail of two, which lands in out[6] and
  // out[7], leaving out[1] to out[5] zero.
  for (std::size_t i = 0; i < tail_n; ++i) out[8 - tail_n + i] = tail[i];
  return true;
}

// The IPv4 ranges that is_private_addr finds as substrings, tested on numbers for addresses that
// arrive inside an IPv6 one.
bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

// The spellings of a private IPv6 address that the plain substrings miss: loopback
// (followed by a "/", like the plain test) and link-local in upper case or with
// zeros written out, and IPv4-mapped addresses of private IPv4 ones.
bool has_private_ipv6_spelling(std::string_view text) {
  constexpr std::string_view kIp6 = "/ip6/";
  // Goes through every "/ip6/" in the text, so a host that does not decode leaves the later ones
  // to be tried.
  for (auto at = text.find(kIp6); at != std::string_view::npos; at = text.find(kIp6, at + 1)) {
    const std::size_t start = at + kIp6.size();
    const std::size_t end = text.find('/', start);
    std::array<std::uint16_t, 8> g{};
    if (!decode_ipv6(text.substr(start, end == std::string_view::npos ? end : end - start), g)) continue;
    const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
    // The mask keeps the ten bits of fe80::/10: febf gives fe80 and matches, fec0 stays fec0 and
    // does not.
    if ((g[0] & 0xffc0) == 0xfe80) return true;
    if (first_five_zero && g[5] == 0 && g[6] == 0 && g[7] == 1 && end != std::string_view::npos) return true;
    // In a mapped address the last two groups carry the IPv4 bytes: 7f00 and 1 become 127, 0, 0,
    // 1.
    if (first_five_zero && g[5] == 0xffff) {
      const std::array<std::uint8_t, 4> v4{static_cast<std::uint8_t>(g[6] >> 8), static_cast<std::uint8_t>(g[6]),
                                           static_cast<std::uint8_t>(g[7] >> 8), static_cast<std::uint8_t>(g[7])};
      if (is_private_ipv4(v4)) return true;
    }
  }
  return false;
}

// Only `a` is folded, and only its ASCII letters, so `b` must be passed in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// "/dns/localhost", "/dns4/localhost" or "/dns6/localhost" as a whole component.
bool names_localhost(std::string_view text) {
  for (auto at = text.find("/dns"); at != std::string_view::npos; at = text.find("/dns", at + 1)) {
    std::size_t start = at + 4;
    // Steps over the optional digit; the slash required next turns away longer protocol names such
    // as "/dnsaddr".
    if (start < text.size() && (text[start] == '4' || text[start] == '6')) ++start;
    if (start >= text.size() || text[start] != '/') continue;
    ++start;
    const std::size_t end = text.find('/', start);
    if (equals_ignoring_case(text.substr(start, end == std::string_view::npos ? end : end - start), "localhost")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The returned function captures nothing, so it can be copied and kept freely.
HostResolver system_resolver() {
  return [](const std::string& host, const std::string& port) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return Error(ErrorCode::kNotFound, ::gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* it = found; it != nullptr; it = it->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (it->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        // The socket structure holds the address in network byte order, while address_v4 takes its
        // number in host order.
        out.push_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string());
      } else if (it->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ai_addr);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) out.emplace_back(text);
      }
    }
    ::freeaddrinfo(found);
    return out;
  };
}

// The order matters for cost only: the || chain stops at the first match, so the decoding and the
// name comparison run just for texts that no substring settled.
bool is_private_addr(std::string_view text) {
  return contains(text, "/ip4/127.") || contains(text, "/ip4/10.") || contains_172_private(text) ||
         contains(text, "/ip4/192.168.") || contains(text, "/ip4/0.0.0.0") || contains(text, "/ip6/::1/") ||
         contains(text, "/ip6/fe80:") || contains(text, "/ip4/169.254.") || has_private_ipv6_spelling(text) ||
         names_localhost(text);
}

bool is_lan_addr(std::string_view text) {
  if (contains(text, "/ip4/127.") || contains(text, "/ip4/0.0.0.0") || contains(text, "/ip6/::1/") ||
      contains(text, "/ip6/fe80:")) {
    return false;
  }
  return contains(text, "/ip4/192.168.") || contains(text, "/ip4/10.") || contains_172_private(text);
}

bool is_non_global_ipv6(std::string_view text) {
  // Every part below begins with "/ip6/", so this one search answers for a text without it.
  if (!contains(text, "/ip6/")) return false;
  for (std::string_view part : {"/ip6/::1/", "/ip6/fe80:", "/ip6/fc", "/ip6/fd", "/ip6/2001:0:", "/ip6/2002:"}) {
    if (contains(text, part)) return true;
  }
  return false;
}

bool is_direct_or_trusted_relay(std::string_view text, const std::unordered_set<PeerId>& trusted_relays) {
  // A text without a circuit counts as direct and is not parsed, so true does not mean that it is
  // well formed.
  if (!contains(text, "/p2p-circuit")) return true;
  auto address = p2p::Multiaddr::from_string(text);
  if (!address) return false;
  std::optional<PeerId> relay;
  for (const auto& component : address->components()) {
    if (component.code == p2p::proto::kP2p) {
      auto peer = PeerId::from_bytes(component.value);
      if (peer) relay = std::move(*peer);
    } else if (component.code == p2p::proto::kP2pCircuit) {
      // The first circuit decides, so the target named after it has no say. With no relay seen
      // before it the answer is false.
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
    // A first /p2p that does not decode ends the search, since a later one may name a different
    // peer, such as the target behind a relay.
    if (!peer) return std::nullopt;
    return std::move(*peer);
  }
  return std::nullopt;
}

Result<NodeAddress> resolve_node_address(std::string_view text, const HostResolver& resolve) {
  // `rest` is a view that only gets narrower. Spaces must go first, or the scheme and the closing
  // slashes would not stand at the ends where the loops look for them.
  std::string_view rest = trim_unicode_space(text);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.starts_with('/')) {
    auto address = p2p::Multiaddr::from_string(rest);
    if (!address) return Error(ErrorCode::kInvalidArgument, fmt::format("Multiaddr invalido: {}", address.error().message()));
    // The text is taken before `address` is moved from on the next line.
    std::string saved = address->to_string();
    return NodeAddress{std::move(*address), std::move(saved)};
  }
  const auto colon = rest.find(':');
  const std::string host(rest.substr(0, colon));
  std::string port = std::to_string(kDefaultNodePort);
  if (colon != std::string_view::npos) {
    const auto after = rest.substr(colon + 1);
    port = std::string(after.substr(0, after.find(':')));
  }
  std::string ip = host;
  if (!is_dotted_ipv4(host)) {
    if (host.empty()) return Error(ErrorCode::kInvalidArgument, "Direccion invalida: empty host");
    auto found = resolve(host, port);
    if (!found) {
      return Error(ErrorCode::kNotFound, fmt::format("No se pudo resolver '{}': {}", host, found.error().message()));
    }
    const auto v4 = std::find_if(found->begin(), found->end(), [](const std::string& a) { return is_dotted_ipv4(a); });
    if (v4 == found->end()) return Error(ErrorCode::kNotFound, fmt::format("No se encontro IPv4 para '{}'", host));
    ip = *v4;
  }
  auto address = p2p::Multiaddr::from_string(fmt::format("/ip4/{}/tcp/{}", ip, port));
  if (!address) return Error(ErrorCode::kInvalidArgument, fmt::format("Direccion invalida: {}", address.error().message()));
  // `host`, not `ip`, goes into the saved text, so a name stays a name although the multiaddress
  // holds the address it resolved to.
  return NodeAddress{std::move(*address), fmt::format("{}:{}", host, port)};
}

std::optional<p2p::Multiaddr> normalize_node_address(std::string_view text, const HostResolver& resolve) {
  auto found = resolve_node_address(text, resolve);
  if (!found) return std::nullopt;
  return std::move(found->address);
}

std::optional<p2p::Multiaddr> normalize_node_address(std::string_view text, HostLookup lookup) {
  // An IPv4 literal or a multiaddress gives the same answer under both settings, as neither
  // reaches the resolver.
  if (lookup == HostLookup::kSystem) return normalize_node_address(text, system_resolver());
  // This error does not reach the caller, because the overload above turns each failure into
  // nullopt.
  const HostResolver none = [](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
    return Error(ErrorCode::kUnsupported, "no lookup here");
  };
  return normalize_node_address(text, none);
}

}  // namespace quorbelle::discovery
