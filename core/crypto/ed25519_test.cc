/*
 * Checks key derivation, signing and verification against a published vector, then feeds altered
 * messages, signatures, keys and lengths to the same calls. Fresh random pairs are used where the
 * key's value does not matter, so those tests rest on relations between keys and signatures and
 * not on fixed bytes.
 */
#include "core/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace quorbelle::crypto {
namespace {

Bytes hex(std::string_view h) { return from_hex(h).value(); }

// RFC 8032, section 7.1, test 2 (one-byte message).
constexpr std::string_view kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kPublic = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

// Ed25519 signatures are deterministic, so the signature can be compared byte for byte and not
// only verified.
TEST(Ed25519, KnownVectorSignsAndVerifies) {
  auto pair = Ed25519KeyPair::from_seed(hex(kSeed)).value();
  EXPECT_EQ(to_hex(pair.public_key().view()), kPublic);
  Bytes msg = {0x72};
  auto sig = pair.sign(msg);
  EXPECT_EQ(to_hex(sig), kSignature);
  EXPECT_TRUE(pair.public_key().verify(msg, sig));
  EXPECT_EQ(to_hex(pair.seed()), kSeed);
}

TEST(Ed25519, VerifyRejectsAlteredInputs) {
  auto pair = Ed25519KeyPair::generate();
  Bytes msg = to_bytes("hello");
  auto sig = pair.sign(msg);
  Bytes bad_msg = to_bytes("hellp");
  EXPECT_FALSE(pair.public_key().verify(bad_msg, sig));
  auto bad_sig = sig;
  // Byte 10 lies in the first half of the signature; flipping one bit keeps the length at 64, so
  // the failure comes from the check itself.
  bad_sig[10] ^= 1;
  EXPECT_FALSE(pair.public_key().verify(msg, bad_sig));
  // One byte short of 64, which verify() must turn down before libsodium reads the buffer.
  EXPECT_FALSE(pair.public_key().verify(msg, ByteView(sig).first(63)));
  auto other = Ed25519KeyPair::generate();
  EXPECT_FALSE(other.public_key().verify(msg, sig));
  // The all-zero key is of small order and never verifies anything.
  auto zero = Ed25519PublicKey::from_bytes(Bytes(32, 0)).value();
  EXPECT_FALSE(zero.verify(msg, sig));
}

TEST(Ed25519, SecretBytesRoundTripAndMismatchFails) {
  auto pair = Ed25519KeyPair::generate();
  auto again = Ed25519KeyPair::from_secret_bytes(pair.secret_bytes()).value();
  EXPECT_EQ(again.public_key(), pair.public_key());
  Bytes secret(pair.secret_bytes().begin(), pair.secret_bytes().end());
  // Index 40 is byte 8 of the public half, which starts at 32.
  secret[40] ^= 1;  // public half no longer matches the seed
  EXPECT_FALSE(Ed25519KeyPair::from_secret_bytes(secret));
  // A bare seed is not accepted as secret bytes, although it would be enough to derive the pair.
  EXPECT_FALSE(Ed25519KeyPair::from_secret_bytes(ByteView(secret).first(32)));
  // One byte under the seed size here, one byte over the public key size below.
  EXPECT_FALSE(Ed25519KeyPair::from_seed(Bytes(31, 1)));
  EXPECT_FALSE(Ed25519PublicKey::from_bytes(Bytes(33, 1)));
}

}  // namespace
}  // namespace quorbelle::crypto
