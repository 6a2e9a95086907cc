/*
 * Pins the wire form of the relay messages and what the decoders refuse. Expected bytes are
 * spelled out in hex where the layout matters, and elsewhere a message goes through encode and
 * back and is compared with the defaulted equality. Bodies that should be trimmed or refused are
 * put together field by field with the protobuf writer or as raw hex, then given straight to the
 * decoder without the length prefix.
 */
#include "p2p/relay/message.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/protobuf_writer.h"

namespace p2p::relay {
namespace {

// Both helpers dereference the parse result unchecked, so they take only literals known to be
// well-formed.
Bytes hex(std::string_view text) { return *quorbelle::from_hex(text); }
Multiaddr ma(std::string_view text) { return *Multiaddr::from_string(text); }

// A relay's answer to a reservation, byte for byte: the type, the reservation with
// its expiry and address, the limit and the status.
TEST(RelayMessage, ReservationAnswerBytesAndBack) {
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.reservation = Reservation{100, {ma("/ip4/1.2.3.4/tcp/80")}, std::nullopt};
  m.limit = Limit{120, 131072};
  m.status = Status::kOk;
  auto body = encode(m);
  // Each tag is the field number times 8 plus the wire type: 1a is field 3 with length 0c, 12
  // bytes, covering the expiry (2) and the address (2 + 8). In the limit, 808008 is 8 << 14 =
  // 131072.
  EXPECT_EQ(body, hex("0802"
                      "1a0c"
                      "0864"
                      "1208"
                      "0401020304060050"
                      "2206"
                      "0878"
                      "10808008"
                      "2864"));
  auto back = decode_hop(body);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

// The zero type (RESERVE, CONNECT) is written out for proto2 readers.
TEST(RelayMessage, ZeroTypesWrittenOut) {
  EXPECT_EQ(encode(HopMessage{}), hex("0800"));
  EXPECT_EQ(encode(StopMessage{}), hex("0800"));
  StopMessage connect;
  connect.peer = Peer{PeerId::random(), {ma("/ip4/5.6.7.8/udp/9/quic-v1")}};
  connect.limit = Limit{std::nullopt, 1 << 20};
  auto back = decode_stop(encode(connect));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, connect);
  // An absent duration has to stay absent, since it means no limit and zero would not.
  EXPECT_FALSE(back->limit->duration);
}

// The two bytes are no signed envelope, so this holds only while decoding leaves the voucher
// unparsed.
TEST(RelayMessage, VoucherKeptAsItCame) {
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.reservation = Reservation{1, {}, Bytes{0xde, 0xad}};
  auto back = decode_hop(encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reservation->voucher, (Bytes{0xde, 0xad}));
}

// Addresses that do not parse are dropped, and no more than the bound are kept.
TEST(RelayMessage, AddressesBounded) {
  Bytes peer;
  quorbelle::proto::append_bytes_field(peer, 1, PeerId::random().to_bytes());
  // The unparsable address comes first, so finding 64 kept out of the 69 good ones also shows that
  // it takes up no slot.
  quorbelle::proto::append_bytes_field(peer, 2, hex("ffff"));
  for (std::size_t i = 0; i < kMaxAddresses + 5; ++i) {
    quorbelle::proto::append_bytes_field(peer, 2, ma("/ip4/1.2.3.4/tcp/1").to_bytes());
  }
  Bytes body;
  quorbelle::proto::append_varint_field(body, 1, 1);
  quorbelle::proto::append_bytes_field(body, 2, peer);
  auto m = decode_hop(body);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->type, HopMessage::Type::kConnect);
  EXPECT_EQ(m->peer->addresses.size(), kMaxAddresses);
}

TEST(RelayMessage, RefusedBodies) {
  Bytes bad_peer;
  quorbelle::proto::append_varint_field(bad_peer, 1, 1);
  quorbelle::proto::append_bytes_field(bad_peer, 2, hex("0a03010203"));  // an id that is no peer id
  Bytes no_id;
  quorbelle::proto::append_varint_field(no_id, 1, 1);
  quorbelle::proto::append_bytes_field(no_id, 2,
                                       hex("1208"
                                           "0401020304060050"));
  Bytes no_expiry;
  quorbelle::proto::append_varint_field(no_expiry, 1, 2);
  quorbelle::proto::append_bytes_field(no_expiry, 3,
                                       hex("1208"
                                           "0401020304060050"));
  // ac02 is the varint 44 + 2 * 128 = 300, outside Status. The truncated reservation declares 12
  // bytes and carries one.
  struct Case {
    const char* what;
    Bytes body;
  } cases[] = {
      {"empty", {}},
      {"no type", hex("2864")},
      {"unknown type", hex("0803")},
      {"unknown status", hex("0802"
                             "28ac02")},
      {"truncated", hex("0802"
                        "1a0c"
                        "08")},
      {"status as bytes", hex("0802"
                              "2a00")},
      {"peer id not a peer id", bad_peer},
      {"peer without id", no_id},
      {"reservation without expiry", no_expiry},
  };
  for (const auto& c : cases) {
    auto m = decode_hop(c.body);
    // Stops here on a wrongly accepted body, because the next line reads the error.
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().code(), quorbelle::ErrorCode::kInvalidData) << c.what;
  }
  EXPECT_FALSE(decode_stop(hex("0802")));  // STATUS is 1 in StopMessage; 2 is unknown
  // Status is field 4 in StopMessage (tag 20) but field 5 in HopMessage (tag 28).
  EXPECT_TRUE(
      decode_stop(hex("0801"
                      "2064")));
}

TEST(RelayMessage, StatusNames) {
  EXPECT_EQ(status_name(Status::kOk), "OK");
  EXPECT_EQ(status_name(Status::kNoReservation), "NO_RESERVATION");
  EXPECT_EQ(status_name(Status::kUnexpectedMessage), "UNEXPECTED_MESSAGE");
}

}  // namespace
}  // namespace p2p::relay
