/*
 * Pins down how a kad Message becomes bytes and comes back. Hand-built byte strings are held
 * against encode_message and decode_message, while sample() supplies a filled-in message for the
 * round trip and expect_peers compares the peer lists. One test runs write_message and
 * read_message over a duplex pipe to check the size limit, and the last one checks how a record's
 * remaining lifetime turns into wire seconds and back. The tests share no state, so they can run
 * in whatever order.
 */
#include "p2p/kad/message.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/varint.h"
#include "p2p/kad/record.h"
#include "p2p/multistream/duplex_pipe.h"
#include "p2p/tcp/loopback_testing.h"

namespace p2p::kad {
namespace {

using p2p::tcp::testing::run;
using quorbelle::Bytes;

// `text` must be a valid address, since the parse result is dereferenced without a check.
Multiaddr addr(const char* text) { return *Multiaddr::from_string(text); }

Message sample() {
  Message m;
  m.type = MessageType::kGetProviders;
  m.key = quorbelle::to_bytes("grp:0123");
  WireRecord rec;
  rec.key = m.key;
  // The zero byte and 0xFF would expose a value that was cut at a terminator or handled as text.
  rec.value = {0x00, 0x01, 0xFF};
  rec.time_received = "2024-05-01T12:00:00.000Z";
  rec.publisher = PeerId::random();
  rec.ttl_seconds = 3600;
  m.record = rec;
  m.closer_peers.push_back({PeerId::random(), {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/10.0.0.1/tcp/1")},
                            ConnectionType::kConnected});
  // A peer without addresses must come back as an entry of its own, not vanish.
  m.closer_peers.push_back({PeerId::random(), {}, ConnectionType::kNotConnected});
  m.provider_peers.push_back({PeerId::random(), {addr("/ip4/127.0.0.1/tcp/4002")}, ConnectionType::kCanConnect});
  return m;
}

void expect_peers(const std::vector<PeerInfo>& a, const std::vector<PeerInfo>& b) {
  // A failed ASSERT leaves this helper but not the calling test. It keeps b[i] in range below.
  // Peers are compared by position, so their order has to survive as well.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].addrs, b[i].addrs);
    EXPECT_EQ(a[i].connection, b[i].connection);
  }
}

TEST(KadMessage, RoundTripsEveryField) {
  auto m = sample();
  auto back = decode_message(encode_message(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->type, m.type);
  EXPECT_EQ(back->key, m.key);
  ASSERT_TRUE(back->record);
  EXPECT_EQ(back->record->key, m.record->key);
  EXPECT_EQ(back->record->value, m.record->value);
  EXPECT_EQ(back->record->time_received, m.record->time_received);
  EXPECT_EQ(back->record->publisher, m.record->publisher);
  EXPECT_EQ(back->record->ttl_seconds, m.record->ttl_seconds);
  expect_peers(back->closer_peers, m.closer_peers);
  expect_peers(back->provider_peers, m.provider_peers);
}

TEST(KadMessage, BytesAsTheProtobufLaysThemOut) {
  // FIND_NODE for key "k": type 4 (field 1), key (field 2).
  Message find{MessageType::kFindNode, quorbelle::to_bytes("k"), {}, {}, {}};
  // A tag is the field number times 8 plus the wire type: 1 * 8 + 0 = 0x08 for the type as a
  // varint, 2 * 8 + 2 = 0x12 for the key as length-prefixed bytes.
  EXPECT_EQ(encode_message(find), (Bytes{0x08, 0x04, 0x12, 0x01, 'k'}));
  // PUT_VALUE is type 0, which proto3 leaves out; the record nests key, value,
  // publisher (field 666) and ttl (field 777).
  auto publisher = PeerId::random();
  // The empty time_received must add no bytes, which is why `inner` has nothing for it.
  WireRecord rec{quorbelle::to_bytes("a"), quorbelle::to_bytes("v"), "", publisher, 7};
  Message put{MessageType::kPutValue, quorbelle::to_bytes("a"), rec, {}, {}};
  // The publisher's tag is 666 * 8 + 2 = 5330, too big for one varint byte. The low seven bits,
  // 0x52, go first with the continuation bit set (0xD2), then 5330 / 128 = 41 (0x29).
  Bytes inner = {0x0A, 0x01, 'a', 0x12, 0x01, 'v', 0xD2, 0x29, static_cast<std::uint8_t>(publisher.to_bytes().size())};
  inner.insert(inner.end(), publisher.to_bytes().begin(), publisher.to_bytes().end());
  // In the same way 777 * 8 + 0 = 6216 gives 0xC8 0x30, and the ttl of 7 follows as a plain
  // varint.
  inner.insert(inner.end(), {0xC8, 0x30, 0x07});
  // Writing a length as a single byte is right only below 128; a longer record would need a
  // two-byte varint here.
  Bytes expected = {0x12, 0x01, 'a', 0x1A, static_cast<std::uint8_t>(inner.size())};
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(encode_message(put), expected);
  auto back = decode_message(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, MessageType::kPutValue);
}

TEST(KadMessage, BadPeersAndAddressesAreLeftOutUnknownFieldsSkipped) {
  auto good = PeerId::random();
  Bytes peer_ok = {0x0A, static_cast<std::uint8_t>(good.to_bytes().size())};
  peer_ok.insert(peer_ok.end(), good.to_bytes().begin(), good.to_bytes().end());
  peer_ok.insert(peer_ok.end(), {0x12, 0x02, 0xFF, 0xFF});  // an address that does not parse
  Bytes peer_bad = {0x0A, 0x03, 0x01, 0x02, 0x03};        // not a peer id
  Bytes body = {0x08, 0x04};
  // 0x42 is field 8 with wire type 2, a closer peer. The bad entry goes first, so the test also
  // shows that decoding carries on past it to the good one.
  body.insert(body.end(), {0x42, static_cast<std::uint8_t>(peer_bad.size())});
  body.insert(body.end(), peer_bad.begin(), peer_bad.end());
  body.insert(body.end(), {0x42, static_cast<std::uint8_t>(peer_ok.size())});
  body.insert(body.end(), peer_ok.begin(), peer_ok.end());
  // 0x50 0x07 is field 10 as a varint. 0xBA 0x01 decodes to 186 = 23 * 8 + 2, so field 23 is
  // length-prefixed, and its length is 0.
  body.insert(body.end(), {0x50, 0x07, 0xBA, 0x01, 0x00});  // clusterLevelRaw, an unknown field 23
  auto m = decode_message(body);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->closer_peers.size(), 1u);
  EXPECT_EQ(m->closer_peers[0].id, good);
  EXPECT_TRUE(m->closer_peers[0].addrs.empty());
}

// An empty address field parses as the empty address, which names nowhere and
// writes as no field at all: it is left out, so the entry reads the same again.
TEST(KadMessage, EmptyAddressesAreLeftOut) {
  auto good = PeerId::random();
  Bytes id = good.to_bytes();
  Bytes tcp = addr("/ip4/127.0.0.1/tcp/4001").to_bytes();
  Bytes peer = {0x0A, static_cast<std::uint8_t>(id.size())};
  peer.insert(peer.end(), id.begin(), id.end());
  peer.insert(peer.end(), {0x12, 0x00});  // the empty address
  peer.insert(peer.end(), {0x12, static_cast<std::uint8_t>(tcp.size())});
  peer.insert(peer.end(), tcp.begin(), tcp.end());
  peer.insert(peer.end(), {0x12, 0x00});
  // Both peer lists get the same entry, with empty addresses before and after the real one, so
  // dropping them must not disturb what stands between.
  for (std::uint8_t field : {0x42, 0x4A}) {  // closerPeers, providerPeers
    Bytes body = {0x08, 0x03, field, static_cast<std::uint8_t>(peer.size())};
    body.insert(body.end(), peer.begin(), peer.end());
    auto m = decode_message(body);
    ASSERT_TRUE(m) << m.error().message();
    const auto& peers = field == 0x42 ? m->closer_peers : m->provider_peers;
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, good);
    ASSERT_EQ(peers[0].addrs.size(), 1u);
    EXPECT_EQ(peers[0].addrs[0], addr("/ip4/127.0.0.1/tcp/4001"));
    auto again = decode_message(encode_message(*m));
    ASSERT_TRUE(again) << again.error().message();
    expect_peers(again->closer_peers, m->closer_peers);
    expect_peers(again->provider_peers, m->provider_peers);
  }
}

TEST(KadMessage, MalformedBodiesAreInvalidData) {
  // Broken framing fails the whole message, even inside a nested peer, whereas a well-framed peer
  // with an unreadable id costs just that entry. In the third case the record's own length of 2 is
  // right, but the key inside claims 5 bytes with none left.
  const Bytes cases[] = {
      {0x12, 0x05, 'a'},              // key runs past the end
      {0x08, 0x06},                   // message type 6
      {0x1A, 0x02, 0x0A, 0x05},       // record whose key runs past its end
      {0x42, 0x02, 0x0B, 0x00},       // peer with wire type 3
      {0x0A, 0x00},                   // type as bytes
      {0xFF},                         // tag cut off
  };
  for (const auto& c : cases) {
    auto r = decode_message(c);
    ASSERT_FALSE(r) << quorbelle::to_hex(c);
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidData);
  }
}

