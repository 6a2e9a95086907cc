/*
 * Holds the packet builders to exact bytes, and the classifier and reader to messages made or
 * altered by hand. Expected packets are written as hex and compared whole or by offset, so a
 * change of field order, name encoding or rounding shows up here. The layout test also sends its
 * packets through the parser, classify and read_response, which ties the writing side to the
 * reading side.
 */
#include "p2p/mdns/packets.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace p2p::mdns {
namespace {

using namespace std::chrono_literals;

// The result is dereferenced unchecked, so the text must be valid hex.
Bytes hex(std::string_view text) { return *quorbelle::from_hex(text); }

// "_qrbl3._udp.local" as labels.
constexpr const char* kServiceLabels = "065f7172626c33045f756470056c6f63616c00";

// The size adds up as 12 bytes of header, 19 of name, 2 of type and 2 of class.
TEST(MdnsPackets, QueryIsThirtyFiveBytes) {
  auto query = build_query(0xA1B2);
  EXPECT_EQ(query, hex(std::string("a1b2" "0000" "0001" "0000" "0000" "0000") + kServiceLabels + "000c0001"));
  EXPECT_EQ(query.size(), 35u);
}

// 12 bytes of header, 30 of meta-query name, 4 of type and class, 4 of TTL, 2 of data length and
// 19 of service name make 71. The class is 8001 because the top bit is set on class 1, and 2500 ms
// is written as 3 s.
TEST(MdnsPackets, ServiceDiscoveryResponseIsSeventyOneBytes) {
  auto response = build_service_discovery_response(0x0102, 2500ms);
  EXPECT_EQ(response, hex(std::string("0102" "8400" "0000" "0001" "0000" "0000") +
                          "095f7365727669636573075f646e732d7364045f756470056c6f63616c00" + "000c8001" + "00000003" +
                          "0013" + kServiceLabels));
  EXPECT_EQ(response.size(), 71u);
}

TEST(MdnsPackets, TtlInWholeSecondsRoundedUp) {
  EXPECT_EQ(ttl_seconds(360s), 360u);
  EXPECT_EQ(ttl_seconds(2500ms), 3u);
  EXPECT_EQ(ttl_seconds(1ns), 1u);
  EXPECT_EQ(ttl_seconds(0s), 0u);
  // More seconds than 32 bits hold, so the result stops at the maximum.
  EXPECT_EQ(ttl_seconds(std::chrono::hours(24 * 365 * 200)), 0xFFFFFFFFu);
}

TEST(MdnsPackets, QueryResponseLayoutAndReadingItBack) {
  PeerId peer = PeerId::random();
  std::string name = "abcdefghijklmnopqrstuvwxyz012345";
  std::vector<Multiaddr> addresses;
  for (int i = 0; i < 30; ++i) addresses.push_back(Multiaddr::from_tcp(boost::asio::ip::make_address("10.0.0.1"), 4000 + i));
  auto packets = build_query_response(0x7777, name, peer, addresses, 360s);
  ASSERT_EQ(packets.size(), 2u);  // 29 addresses, then the last one
  const Bytes& first = packets[0];
  Bytes peer_labels = hex("20");
  peer_labels.insert(peer_labels.end(), name.begin(), name.end());
  Bytes service = hex(kServiceLabels);
  peer_labels.insert(peer_labels.end(), service.begin(), service.end());
  // The last header count, 001d, is the 29 address records of a full packet, and 00000168 is 360
  // s.
  Bytes head = hex(std::string("7777" "8400" "0000" "0001" "0000" "001d") + kServiceLabels + "000c0001" + "00000168");
  ASSERT_GE(first.size(), head.size() + 2 + peer_labels.size());
  EXPECT_EQ(Bytes(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  // The head takes 39 bytes, so bytes 39 and 40 are the PTR's data length. The peer's name is 1 +
  // 32 + 19 = 52 bytes, which leaves the high byte at 0.
  EXPECT_EQ(first[39], 0);
  EXPECT_EQ(first[40], peer_labels.size());
  EXPECT_EQ(Bytes(first.begin() + 41, first.begin() + 41 + static_cast<std::ptrdiff_t>(peer_labels.size())),
            peer_labels);
  EXPECT_EQ(packets[1][11], 1);  // one address record in the last packet

  std::vector<Announced> heard;
  for (const auto& packet : packets) {
    auto message = dns::parse_message(packet);
    ASSERT_TRUE(message);
    EXPECT_EQ(classify(*message), PacketKind::kResponse);
    auto got = read_response(*message);
    heard.insert(heard.end(), got.begin(), got.end());
  }
  ASSERT_EQ(heard.size(), 30u);
  // Comparing by index also checks that order survives the split over two packets.
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].peer, peer);
    EXPECT_EQ(heard[i].address, *addresses[i].with_p2p(peer));
    EXPECT_EQ(heard[i].ttl, 360u);
  }
  // Nothing to announce still answers, with no address record.
  auto empty = build_query_response(1, name, peer, {}, 360s);
  ASSERT_EQ(empty.size(), 1u);
  // Byte 11 is the low byte of the header's additional-record count.
  EXPECT_EQ(empty[0][11], 0);
}

