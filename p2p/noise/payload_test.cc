#include "p2p/noise/payload.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace p2p::noise {
namespace {

using quorbelle::Bytes;
using quorbelle::from_hex;
using quorbelle::to_hex;

TEST(NoisePayload, RoundTripWithAndWithoutExtensions) {
  HandshakePayload p;
  p.identity_key = {1, 2, 3};
  p.identity_sig = {4, 5};
  EXPECT_EQ(to_hex(encode_payload(p)), "0a030102031202" "0405");
  p.stream_muxers = std::vector<std::string>{"/yamux/1.0.0"};
  auto bytes = encode_payload(p);
  EXPECT_EQ(to_hex(bytes), "0a030102031202" "0405" "220e" "120c" + to_hex(quorbelle::as_bytes("/yamux/1.0.0")));
  EXPECT_EQ(decode_payload(bytes).value(), p);
}

TEST(NoisePayload, UnknownFieldsAreSkippedAndOldEarlyDataIgnored) {
  // field 3 (the former early data), field 4 with an unknown field 9, a varint field 7.
  auto p = decode_payload(from_hex("0a0101" "1201" "02" "1a0299" "99" "2203" "4a0100" "3801").value()).value();
  EXPECT_EQ(p.identity_key, Bytes{1});
  EXPECT_EQ(p.identity_sig, Bytes{2});
  ASSERT_TRUE(p.stream_muxers);
  EXPECT_TRUE(p.stream_muxers->empty());
}

TEST(NoisePayload, MalformedInputFails) {
  const std::string_view cases[] = {
      "0a05aa",        // length past the end
      "0a",            // truncated length
      "08",            // identity_key as a varint... truncated
      "0801",          // identity_key with the varint wire type
      "2204" "1202aa", // extension string runs past its message
      "0f",            // wire type 7
      "0001",          // field 0
  };
  for (auto c : cases) EXPECT_FALSE(decode_payload(from_hex(c).value())) << c;
  // Too many extension entries.
  Bytes ext;
  for (int i = 0; i < 40; ++i) {
    ext.push_back(0x12);
    ext.push_back(0x01);
    ext.push_back('m');
  }
  Bytes msg = {0x22, static_cast<std::uint8_t>(ext.size())};
  msg.insert(msg.end(), ext.begin(), ext.end());
  EXPECT_FALSE(decode_payload(msg));
}

}  // namespace
}  // namespace p2p::noise
