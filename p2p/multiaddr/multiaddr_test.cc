/*
 * Checks that Multiaddr converts between text, binary and component form without losing anything,
 * and that bad input is refused in both parsers. Most tests are tables whose rows go through
 * from_string or from_bytes and then back out through to_string or to_bytes, so a parser and its
 * printer check each other. The later tests build addresses with from_string or from_tcp and probe
 * the helpers: the trailing peer id, ip and port lookup, address classification, equality and
 * hashing. The tests share nothing but a constant peer id text.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/varint.h"

namespace p2p {
namespace {

using quorbelle::from_hex;
using quorbelle::to_hex;

constexpr std::string_view kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// Takes each row from text to address, back to text, on to bytes and back to an address. In the
// first row 04 is the ip4 code, 7f000001 the address, 06 the tcp code and 0fa1 the port 4001 in
// big-endian order. Codes above 127 take two varint bytes: udp, 273, is 91 02, because 273 = 2 *
// 128 + 17 and the first byte carries the continuation bit.
TEST(Multiaddr, TextAndBinaryFormsAgree) {
  struct Case {
    std::string text;
    std::string hex;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/1.2.3.4/udp/443/quic-v1", "0401020304910201bbcd03"},
      {"/ip6/::1/tcp/0", "2900000000000000000000000000000001060000"},
      {"/dns4/example.com/tcp/80", "360b6578616d706c652e636f6d060050"},
      {"/dns/a", "350161"},
      {"/dns6/b/udp/1", "36" "0162"},  // placeholder, replaced below
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/p2p-circuit", "a202"},
      {"/ip4/10.0.0.1/tcp/1/p2p-circuit/p2p/" + std::string(kPeer), ""},
      {"/unix/tmp/quorbelle.sock", "900313" "2f746d702f71756f7262656c6c652e736f636b"},
      {"/ip6zone/eth0/ip6/fe80::1", "2a0465746830" "29fe800000000000000000000000000001"},
  };
  // Index 5 is the dns6 row, so a row inserted before it means changing this index too. The bytes
  // are 37 for dns6 (55), 01 62 for the one-letter name "b", 91 02 for udp and 0001 for the port.
  cases[5].hex = "37016291020001";
  for (const auto& c : cases) {
    auto a = Multiaddr::from_string(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->to_string(), c.text);
    // An empty hex marks a row whose bytes are not spelled out here; it still goes through the
    // binary round trip below.
    if (!c.hex.empty()) {
      EXPECT_EQ(to_hex(a->to_bytes()), c.hex) << c.text;
    }
    auto back = Multiaddr::from_bytes(a->to_bytes());
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, *a);
  }
}

// Pins the layout of a /p2p value: the raw multihash behind a length prefix, not the base58 text.
TEST(Multiaddr, P2pComponentCarriesThePeerIdMultihash) {
  auto peer = PeerId::from_text(kPeer).value();
  auto a = Multiaddr::from_string("/ip4/127.0.0.1/tcp/1/p2p/" + std::string(kPeer)).value();
  Bytes bin = a.to_bytes();
  // a5 03 = 421, then the 38-byte multihash with its length prefix.
  std::string expected = "047f00000106" "0001" "a503" "26" + to_hex(peer.to_bytes());
  EXPECT_EQ(to_hex(bin), expected);
  EXPECT_EQ(a.peer_id(), peer);
  // The legacy name parses to the same address and prints as /p2p.
  auto legacy = Multiaddr::from_string("/ip4/127.0.0.1/tcp/1/ipfs/" + std::string(kPeer)).value();
  EXPECT_EQ(legacy, a);
}

// Covers missing or empty names and values, unknown protocols, and text after protocols that take
// no value. The numeric rows sit just past a limit: 65536 is one above the largest 16-bit port and
// 129 one above the 128 bits of an IPv6 address. Signs, trailing letters and leading zeros are
// refused too, so one address cannot be spelled in several ways through its numbers.
TEST(Multiaddr, MalformedTextFails) {
  const std::string_view cases[] = {
      "", "ip4/1.2.3.4", "/", "/ip4", "/ip4/", "/ip4/256.0.0.1", "/ip4/1.2.3", "/ip4/01.2.3.4",
      "/tcp/65536", "/tcp/-1", "/tcp/12a", "/tcp/", "/tcp/+1", "/ip6/::1%eth0", "/ip6/1.2.3.4.5",
      "/foo/1", "/ip4/1.2.3.4//tcp/1", "/p2p/notapeer", "/p2p-circuit/1", "/dns", "/ipcidr/129",
      "/quic-v1/x", "/unix", "/unix/",
  };
  for (auto c : cases) EXPECT_FALSE(Multiaddr::from_string(c)) << c;
}

// The error code matters as well as the failure: each row must give kInvalidData, whether the
// input is cut short, not minimally encoded or well framed around a bad value.
TEST(Multiaddr, MalformedBinaryFails) {
  const std::string_view cases[] = {
      "04",              // ip4 without value
      "047f0000",        // ip4 truncated
      "0601",            // tcp truncated
      "3505616263",      // dns length past end
      "35",              // dns without length
      "3500",            // empty dns name
      "35022f61",        // '/' inside a name
      "a50302abcd",      // p2p value is not a multihash
      "ff",              // truncated code varint
      "8000",            // non-minimal code varint
      "e703",            // unknown code 487
      "35ffffffff0f",    // absurd length
      "900303616263",    // unix path without its leading '/'
      "9003032f612f",    // unix path "/a/" with a trailing slash
  };
  for (auto c : cases) {
    // value() needs the row itself to be valid hex, so a failure in r comes from from_bytes.
    auto r = Multiaddr::from_bytes(from_hex(c).value());
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().code(), quorbelle::ErrorCode::kInvalidData) << c;
  }
  EXPECT_TRUE(Multiaddr::from_bytes({}));  // the empty address is valid in binary
}

// A binary address within the byte bound can print to a text past it; such an
// address is refused in both forms, so whatever parses also prints and re-parses.
TEST(Multiaddr, OneBoundForBothForms) {
  struct Case {
    std::uint32_t code;
    std::size_t count;
    bool accepted;
  };
  // "/webrtc-direct" is 14 characters from 2 bytes, "/p2p-circuit" 12 from 2 and
  // "/ip4/255.255.255.255" 20 from 5.
  auto build = [](std::uint32_t code, std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
      quorbelle::append_varint(out, code);
      if (code == proto::kIp4) out.insert(out.end(), {255, 255, 255, 255});
    }
    return out;
  };
  // Each code has its largest accepted count next to the first refused one. For webrtc-direct, 292
  // * 14 = 4088 characters fits in 4096, while 293 * 14 = 4102 does not, although its 586 bytes
  // are far below the byte bound.
  const Case table[] = {
      {proto::kWebrtcDirect, 292, true},    // 584 bytes, 4088 characters
      {proto::kWebrtcDirect, 293, false},   // 586 bytes, 4102 characters
      {proto::kWebrtcDirect, 2048, false},  // 4096 bytes, the byte bound itself
      {proto::kIp4, 204, true},             // 1020 bytes, 4080 characters
      {proto::kIp4, 205, false},            // 1025 bytes, 4100 characters
      {proto::kP2pCircuit, 341, true},      // 682 bytes, 4092 characters
      {proto::kP2pCircuit, 342, false},     // 684 bytes, 4104 characters
  };
  for (const auto& c : table) {
    Bytes bytes = build(c.code, c.count);
    auto a = Multiaddr::from_bytes(bytes);
    ASSERT_EQ(static_cast<bool>(a), c.accepted) << c.code << " x" << c.count;
    // A refused row has no address to print, so it ends once its error code is checked.
    if (!a) {
      EXPECT_EQ(a.error().code(), quorbelle::ErrorCode::kInvalidData);
      continue;
    }
    std::string text = a->to_string();
    EXPECT_LE(text.size(), kMaxMultiaddrBytes);
    auto again = Multiaddr::from_string(text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *a);
    EXPECT_EQ(again->to_bytes(), bytes);
  }
}

// with_p2p and without_p2p return copies, so base and with can be compared again after each call.
// Adding the same peer twice changes nothing, while adding a different one is an error rather than
// a replacement.
TEST(Multiaddr, P2pHelpers) {
  auto peer = PeerId::random();
  auto other = PeerId::random();
  auto base = Multiaddr::from_string("/ip4/127.0.0.1/tcp/5").value();
  EXPECT_FALSE(base.peer_id());
  auto with = base.with_p2p(peer).value();
  EXPECT_EQ(with.peer_id(), peer);
  EXPECT_EQ(with.with_p2p(peer).value(), with);
  EXPECT_FALSE(with.with_p2p(other));
  EXPECT_EQ(with.without_p2p(), base);
  EXPECT_EQ(base.without_p2p(), base);
  // pop() changes the address in place, hence the copy.
  auto popped = with;
  auto last = popped.pop();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name(), "p2p");
  EXPECT_EQ(last->value_text(), peer.to_string());
  EXPECT_EQ(popped, base);
}

TEST(Multiaddr, IpAndPortAccessors) {
  auto a = Multiaddr::from_string("/ip4/192.168.1.7/udp/9000/quic-v1").value();
  EXPECT_EQ(a.ip()->to_string(), "192.168.1.7");
  EXPECT_EQ(a.udp_port(), 9000);
  EXPECT_FALSE(a.tcp_port());
  EXPECT_TRUE(a.has(proto::kQuicV1));
  auto t = Multiaddr::from_tcp(boost::asio::ip::make_address("::1"), 4001);
  EXPECT_EQ(t.to_string(), "/ip6/::1/tcp/4001");
  // A DNS name is not resolved, so an address that starts with one has no ip.
  EXPECT_FALSE(Multiaddr::from_string("/dns4/x/tcp/1").value().ip());
}

TEST(Multiaddr, LoopbackAndPrivateClassification) {
  struct Case {
    std::string_view ip;
    bool loopback;
    bool priv;
  } cases[] = {
      {"127.0.0.1", true, false},  {"127.255.0.9", true, false},  {"::1", true, false},
      {"::ffff:127.0.0.1", true, false}, {"10.1.2.3", false, true}, {"172.16.0.1", false, true},
      {"172.31.255.255", false, true}, {"172.32.0.1", false, false}, {"192.168.0.1", false, true},
      {"169.254.1.1", false, true}, {"100.64.0.1", false, true}, {"100.128.0.1", false, false},
      {"8.8.8.8", false, false},    {"fd00::1", false, true},     {"fe80::1", false, true},
      {"2001:db8::1", false, false}, {"::ffff:10.0.0.1", false, true},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::from_tcp(boost::asio::ip::make_address(std::string(c.ip)), 1);
    EXPECT_EQ(a.is_loopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.is_private(), c.priv) << c.ip;
  }
}

// The trailing slash in b leaves no trace in the parsed address, so a and b must also hash alike
// for the set to keep two entries out of three.
TEST(Multiaddr, EqualityAndHash) {
  auto a = Multiaddr::from_string("/ip4/1.2.3.4/tcp/1").value();
  auto b = Multiaddr::from_string("/ip4/1.2.3.4/tcp/1/").value();
  auto c = Multiaddr::from_string("/ip4/1.2.3.4/tcp/2").value();
  EXPECT_EQ(a, b);
  std::unordered_set<Multiaddr> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace p2p
