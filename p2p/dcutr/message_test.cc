/*
 * Pins the exact bytes of both message types, the bound on addresses, and the bodies decode must
 * refuse.
 */
#include "p2p/dcutr/message.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/protobuf_writer.h"

namespace p2p::dcutr {
namespace {

Bytes hex(std::string_view text) { return *quorbelle::from_hex(text); }
Multiaddr ma(std::string_view text) { return *Multiaddr::from_string(text); }

TEST(DcutrMessage, ConnectAndSyncBytesAndBack) {
  HolePunch connect{HolePunch::Type::kConnect, {ma("/ip4/1.2.3.4/tcp/80"), ma("/ip4/1.2.3.4/udp/80/quic-v1")}};
  auto body = encode(connect);
  // 08 is field 1 as a varint and 64 is 100, CONNECT. Each 12 is field 2 with a length after it:
  // 08 for the TCP address, 0b for the 11 bytes of the QUIC one.
  EXPECT_EQ(body, hex("0864" "1208" "0401020304060050" "120b" "040102030491020050cd03"));
  auto back = decode(body);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, connect);
  // 300 needs two varint bytes: ac carries the low seven bits, 02 the rest.
  EXPECT_EQ(encode(HolePunch{HolePunch::Type::kSync, {}}), hex("08ac02"));
  auto sync = decode(hex("08ac02"));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, HolePunch::Type::kSync);
}

// Addresses that do not parse are dropped, and no more than the bound are kept.
TEST(DcutrMessage, AddressesBounded) {
  Bytes body;
  quorbelle::proto::append_varint_field(body, 1, 100);
  quorbelle::proto::append_bytes_field(body, 2, hex("ffff"));
  for (std::size_t i = 0; i < kMaxAddresses + 3; ++i) {
    quorbelle::proto::append_bytes_field(body, 2, ma("/ip4/1.2.3.4/tcp/1").to_bytes());
  }
  auto m = decode(body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->addresses.size(), kMaxAddresses);
}

TEST(DcutrMessage, RefusedBodies) {
  // In order: no fields, an address without a type, types 1 and 0, a type cut short, and field 1
  // sent as bytes.
  for (const char* text : {"", "1208" "0401020304060050", "0801", "0800", "08", "0a00"}) {
    auto m = decode(hex(text));
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().code(), quorbelle::ErrorCode::kInvalidData) << text;
  }
}

}  // namespace
}  // namespace p2p::dcutr
