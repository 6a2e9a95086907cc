/*
 * Pins the AutoNAT message encoding to exact bytes and checks what decoding refuses or trims.
 * Well-formed messages go through the encoder, are compared with hand-written hex where the layout
 * matters, and are decoded again; malformed bodies are given as hex directly. The length prefix
 * plays no part here, since the tests work on bare bodies.
 */
#include "p2p/autonat/message.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace p2p::autonat {
namespace {

// Dereferenced without a check, so the text must be valid hex; the same holds for addresses given
// to ma().
Bytes hex(std::string_view text) { return *quorbelle::from_hex(text); }
Multiaddr ma(std::string_view text) { return *Multiaddr::from_string(text); }

TEST(AutonatMessage, DialBytesAndBack) {
  Dial dial{{0x01, 0x02}, {ma("/ip4/1.2.3.4/tcp/80")}};
  auto body = encode_dial(dial);
  // Type 0, then field 2 with 16 bytes, which wrap a 14-byte peer record: the id 0102 and an
  // 8-byte address, whose port 80 is the closing 0050.
  EXPECT_EQ(body, hex("0800" "1210" "0a0e" "0a020102" "120804010203040600" "50"));
  auto back = decode_message(body);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->dial);
  EXPECT_FALSE(back->response);
  EXPECT_EQ(back->dial->peer_id, dial.peer_id);
  EXPECT_EQ(back->dial->addresses, dial.addresses);
}

// The OK status (zero) is written out: a proto2 reader needs it present.
TEST(AutonatMessage, ResponseBytesAndBack) {
  DialResponse ok{ResponseStatus::kOk, "", ma("/ip4/1.2.3.4/tcp/80")};
  auto body = encode_response(ok);
  EXPECT_EQ(body, hex("0801" "1a0c" "0800" "1a08" "0401020304060050"));
  auto back = decode_message(body);
  ASSERT_TRUE(back && back->response);
  EXPECT_EQ(back->response->status, ResponseStatus::kOk);
  EXPECT_EQ(back->response->address, ok.address);

  DialResponse refused{ResponseStatus::kDialRefused, "too many requests", std::nullopt};
  auto again = decode_message(encode_response(refused));
  ASSERT_TRUE(again && again->response);
  EXPECT_EQ(again->response->status, ResponseStatus::kDialRefused);
  EXPECT_EQ(again->response->status_text, "too many requests");
  EXPECT_FALSE(again->response->address);
}

TEST(AutonatMessage, MalformedOrMismatchedBodiesFail) {
  struct Case {
    const char* what;
    const char* body;
  };
  // Status 7 is not in the enumeration, 1220 announces 32 bytes that do not follow, and the varint
  // runs to eleven bytes where ten is the limit.
  const Case cases[] = {
      {"empty", ""},
      {"dial type without dial", "0800"},
      {"response type with a dial", "0801" "1200"},
      {"response without status", "0801" "1a00"},
      {"unknown status", "0801" "1a02" "0807"},
      {"bad address in response", "0801" "1a05" "0800" "1a01ff"},
      {"length past the end", "0800" "1220"},
      {"bad varint", "08ffffffffffffffffffff01"},
      {"group wire type", "0b"},
  };
  for (const auto& c : cases) {
    auto m = decode_message(hex(c.body));
    EXPECT_FALSE(m) << c.what;
    if (!m) {
      EXPECT_EQ(m.error().code(), quorbelle::ErrorCode::kInvalidData) << c.what;
    }
  }
}

TEST(AutonatMessage, DialAddressesAreBoundedAndBadOnesDropped) {
  Dial dial;
  dial.peer_id = {7};
  // Ports 1 to 74 keep the addresses distinct, so the drop to 64 comes from the bound alone.
  for (std::size_t i = 0; i < kMaxDialAddresses + 10; ++i) {
    dial.addresses.push_back(Multiaddr::from_tcp(boost::asio::ip::make_address("10.0.0.1"), static_cast<std::uint16_t>(i + 1)));
  }
  auto many = decode_message(encode_dial(dial));
  ASSERT_TRUE(many && many->dial);
  EXPECT_EQ(many->dial->addresses.size(), kMaxDialAddresses);
  // A Dial whose one address does not parse keeps the peer and drops the address.
  auto bad = decode_message(hex("0800" "1208" "0a06" "0a0107" "1201ff"));
  ASSERT_TRUE(bad && bad->dial);
  EXPECT_EQ(bad->dial->peer_id, Bytes{7});
  EXPECT_TRUE(bad->dial->addresses.empty());
}

}  // namespace
}  // namespace p2p::autonat