TEST(MdnsPackets, ClassifyingByQuestionName) {
  auto with = [](std::vector<std::string> names) {
    dns::Message m;
    for (auto& n : names) m.questions.push_back(dns::Question{n, dns::kTypePtr, dns::kClassIn});
    return classify(m);
  };
  EXPECT_EQ(with({}), PacketKind::kResponse);
  EXPECT_EQ(with({"_qrbl3._udp.local."}), PacketKind::kQuery);
  // The meta-query comes first here, which shows that the order of the questions does not matter.
  EXPECT_EQ(with({"_services._dns-sd._udp.local.", "_qrbl3._udp.local."}), PacketKind::kQuery);
  EXPECT_EQ(with({"_services._dns-sd._udp.local."}), PacketKind::kServiceDiscovery);
  EXPECT_EQ(with({"_p2p._udp.local."}), PacketKind::kIgnored);
  EXPECT_EQ(with({"_qrbl3._udp.local"}), PacketKind::kIgnored);  // compared in full, with the dot
}

// Starts from one message that is read successfully, then spoils one thing at a time in a copy, so
// each empty result has a single cause.
TEST(MdnsPackets, ResponsesUnderOtherNamesOrWithBadRecordsAnnounceNothing) {
  PeerId peer = PeerId::random();
  auto other = dns::parse_message(build_query_response(1, "x", peer, {Multiaddr::from_tcp(
                                                                      boost::asio::ip::make_address("10.0.0.2"), 1)},
                                                       60s)[0]);
  ASSERT_TRUE(other);
  EXPECT_EQ(read_response(*other).size(), 1u);
  auto renamed = *other;
  renamed.answers[0].name = "_p2p._udp.local.";
  EXPECT_TRUE(read_response(renamed).empty());
  auto elsewhere = *other;
  elsewhere.additionals[0].name = "y._qrbl3._udp.local.";
  EXPECT_TRUE(read_response(elsewhere).empty());
  // In turn: an address without a peer id, a value that is no address, and a string with another
  // key.
  for (const char* text : {"dnsaddr=/ip4/10.0.0.2/tcp/1", "dnsaddr=garbage", "other=/ip4/10.0.0.2/tcp/1/p2p/x"}) {
    auto bad = *other;
    bad.additionals[0].data = *dns::encode_txt({text});
    EXPECT_TRUE(read_response(bad).empty()) << text;
  }
  auto truncated = *other;
  // The length byte promises 5 characters but only one follows, so the TXT data does not parse.
  truncated.additionals[0].data = hex("0561");
  EXPECT_TRUE(read_response(truncated).empty());
}

TEST(MdnsPackets, PeerNamesAreFreshLowerCaseAlphanumerics) {
  auto a = random_peer_name(), b = random_peer_name();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
}

}  // namespace
}  // namespace p2p::mdns