TEST(KadMessage, StreamFormAndSizeBound) {
  boost::asio::io_context io;
  // The captures live in the lambda object, not in the coroutine frame, so `body` has to stay a
  // named local that outlives the run. Inside, EXPECT is used because ASSERT expands to a plain
  // return, which a coroutine does not allow.
  auto body = [&]() -> quorbelle::io::Task<void> {
    auto [a, b] = p2p::testing::duplex_pipe(io.get_executor());
    auto m = sample();
    Status written = co_await write_message(*a, m);
    EXPECT_TRUE(written);
    auto got = co_await read_message(*b);
    EXPECT_TRUE(got && got->key == m.key);

    // A message of exactly the limit passes; one byte more is refused from the
    // length alone, and we never send one.
    Message big{MessageType::kPutValue, {}, WireRecord{}, {}, {}};
    // The 6 bytes around the value are two one-byte tags and two two-byte lengths, for the record
    // and for the value. The type and the empty key write nothing. The sum holds while both
    // lengths lie between 128 and 16383.
    big.record->value.resize(kMaxMessageSize - 6);
    EXPECT_EQ(encode_message(big).size(), kMaxMessageSize);
    written = co_await write_message(*a, big);
    EXPECT_TRUE(written);
    got = co_await read_message(*b);
    EXPECT_TRUE(got && got->record && got->record->value.size() == kMaxMessageSize - 6);
    big.record->value.push_back(0);
    written = co_await write_message(*a, big);
    EXPECT_FALSE(written);

    // No body follows the length, so a reader that waited for one before refusing would leave this
    // test hanging.
    Bytes prefix;
    quorbelle::append_varint(prefix, kMaxMessageSize + 1);
    written = co_await a->write_all(prefix);
    EXPECT_TRUE(written);
    auto refused = co_await read_message(*b);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "kademlia message too large");
    }
  };
  run(io, body());
}

