/*
 * Runs the key protobuf code over published vectors, reordered and malformed messages, and real
 * signatures. The round-trip tests compare hex of the re-encoded bytes, so they hold the encoder
 * to one exact layout and not merely to output the decoder accepts. The secp256k1 test makes its
 * signature with the library directly, since PublicKey can only verify.
 */
#include "core/crypto/keys.h"

#include <gtest/gtest.h>

#include <secp256k1.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"

namespace quorbelle::crypto {
namespace {

// value() is called without a check, so this is for well-formed hex literals only.
Bytes hex(std::string_view h) { return from_hex(h).value(); }

// Vectors published with the libp2p peer id documentation.
constexpr std::string_view kEd25519Private =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kEd25519Public = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kSecp256k1Public = "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";
constexpr std::string_view kEcdsaPublic =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a"
    "4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62";

constexpr std::string_view kRsaPublic =
    "080012a60430820222300d06092a864886f70d01010105000382020f003082020a0282020100e1beab071d08200bde24eef0"
    "0d049449b07770ff9910257b2d7d5dda242ce8f0e2f12e1af4b32d9efd2c090f66b0f29986dbb645dae9880089704a94e506"
    "6d594162ae6ee8892e6ec70701db0a6c445c04778eb3de1293aa1a23c3825b85c6620a2bc3f82f9b0c309bc0ab3aeb187328"
    "2bebd3da03c33e76c21e9beb172fd44c9e43be32e2c99827033cf8d0f0c606f4579326c930eb4e854395ad941256542c7939"
    "02185153c474bed109d6ff5141ebf9cd256cf58893a37f83729f97e7cb435ec679d2e33901d27bb35aa0d7e20561da08885e"
    "f0abbf8e2fb48d6a5487047a9ecb1ad41fa7ed84f6e3e8ecd5d98b3982d2a901b4454991766da295ab78822add5612a2df83"
    "bcee814cf50973e80d7ef38111b1bd87da2ae92438a2c8cbcc70b31ee319939a3b9c761dbc13b5c086d6b64bf7ae7dacc146"
    "22375d92a8ff9af7eb962162bbddebf90acb32adb5e4e4029f1c96019949ecfbfeffd7ac1e3fbcc6b6168c34be3d5a2e5999"
    "fcbb39bba7adbca78eab09b9bc39f7fa4b93411f4cc175e70c0a083e96bfaefb04a9580b4753c1738a6a760ae1afd851a1a4"
    "bdad231cf56e9284d832483df215a46c1c21bdf0c6cfe951c18f1ee4078c79c13d63edb6e14feaeffabc90ad317e4875fe64"
    "8101b0864097e998f0ca3025ef9638cd2b0caecd3770ab54a1d9c6ca959b0f5dcbc90caeefc4135baca6fd475224269bbe1b"
    "0203010001";

// Goes from the private vector to the public one and back, which covers the seed derivation as
// well as both encodings.
TEST(Keys, PrivateKeyVectorYieldsItsPublicKey) {
  auto pair = decode_private_key(hex(kEd25519Private)).value();
  EXPECT_EQ(to_hex(PublicKey(pair.public_key()).encode()), kEd25519Public);
  EXPECT_EQ(to_hex(encode_private_key(pair)), kEd25519Private);
}

TEST(Keys, LegacyPrivateKeyFormWithRepeatedPublicKey) {
  Bytes data = hex(kEd25519Private);
  // Type 1, then a Data length of 0x60 = 96: the 64-byte secret plus 32 repeated bytes.
  Bytes legacy = {0x08, 0x01, 0x12, 0x60};
  // The first 4 bytes of the vector are its own header, 08 01 12 40, which the header above
  // replaces.
  legacy.insert(legacy.end(), data.begin() + 4, data.end());
  // Skipping header and seed, 4 + 32, leaves the public key, appended here for the second time.
  legacy.insert(legacy.end(), data.begin() + 4 + 32, data.end());
  auto pair = decode_private_key(legacy).value();
  EXPECT_EQ(to_hex(PublicKey(pair.public_key()).encode()), kEd25519Public);
  // Only the repeat changes, so the seed and the first public copy still match and the failure
  // must come from comparing the two copies.
  legacy.back() ^= 1;
  EXPECT_FALSE(decode_private_key(legacy));
}

// The RSA vector also exercises a two-byte length: a6 04 is 38 + 4 * 128 = 550 data bytes.
TEST(Keys, PublicKeysOfEveryTypeRoundTrip) {
  struct Case {
    std::string_view hex;
    KeyType type;
  } cases[] = {{kEd25519Public, KeyType::kEd25519},
               {kSecp256k1Public, KeyType::kSecp256k1},
               {kEcdsaPublic, KeyType::kEcdsa},
               {kRsaPublic, KeyType::kRsa}};
  for (const auto& c : cases) {
    auto key = PublicKey::decode(hex(c.hex));
    ASSERT_TRUE(key) << c.hex.substr(0, 16);
    EXPECT_EQ(key->type(), c.type);
    EXPECT_EQ(to_hex(key->encode()), c.hex);
    // Only the Ed25519 vector may yield a typed key; the others must give nullopt and not a
    // misread key.
    EXPECT_EQ(key->as_ed25519().has_value(), c.type == KeyType::kEd25519);
  }
}

TEST(Keys, FieldOrderAndUnknownFieldsAreTolerated) {
  // Data before Type, plus an unknown varint field 3.
  Bytes reordered = hex("12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e08011805");
  auto key = PublicKey::decode(reordered).value();
  // Encoding puts Type first and drops field 3, so a sender's field order does not alter a peer id
  // derived from the key.
  EXPECT_EQ(to_hex(key.encode()), kEd25519Public);
}

// The failures arise at different depths: truncated fields stop in the message reader, type 4
// passes it and fails the range check, and the one-byte Ed25519 key gets as far as the length
// check in decode.
TEST(Keys, MalformedPublicKeysFail) {
  const std::string_view cases[] = {
      "",                       // nothing
      "0801",                   // no Data
      "12020102",               // no Type
      "0804120101",             // unknown key type
      "08011201aa",             // ed25519 key of 1 byte
      "080112",                 // Data length missing
      "08011221aa",             // Data runs past the end
      "0a00120101",             // Type with the length-delimited wire type
      "0801120101ff",           // trailing truncated tag
      "0801120101" "0b",        // group wire type
      "0001",                   // field number 0
      "080112ffffffffffffffffff01",  // absurd length
  };
  // The hex is printed on failure because the loop gives no other sign of which case broke.
  for (auto c : cases) EXPECT_FALSE(PublicKey::decode(hex(c))) << c;
}

TEST(Keys, VerifyUsesTheKeyType) {
  auto pair = Ed25519KeyPair::generate();
  Bytes msg = to_bytes("payload");
  auto sig = pair.sign(msg);
  PublicKey key(pair.public_key());
  EXPECT_TRUE(key.verify(msg, sig));
  // Same bytes labelled as another type: we do not pretend to verify it.
  PublicKey relabelled(KeyType::kSecp256k1, key.data());
  // The relabelled data is 32 bytes, while a secp256k1 key takes 33 or 65, so key parsing fails
  // before the signature is looked at.
  EXPECT_FALSE(relabelled.verify(msg, sig));
}

TEST(Keys, Secp256k1SignaturesVerify) {
  // The published secp256k1 private key and its public key.
  const Bytes secret = hex("53DE6F50573C39181D430925AC623C4C69D46FC6111654F8BC358DF7E6E83E65");
  auto key = PublicKey::decode(hex(kSecp256k1Public)).value();
  // Signing needs a created context; the static one used by the verifier will not do.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const Bytes msg = to_bytes("noise-libp2p-static-key:0123456789abcdef0123456789abcdef");
  const auto digest = sha256(msg);
  secp256k1_ecdsa_signature sig;
  // The digest is signed, not the message, to match the hashing in verify(). The two null
  // arguments select the default nonce function without extra data, so each run gives the same
  // signature.
  ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr), 1);
  // 72 bytes hold the longest DER signature for this curve: two integers of up to 33 bytes and 6
  // bytes of framing.
  Bytes der(72);
  std::size_t der_len = der.size();
  ASSERT_EQ(secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &der_len, &sig), 1);
  // der_len now holds the real length, and the unused tail must go because the DER has to fill the
  // signature exactly.
  der.resize(der_len);
  secp256k1_context_destroy(ctx);

  EXPECT_TRUE(key.verify(msg, der));
  Bytes other = msg;
  other.back() ^= 1;
  EXPECT_FALSE(key.verify(other, der));
  Bytes bad = der;
  // The last byte belongs to the S value, so the DER still parses and it is the signature check
  // that fails.
  bad[bad.size() - 1] ^= 1;
  EXPECT_FALSE(key.verify(msg, bad));
  // An empty signature must give false without reaching the DER parser.
  EXPECT_FALSE(key.verify(msg, {}));
  // 33 bytes starting with 2 have the shape of a compressed key, but this is not the signer's key.
  EXPECT_FALSE(PublicKey(KeyType::kSecp256k1, Bytes(33, 2)).verify(msg, der));
}

// The data is 0x20 = 32 bytes and well framed, so the refusal comes from Type 2 alone.
TEST(Keys, PrivateKeyOfAnotherTypeFails) {
  auto r = decode_private_key(hex("080C8D2AF95D46422DD9FCD9B8CFAED4613F64632B01A43D2D6D2A3E9A4E36124E0DC9F9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::kInvalidData);
}

}  // namespace
}  // namespace quorbelle::crypto
