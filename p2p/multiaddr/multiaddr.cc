/*
 * Converts multiaddrs between their binary and text forms and answers questions about their parts.
 * Both parsers look each protocol up in one table, which says how its value is delimited, and pass
 * the value through check_value before storing it as a Component. The printers walk the same
 * components with the same table, so what one direction writes the other can read. The accessors
 * search the component list from the front, except those concerned with the peer id, which look
 * only at the last component.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/base/varint.h"

namespace p2p {
namespace {

using quorbelle::invalid_data;
using quorbelle::read_varint;
using quorbelle::VarintStyle;

// Says where a value ends. kNone has no value and kFixed takes its size from the table. In binary,
// kVar and kPath both carry a length prefix; in text, kVar is one part between slashes while kPath
// runs to the end of the address.
enum class Kind { kNone, kFixed, kVar, kPath };

struct ProtocolInfo {
  std::uint32_t code;
  std::string_view name;
  Kind kind;
  std::size_t size;  // bytes, for kFixed
};

// A new kFixed entry also needs its own case in value_from_text and value_text, since their
// default branches treat the value as plain characters.
constexpr ProtocolInfo kProtocols[] = {
    {proto::kIp4, "ip4", Kind::kFixed, 4},
    {proto::kTcp, "tcp", Kind::kFixed, 2},
    {proto::kDccp, "dccp", Kind::kFixed, 2},
    {proto::kIp6, "ip6", Kind::kFixed, 16},
    {proto::kIp6Zone, "ip6zone", Kind::kVar, 0},
    {proto::kIpCidr, "ipcidr", Kind::kFixed, 1},
    {proto::kDns, "dns", Kind::kVar, 0},
    {proto::kDns4, "dns4", Kind::kVar, 0},
    {proto::kDns6, "dns6", Kind::kVar, 0},
    {proto::kDnsAddr, "dnsaddr", Kind::kVar, 0},
    {proto::kSctp, "sctp", Kind::kFixed, 2},
    {proto::kUdp, "udp", Kind::kFixed, 2},
    {proto::kWebrtcDirect, "webrtc-direct", Kind::kNone, 0},
    {proto::kWebrtc, "webrtc", Kind::kNone, 0},
    {proto::kP2pCircuit, "p2p-circuit", Kind::kNone, 0},
    {proto::kUnix, "unix", Kind::kPath, 0},
    {proto::kP2p, "p2p", Kind::kVar, 0},
    {proto::kTls, "tls", Kind::kNone, 0},
    {proto::kSni, "sni", Kind::kVar, 0},
    {proto::kNoise, "noise", Kind::kNone, 0},
    {proto::kQuic, "quic", Kind::kNone, 0},
    {proto::kQuicV1, "quic-v1", Kind::kNone, 0},
    {proto::kWebtransport, "webtransport", Kind::kNone, 0},
    {proto::kWs, "ws", Kind::kNone, 0},
    {proto::kWss, "wss", Kind::kNone, 0},
    {proto::kHttp, "http", Kind::kNone, 0},
};

// Takes 64 bits, the width a varint is read in, so that a large unknown code is not cut down to a
// known one. The pointer is into the static table and stays valid.
const ProtocolInfo* find_code(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// "ipfs" is accepted as another name for p2p. Since only the code is stored, /ipfs/<id> prints
// back as /p2p/<id>.
const ProtocolInfo* find_name(std::string_view name) {
  if (name == "ipfs") return find_code(proto::kP2p);
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Checks a binary value for a known protocol, so that every Component we hold can
// be printed and re-parsed.
Status check_value(const ProtocolInfo& info, ByteView value) {
  switch (info.kind) {
    case Kind::kNone:
      if (!value.empty()) return invalid_data("multiaddr: /" + std::string(info.name) + " takes no value");
      return {};
    case Kind::kFixed:
      if (value.size() != info.size) return invalid_data("multiaddr: bad /" + std::string(info.name) + " value size");
      // Reading value[0] relies on the size check just above, which has made sure of exactly one
      // byte.
      if (info.code == proto::kIpCidr && value[0] > 128) return invalid_data("multiaddr: ipcidr above 128");
      return {};
    case Kind::kVar:
    case Kind::kPath:
      break;
  }
  if (value.empty()) return invalid_data("multiaddr: empty /" + std::string(info.name) + " value");
  if (value.size() > kMaxComponentValue) return invalid_data("multiaddr: value too long");
  // Peer ids are binary and may contain the bytes of '/' or NUL, so they are judged by PeerId
  // alone and return before the text checks below.
  if (info.code == proto::kP2p) {
    auto id = PeerId::from_bytes(value);
    if (!id) return invalid_data("multiaddr: " + id.error().message());
    return {};
  }
  auto text = quorbelle::as_chars(value);
  // A path is stored with its leading '/', and a trailing '/' would not survive the
  // text form (which drops one), so neither "" nor "/" nor "/a/" is a path value.
  if (info.kind == Kind::kPath && (text.size() < 2 || text.front() != '/' || text.back() == '/')) {
    return invalid_data("multiaddr: bad /" + std::string(info.name) + " path");
  }
  // A slash inside the value would split it into two parts when the printed form is parsed again.
  if (info.kind == Kind::kVar && text.find('/') != std::string_view::npos) {
    return invalid_data("multiaddr: '/' inside /" + std::string(info.name) + " value");
  }
  if (text.find('\0') != std::string_view::npos) return invalid_data("multiaddr: NUL in value");
  return {};
}

// The limit of five characters keeps the number small, and the pointer check refuses trailing
// characters. So "80x" and "65536" fail, while "00080" is read as 80.
Result<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  if (text.empty() || text.size() > 5) return invalid_data("multiaddr: bad port");
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v > 65535) return invalid_data("multiaddr: bad port");
  return static_cast<std::uint16_t>(v);
}

// Needs at least two bytes; the callers check the size first. For example 1f 90 gives 0x1f * 256 +
// 0x90 = 8080.
std::uint16_t read_be16(ByteView v) { return static_cast<std::uint16_t>((v[0] << 8) | v[1]); }

Bytes be16(std::uint16_t port) { return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}; }

// Produces the binary value for one text part. from_string still runs check_value on the result,
// so rules shared by both forms, such as the length limit, are not repeated here.
Result<Bytes> value_from_text(const ProtocolInfo& info, std::string_view text) {
  switch (info.code) {
    case proto::kIp4: {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address_v4(std::string(text), ec);
      if (ec) return invalid_data("multiaddr: bad ip4 address");
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case proto::kIp6: {
      // Zones have their own component; "%" here is not an ip6 value.
      if (text.find('%') != std::string_view::npos) return invalid_data("multiaddr: bad ip6 address");
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address_v6(std::string(text), ec);
      if (ec) return invalid_data("multiaddr: bad ip6 address");
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case proto::kTcp:
    case proto::kUdp:
    case proto::kDccp:
    case proto::kSctp: {
      auto port = parse_port(text);
      if (!port) return port.error();
      return be16(*port);
    }
    case proto::kIpCidr: {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole part must be a number from 0 to 128, the longest IPv6 prefix; "24/" cannot occur
      // because parts are already split at slashes.
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > 128) {
        return invalid_data("multiaddr: bad ipcidr");
      }
      return Bytes{static_cast<std::uint8_t>(v)};
    }
    case proto::kP2p: {
      auto id = PeerId::from_text(text);
      if (!id) return id.error().with_context("multiaddr");
      return id->to_bytes();
    }
    // Names are stored as their characters, unchanged.
    default:
      return quorbelle::to_bytes(text);
  }
}

}  // namespace

// An IPv4-mapped IPv6 address stays an ip6 component; it is not turned into ip4.
Component Component::ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return Component{proto::kIp4, Bytes(b.begin(), b.end())};
  }
  auto b = address.to_v6().to_bytes();
  return Component{proto::kIp6, Bytes(b.begin(), b.end())};
}

Component Component::tcp(std::uint16_t port) { return Component{proto::kTcp, be16(port)}; }
Component Component::udp(std::uint16_t port) { return Component{proto::kUdp, be16(port)}; }
// The caller chooses the name protocol through the code. Both arguments are stored as given,
// without check_value.
Component Component::dns(std::uint32_t code, std::string_view name) {
  return Component{code, quorbelle::to_bytes(name)};
}
Component Component::p2p(const PeerId& peer) { return Component{proto::kP2p, peer.to_bytes()}; }

// The view points at the static table or a literal, so it may outlive the component.
std::string_view Component::name() const {
  const auto* info = find_code(code);
  return info ? info->name : std::string_view("unknown");
}

// A component can be built without passing check_value, so sizes are tested again before bytes are
// copied into fixed arrays. A value of the wrong size, or one under an unknown code, gives an
// empty string.
std::string Component::value_text() const {
  const auto* info = find_code(code);
  if (!info || value.empty()) return {};
  switch (code) {
    case proto::kIp4:
      if (value.size() == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(value.begin(), value.end(), b.begin());
        return boost::asio::ip::address_v4(b).to_string();
      }
      return {};
    case proto::kIp6:
      if (value.size() == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(value.begin(), value.end(), b.begin());
        return boost::asio::ip::address_v6(b).to_string();
      }
      return {};
    case proto::kTcp:
    case proto::kUdp:
    case proto::kDccp:
    case proto::kSctp:
      return value.size() == 2 ? std::to_string(read_be16(value)) : std::string();
    case proto::kIpCidr:
      // The early return for an empty value makes this index valid.
      return std::to_string(value[0]);
    case proto::kP2p: {
      auto id = PeerId::from_bytes(value);
      return id ? id->to_base58() : std::string();
    }
    default:
      return std::string(quorbelle::as_chars(value));
  }
}

Result<Multiaddr> Multiaddr::from_bytes(ByteView bytes) {
  if (bytes.size() > kMaxMultiaddrBytes) return invalid_data("multiaddr: too long");
  std::vector<Component> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto code = read_varint(bytes.subspan(pos), VarintStyle::kMultiformat);
    if (!code) return invalid_data("multiaddr: bad protocol code");
    pos += code->length;
    const auto* info = find_code(code->value);
    if (!info) return invalid_data("multiaddr: unknown protocol code " + std::to_string(code->value));
    std::size_t size = info->size;
    if (info->kind == Kind::kVar || info->kind == Kind::kPath) {
      auto len = read_varint(bytes.subspan(pos), VarintStyle::kMultiformat);
      if (!len) return invalid_data("multiaddr: bad value length");
      pos += len->length;
      // Compared in 64 bits against what is left, before the cast to size_t, so a huge length can
      // neither be truncated nor overflow pos.
      if (len->value > bytes.size() - pos) return invalid_data("multiaddr: value runs past the end");
      size = static_cast<std::size_t>(len->value);
    } else if (info->kind == Kind::kNone) {
      size = 0;
    }
    // This is the bounds check for fixed-size values. pos never exceeds the input size, so the
    // subtraction cannot wrap.
    if (size > bytes.size() - pos) return invalid_data("multiaddr: value runs past the end");
    ByteView value = bytes.subspan(pos, size);
    pos += size;
    if (auto st = check_value(*info, value); !st) return st.error();
    out.push_back(Component{info->code, Bytes(value.begin(), value.end())});
  }
  Multiaddr addr(std::move(out));
  // The text form is up to seven times the binary one ("/webrtc-direct" is a
  // two-byte code), so a binary address near the bound can print to a text that
  // from_string refuses. One bound holds for both forms: an address is refused
  // here when its text would be. Real addresses are short enough to skip the print.
  if (bytes.size() > kMaxMultiaddrBytes / 8 && addr.to_string().size() > kMaxMultiaddrBytes) {
    return invalid_data("multiaddr: too long");
  }
  return addr;
}

// Walks the parts between slashes, taking a name and then, if the table asks for one, a value.
// Only one trailing slash is dropped: "/tcp/80/" parses, while "/tcp/80//" leaves an empty
// protocol name and fails.
Result<Multiaddr> Multiaddr::from_string(std::string_view text) {
  if (text.size() > kMaxMultiaddrBytes) return invalid_data("multiaddr: too long");
  if (text.empty() || text[0] != '/') return invalid_data("multiaddr: must begin with '/'");
  // One trailing '/' is tolerated, as other implementations do.
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::vector<Component> out;
  std::size_t pos = 1;
  // A lone "/" has no components and is refused before the loop.
  if (text.size() == 1) return invalid_data("multiaddr: empty");
  // Leaves pos just after the slash that ended the part, or at size + 1 after the last part, which
  // also ends the outer loop. In "/tcp/80", of size 7, pos goes 1, 5, 8. When pos equals the size,
  // there is one more, empty part.
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos <= text.size()) {
    auto name = next_part();
    if (!name || name->empty()) return invalid_data("multiaddr: empty protocol name");
    const auto* info = find_name(*name);
    if (!info) return invalid_data("multiaddr: unknown protocol " + std::string(*name));
    Bytes value;
    if (info->kind == Kind::kPath) {
      // A path protocol takes the rest of the address, with its leading '/'.
      if (pos > text.size()) return invalid_data("multiaddr: /" + std::string(*name) + " needs a value");
      // Stepping back one character picks up the slash before the path: in "/unix/a/b" pos is 6,
      // and the value is "/a/b".
      value = quorbelle::to_bytes(text.substr(pos - 1));
      pos = text.size() + 1;
    } else if (info->kind != Kind::kNone) {
      auto v = next_part();
      if (!v || v->empty()) return invalid_data("multiaddr: /" + std::string(*name) + " needs a value");
      auto b = value_from_text(*info, *v);
      if (!b) return b.error();
      value = std::move(*b);
    }
    // Also covers what value_from_text lets through, such as NUL in a name or a value that is too
    // long.
    if (auto st = check_value(*info, value); !st) return st.error();
    out.push_back(Component{info->code, std::move(value)});
  }
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::from_tcp(const boost::asio::ip::address& address, std::uint16_t port) {
  return Multiaddr({Component::ip(address), Component::tcp(port)});
}

// Mirrors from_bytes: only kVar and kPath values get a length prefix, because the reader knows the
// other sizes from the table.
Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    quorbelle::append_varint(out, c.code);
    const auto* info = find_code(c.code);
    if (info && (info->kind == Kind::kVar || info->kind == Kind::kPath)) {
      quorbelle::append_varint(out, c.value.size());
    }
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += c.name();
    const auto* info = find_code(c.code);
    // A component with an unknown code prints as "/unknown" and its value is dropped.
    if (!info || info->kind == Kind::kNone) continue;
    if (info->kind == Kind::kPath) {
      // The stored path begins with '/'.
      out += c.value_text();
      continue;
    }
    out += '/';
    out += c.value_text();
  }
  return out;
}

std::optional<Component> Multiaddr::pop() {
  if (components_.empty()) return std::nullopt;
  Component last = std::move(components_.back());
  components_.pop_back();
  return last;
}

// Adding the same peer twice changes nothing, and a different trailing peer is an error. Only the
// last component counts, so an address ending in /p2p/<id>/p2p-circuit gets the new peer appended.
Result<Multiaddr> Multiaddr::with_p2p(const PeerId& peer) const {
  if (auto existing = peer_id()) {
    if (*existing == peer) return *this;
    return quorbelle::invalid_argument("multiaddr already names another peer");
  }
  Multiaddr copy = *this;
  copy.push(Component::p2p(peer));
  return copy;
}

// Removes at most one component, and only from the end; a peer id in front of /p2p-circuit stays.
Multiaddr Multiaddr::without_p2p() const {
  Multiaddr copy = *this;
  if (!copy.components_.empty() && copy.components_.back().code == proto::kP2p) copy.components_.pop_back();
  return copy;
}

// Gives nothing when the last component is not p2p or when its bytes do not form a peer id.
std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty() || components_.back().code != proto::kP2p) return std::nullopt;
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return *id;
}

bool Multiaddr::has(std::uint32_t code) const {
  return std::any_of(components_.begin(), components_.end(), [&](const Component& c) { return c.code == code; });
}

// The first ip4 or ip6 component wins. An address made only of DNS names has none, and nothing is
// resolved here.
std::optional<boost::asio::ip::address> Multiaddr::ip() const {
  for (const auto& c : components_) {
    if (c.code == proto::kIp4 && c.value.size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return boost::asio::ip::address(boost::asio::ip::address_v4(b));
    }
    if (c.code == proto::kIp6 && c.value.size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return boost::asio::ip::address(boost::asio::ip::address_v6(b));
    }
  }
  return std::nullopt;
}

// Port 0 is returned as 0, which is different from having no tcp component.
std::optional<std::uint16_t> Multiaddr::tcp_port() const {
  for (const auto& c : components_) {
    if (c.code == proto::kTcp && c.value.size() == 2) return read_be16(c.value);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> Multiaddr::udp_port() const {
  for (const auto& c : components_) {
    if (c.code == proto::kUdp && c.value.size() == 2) return read_be16(c.value);
  }
  return std::nullopt;
}

// False also when the address holds no IP, as with a DNS name. The p2p:: prefix is needed because
// this member hides the free function of the same name.
bool Multiaddr::is_loopback() const {
  auto a = ip();
  return a && p2p::is_loopback(*a);
}

bool Multiaddr::is_private() const {
  auto a = ip();
  return a && p2p::is_private(*a);
}

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  auto v6 = address.to_v6();
  // Mapped addresses are judged as IPv4: is_loopback on an IPv6 address accepts only ::1 and would
  // miss ::ffff:127.0.0.1.
  if (v6.is_v4_mapped()) return is_loopback(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return v6.is_loopback();
}

bool is_private(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  }
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_private(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  // Unique local fc00::/7 and link-local fe80::/10. For example fd & fe is fc, so fd00:: counts.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace p2p

// Hashes the binary form, so addresses with the same components hash alike however their text was
// written. The bytes are kept in a local because the view handed to the hash only points at them.
std::size_t std::hash<p2p::Multiaddr>::operator()(const p2p::Multiaddr& addr) const noexcept {
  auto bytes = addr.to_bytes();
  return std::hash<std::string_view>{}(quorbelle::as_chars(bytes));
}