TEST(KadRecord, WireTimeToLiveIsCappedAndCarried) {
  const auto now = quorbelle::runtime::TimePoint(std::chrono::hours(5));
  const auto day = std::chrono::hours(24);
  WireRecord w{quorbelle::to_bytes("k"), quorbelle::to_bytes("v"), "", std::nullopt, std::nullopt};
  EXPECT_EQ(from_wire(w, now, day).expires, now + day);  // none carried: the full time
  w.ttl_seconds = 60;
  EXPECT_EQ(from_wire(w, now, day).expires, now + std::chrono::seconds(60));
  w.ttl_seconds = 0xFFFFFFFF;  // a peer cannot make us keep it longer than a day
  EXPECT_EQ(from_wire(w, now, day).expires, now + day);

  // 1500 ms are left and the wire carries whole seconds, rounded down, hence 1.
  Record r{quorbelle::to_bytes("k"), {}, std::nullopt, now + std::chrono::milliseconds(1500)};
  EXPECT_EQ(to_wire(r, now).ttl_seconds, 1u);
  r.expires.reset();
  // A record without an expiry sends no ttl at all, rather than a zero.
  EXPECT_FALSE(to_wire(r, now).ttl_seconds);
  // The argument counts milliseconds since the Unix epoch; its last three digits, 123, become the
  // fraction.
  EXPECT_EQ(rfc3339_millis(1714564800123), "2024-05-01T12:00:00.123Z");
}

}  // namespace
}  // namespace p2p::kad
