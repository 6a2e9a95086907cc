#pragma once
// Multiaddr: self-describing network addresses ("/ip4/127.0.0.1/tcp/4001/p2p/12D3...").
// The binary form is a sequence of <varint protocol code><value>, where the value is
// fixed-size for some protocols, empty for others and varint-length-prefixed for the
// rest. Only the protocols we know how to print are accepted; anything else fails
// with kInvalidData rather than being carried along half-understood.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "p2p/multiaddr/peer_id.h"

namespace p2p {

namespace proto {
inline constexpr std::uint32_t kIp4 = 4;
inline constexpr std::uint32_t kTcp = 6;
inline constexpr std::uint32_t kDccp = 33;
inline constexpr std::uint32_t kIp6 = 41;
inline constexpr std::uint32_t kIp6Zone = 42;
inline constexpr std::uint32_t kIpCidr = 43;
inline constexpr std::uint32_t kDns = 53;
inline constexpr std::uint32_t kDns4 = 54;
inline constexpr std::uint32_t kDns6 = 55;
inline constexpr std::uint32_t kDnsAddr = 56;
inline constexpr std::uint32_t kSctp = 132;
inline constexpr std::uint32_t kUdp = 273;
inline constexpr std::uint32_t kWebrtcDirect = 280;
inline constexpr std::uint32_t kWebrtc = 281;
inline constexpr std::uint32_t kP2pCircuit = 290;
inline constexpr std::uint32_t kUnix = 400;
inline constexpr std::uint32_t kP2p = 421;
inline constexpr std::uint32_t kTls = 448;
inline constexpr std::uint32_t kSni = 449;
inline constexpr std::uint32_t kNoise = 454;
inline constexpr std::uint32_t kQuic = 460;
inline constexpr std::uint32_t kQuicV1 = 461;
inline constexpr std::uint32_t kWebtransport = 465;
inline constexpr std::uint32_t kWs = 477;
inline constexpr std::uint32_t kWss = 478;
inline constexpr std::uint32_t kHttp = 480;
}  // namespace proto

// Bound on one variable-length value (a DNS name, a peer id, a path) and on a whole
// address from outside; real addresses are far smaller.
inline constexpr std::size_t kMaxComponentValue = 1024;
inline constexpr std::size_t kMaxMultiaddrBytes = 4096;

// One "/<name>/<value>" step. `value` is the binary value without its length prefix.
struct Component {
  std::uint32_t code = 0;
  Bytes value;

  static Component ip(const boost::asio::ip::address& address);
  static Component tcp(std::uint16_t port);
  static Component udp(std::uint16_t port);
  static Component dns(std::uint32_t code, std::string_view name);  // dns, dns4, dns6, dnsaddr
  static Component p2p(const PeerId& peer);
  static Component bare(std::uint32_t code) { return Component{code, {}}; }

  // The protocol name ("ip4", "p2p-circuit"); "unknown" for codes we do not know.
  std::string_view name() const;
  // The value as the text form writes it ("" for protocols without a value).
  std::string value_text() const;

  bool operator==(const Component&) const = default;
  auto operator<=>(const Component&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  static Result<Multiaddr> from_bytes(ByteView bytes);
  // The canonical text form; also accepts "/ipfs/" for "/p2p/" and a trailing '/'.
  static Result<Multiaddr> from_string(std::string_view text);
  static Multiaddr from_tcp(const boost::asio::ip::address& address, std::uint16_t port);

  Bytes to_bytes() const;
  std::string to_string() const;

  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  void push(Component c) { components_.push_back(std::move(c)); }
  std::optional<Component> pop();
  // A copy with `/p2p/<peer>` at the end. Fails when the address already ends with
  // another peer's id; unchanged when it ends with this one.
  Result<Multiaddr> with_p2p(const PeerId& peer) const;
  // A copy without a trailing /p2p component.
  Multiaddr without_p2p() const;
  // The peer id of the trailing /p2p component, if there is one.
  std::optional<PeerId> peer_id() const;
  bool has(std::uint32_t code) const;

  // The first ip4/ip6 component and the first tcp/udp port.
  std::optional<boost::asio::ip::address> ip() const;
  std::optional<std::uint16_t> tcp_port() const;
  std::optional<std::uint16_t> udp_port() const;
  // Whether the first ip component is loopback, or private (RFC 1918, link-local,
  // unique-local, shared address space). Both false for addresses without an ip.
  bool is_loopback() const;
  bool is_private() const;

  bool operator==(const Multiaddr&) const = default;
  auto operator<=>(const Multiaddr&) const = default;

 private:
  std::vector<Component> components_;
};

bool is_loopback(const boost::asio::ip::address& address);
bool is_private(const boost::asio::ip::address& address);

}  // namespace p2p

template <>
struct std::hash<p2p::Multiaddr> {
  std::size_t operator()(const p2p::Multiaddr& addr) const noexcept;
};
