/*
 * Pins the exact bytes of both encoders and the error code for each way a multihash can be
 * malformed, keeping input that ends early apart from input that is wrong.
 */
#include "core/crypto/multihash.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace quorbelle::crypto {
namespace {

TEST(Multihash, Encodes) {
  EXPECT_EQ(to_hex(multihash_identity(to_bytes("ab"))), "00026162");
  // sha2-256 of "abc"
  EXPECT_EQ(to_hex(multihash_sha256(to_bytes("abc"))),
            "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// For example, 00 03 61 claims 3 bytes but holds 1, so it is truncated, while 00 01 61 62 63
// leaves 2 bytes over.
TEST(Multihash, ParseChecksLengths) {
  struct Case {
    std::string_view hex;
    bool ok;
    ErrorCode code;
  } cases[] = {
      {"00026162", true, {}},
      {"0000", true, {}},
      {"000361", false, ErrorCode::kUnexpectedEof},
      {"0001616263", false, ErrorCode::kInvalidData},  // trailing bytes
      {"12026162", false, ErrorCode::kInvalidData},    // sha2-256 must be 32 bytes
      {"", false, ErrorCode::kUnexpectedEof},
      {"00", false, ErrorCode::kUnexpectedEof},
      {"8000", false, ErrorCode::kInvalidData},        // non-minimal varint code
      {"00ff01", false, ErrorCode::kInvalidData},      // digest longer than we accept
  };
  for (const auto& c : cases) {
    // The input is a temporary, so the digest view must not be read after this statement.
    auto r = parse_multihash(from_hex(c.hex).value());
    EXPECT_EQ(bool(r), c.ok) << c.hex;
    if (!r && !c.ok) {
      EXPECT_EQ(r.error().code(), c.code) << c.hex;
    }
  }
  // A named buffer keeps the digest view valid for the checks below.
  Bytes in = from_hex("00026162").value();
  auto r = parse_multihash(in).value();
  EXPECT_EQ(r.code, kMultihashIdentity);
  EXPECT_EQ(as_chars(r.digest), "ab");
}

}  // namespace
}  // namespace quorbelle::crypto
