/*
 * Checks the identify encoding from three sides: a round trip with extra fields appended, broken
 * bodies, and the length-prefixed form between two joined streams. sample() builds the Info that
 * goes in, and expect_same() compares it field by field with the one that comes out.
 */
#include "p2p/identify/message.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/varint.h"
#include "p2p/multistream/duplex_pipe.h"
#include "p2p/tcp/loopback_testing.h"

namespace p2p::identify {
namespace {

using p2p::tcp::testing::run;
using quorbelle::Bytes;

Info sample() {
  Info info;
  info.public_key = PublicKey(Ed25519KeyPair::generate().public_key());
  info.protocol_version = "/qrbl3/1.0.0";
  info.agent_version = "quorbelle-desktop/0123456789";
  info.listen_addrs = {*Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001"),
                       *Multiaddr::from_string("/ip4/192.168.1.2/tcp/4001")};
  info.protocols = {"/ipfs/id/1.0.0", "/qrbl3/ping/1.0.0"};
  info.observed_addr = *Multiaddr::from_string("/ip4/127.0.0.1/tcp/50000");
  return info;
}

void expect_same(const Info& a, const Info& b) {
  // Keys are compared by their encoded bytes. Both optionals must be filled, since they are
  // dereferenced here.
  EXPECT_EQ(a.public_key->encode(), b.public_key->encode());
  EXPECT_EQ(a.protocol_version, b.protocol_version);
  EXPECT_EQ(a.agent_version, b.agent_version);
  EXPECT_EQ(a.listen_addrs, b.listen_addrs);
  EXPECT_EQ(a.protocols, b.protocols);
  EXPECT_EQ(a.observed_addr, b.observed_addr);
}

TEST(IdentifyMessage, RoundTripsAndSkipsWhatItDoesNotKnow) {
  auto info = sample();
  Bytes body = encode_info(info);
  // A signed peer record (field 8) and a varint field 9 are skipped; an address
  // that does not parse is left out.
  Bytes extra = {0x42, 0x02, 0xAA, 0xBB, 0x48, 0x05, 0x12, 0x02, 0xFF, 0xFF};
  // Each tag is field << 3 | wire type: 0x42 is 8 << 3 | 2, 0x48 is 9 << 3 | 0 and 0x12 is 2 << 3
  // | 2. The result must still hold just the two sample addresses.
  body.insert(body.end(), extra.begin(), extra.end());
  auto back = decode_info(body);
  ASSERT_TRUE(back) << back.error().message();
  expect_same(info, *back);
}

TEST(IdentifyMessage, MalformedBodiesAreInvalidData) {
  const Bytes cases[] = {
      {0x2A, 0x05, 'a'},        // length past the end
      {0x0A, 0x02, 0x08, 0x01}, // a public key without its bytes
      {0x2B},                   // wire type 3
      {0xFF},                   // tag varint cut off
  };
  for (const auto& c : cases) {
    auto r = decode_info(c);
    // Stops the test here if decoding succeeds, because the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidData);
  }
}

TEST(IdentifyMessage, StreamFormAndSizeBound) {
  boost::asio::io_context io;
  auto body = [&]() -> quorbelle::io::Task<void> {
    auto [a, b] = p2p::testing::duplex_pipe(io.get_executor());
    auto info = sample();
    auto written = co_await write_info(*a, info);
    // EXPECT is used in this lambda because ASSERT expands to a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(written);
    auto got = co_await read_info(*b);
    EXPECT_TRUE(got);
    if (got) {
      expect_same(info, *got);
    }

    // One byte over the bound is refused from the length alone.
    Bytes big;
    // 8193 as a varint is the two bytes 0x81 0x40. No body follows, so the reader has to refuse
    // without waiting for one.
    quorbelle::append_varint(big, kMaxMessageSize + 1);
    auto written2 = co_await a->write_all(big);
    EXPECT_TRUE(written2);
    auto refused = co_await read_info(*b);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "identify message too large");
    }
  };
  run(io, body());
}

}  // namespace
}  // namespace p2p::identify
