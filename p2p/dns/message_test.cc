/*
 * Checks the packet codec against bytes written out in hex, and the resolver's reading of
 * resolv.conf text. Packets are given whole or pieced together in the test and then parsed, so
 * header counts and length fields have to agree with the bytes that follow, except where a
 * mismatch is the point of the case. No test here opens a socket.
 */
#include "p2p/dns/message.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

#include "p2p/dns/resolver.h"

namespace p2p::dns {
namespace {

// Dereferences the decoded result without a check, so the text must be valid hex.
Bytes hex(std::string_view text) { return *quorbelle::from_hex(text); }

TEST(DnsMessage, QueryEncodesAsLabelsWithoutCompression) {
  Message m;
  m.id = 0xBEEF;
  m.flags = kFlagRecursionDesired;
  m.questions.push_back(Question{"_dnsaddr.example.com.", kTypeTxt, kClassIn});
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes);
  // The header holds id beef, flags 0100 and a count of one question; then come labels of 8, 7 and
  // 3 bytes, the root's zero byte, type 16 and class 1.
  EXPECT_EQ(*bytes, hex("beef01000001000000000000"
                        "085f646e7361646472076578616d706c6503636f6d00"
                        "00100001"));
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 0xBEEF);
  EXPECT_FALSE(back->is_response());
  EXPECT_EQ(back->questions, m.questions);
}

TEST(DnsMessage, CompressedNamesAreFollowed) {
  // An answer whose name points at the question's, and a PTR whose target ends
  // with a pointer into the answer.
  Bytes packet = hex("00018400000100010000000004746573740000010001");
  // c00c points at offset 12, just past the header, where "test." stands. The data is 5 bytes, a
  // 2-byte label "ab" and the same pointer, which gives "ab.test."; 0x78 is the ttl of 120.
  Bytes answer = hex("c00c000c0001000000780005026162c00c");
  packet.insert(packet.end(), answer.begin(), answer.end());
  packet[5] = 1;  // one question
  auto m = parse_message(packet);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "test.");
  EXPECT_EQ(m->answers[0].ttl, 120u);
  EXPECT_EQ(m->answers[0].target, "ab.test.");
}

TEST(DnsMessage, MalformedPacketsFail) {
  struct Case {
    const char* what;
    const char* packet;
  };
  // In the label case a length byte of 9 has 6 bytes after it. The reserved type 0x40 has top bits
  // 01, neither a plain label (00) nor a pointer (11). The last case declares 3 bytes of data, but
  // its name is a lone zero byte and uses 1.
  const Case cases[] = {
      {"short header", "0001"},
      {"question count past the packet", "00000000ffff000000000000"},
      {"record count past the packet", "000084000000ffff00000000"},
      {"pointer to itself", "000000000001000000000000c00c00010001"},
      {"pointer forward", "000000000001000000000000c00e00010001"},
      {"label past the end", "00000000000100000000000009616200010001"},
      {"reserved label type", "000000000001000000000000400000010001"},
      {"record data past the end", "0000840000000001000000000000010001000000780004"},
      {"ptr name short of its data", "00008400000000010000000000000c0001000000780003000000"},
  };
  for (const auto& c : cases) {
    auto m = parse_message(hex(c.packet));
    EXPECT_FALSE(m) << c.what;
    if (!m) {
      EXPECT_EQ(m.error().code(), quorbelle::ErrorCode::kInvalidData) << c.what;
    }
  }
}

TEST(DnsMessage, NamesLongerThanDnsAllowsAreRefused) {
  EXPECT_FALSE(encode_name(std::string(64, 'a') + ".local."));
  EXPECT_FALSE(encode_name("a..local."));
  std::string long_name;
  // Each label of 60 bytes is allowed, but five of them with their length bytes take 305, over
  // 255.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  EXPECT_FALSE(encode_name(long_name));
  // Built of pointers, a name still may not pass 255 bytes: a TXT record holds five
  // 63-byte labels each pointing at the one before, and a PTR names the last.
  Bytes packet = hex("000084000000000200000000" "0000100001000000000000");
  // The data starts at 12 + 11 = 23. The first entry takes 65 bytes and the later ones 66, so
  // `starts` becomes 23, 88, 154, 220, 286.
  std::size_t data_at = packet.size();
  std::vector<std::size_t> starts;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(packet.size());
    packet.push_back(63);
    packet.insert(packet.end(), 63, 'y');
    if (i == 0) {
      packet.push_back(0);
    } else {
      packet.push_back(static_cast<std::uint8_t>(0xC0 | (starts[i - 1] >> 8)));
      packet.push_back(static_cast<std::uint8_t>(starts[i - 1]));
    }
  }
  // The length, 65 + 4 x 66 = 329, is known only now and goes into the two bytes before the data
  // as 01 49.
  std::size_t length = packet.size() - data_at;
  packet[data_at - 2] = static_cast<std::uint8_t>(length >> 8);
  packet[data_at - 1] = static_cast<std::uint8_t>(length);
  Bytes ptr = hex("00000c00010000000000020000");
  ptr[ptr.size() - 2] = static_cast<std::uint8_t>(0xC0 | (starts[3] >> 8));
  ptr[ptr.size() - 1] = static_cast<std::uint8_t>(starts[3]);
  Bytes four = packet;
  four.insert(four.end(), ptr.begin(), ptr.end());
  auto fits = parse_message(four);  // 4 x 64 bytes and the root: over 255
  // From starts[2] the name has three labels, 3 x 64 + 1 = 193 bytes. Its text is 192 long, since
  // the root adds no character.
  ptr[ptr.size() - 2] = static_cast<std::uint8_t>(0xC0 | (starts[2] >> 8));
  ptr[ptr.size() - 1] = static_cast<std::uint8_t>(starts[2]);
  Bytes three = packet;
  three.insert(three.end(), ptr.begin(), ptr.end());
  auto ok = parse_message(three);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->answers[1].target.size(), 3u * 64u);
  EXPECT_FALSE(fits);
}

TEST(DnsMessage, TxtStringsRoundTrip) {
  auto data = encode_txt({"dnsaddr=/ip4/1.2.3.4/tcp/1", ""});
  ASSERT_TRUE(data);
  auto back = parse_txt(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4/tcp/1", ""}));
  // The length byte says 5 but only 3 bytes follow.
  EXPECT_FALSE(parse_txt(hex("05616263")));
  EXPECT_FALSE(encode_txt({std::string(256, 'a')}));
}

TEST(ResolvConf, NameserversInOrderAndLoopbackWhenNone) {
  auto config = parse_resolv_conf("# comment\nsearch lan\nnameserver 10.0.0.1\nnameserver ::1\nnameserver bogus\n");
  ASSERT_EQ(config.nameservers.size(), 2u);
  EXPECT_EQ(config.nameservers[0].address().to_string(), "10.0.0.1");
  EXPECT_EQ(config.nameservers[0].port(), 53);
  EXPECT_EQ(config.nameservers[1].address().to_string(), "::1");
  auto none = parse_resolv_conf("options ndots:1\n");
  ASSERT_EQ(none.nameservers.size(), 1u);
  EXPECT_EQ(none.nameservers[0].address().to_string(), "127.0.0.1");
  EXPECT_FALSE(system_resolver_config("/nonexistent/resolv.conf"));
}

}  // namespace
}  // namespace p2p::dns
