/*
 * Checks the handshake's key derivation, running hash and ChaCha20-Poly1305 encryption against
 * values computed separately with libsodium. The tests build on each other: hkdf2 is first
 * compared with HMAC steps done by hand, and the later tests then take hkdf2 as the reference for
 * the keys a SymmetricState derives. Ciphertexts are compared byte for byte with direct libsodium
 * calls, which pins the nonce layout and the associated data as well as the key. State that a call
 * replaces, such as the hash or chaining key, is saved before that call.
 */
#include "p2p/noise/symmetric_state.h"

#include <gtest/gtest.h>
#include <sodium/crypto_aead_chacha20poly1305.h>
#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/crypto_hash_sha256.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"

namespace p2p::noise {
namespace {

using quorbelle::from_hex;
using quorbelle::to_hex;

// HMAC-SHA256 straight from libsodium's one-shot call, independent of ours.
Hash reference_hmac(ByteView key, ByteView data) {
  // The init call takes a key of any length, where crypto_auth_hmacsha256 fixes it at 32 bytes.
  Bytes k(key.begin(), key.end());
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, k.data(), k.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Hash out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

Bytes cat(ByteView a, ByteView b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return out;
}

// The 4-byte key is shorter than SHA-256's 64-byte block, so this covers the zero-padded key case.
TEST(NoiseHmac, Rfc4231Case2) {
  auto mac = hmac_sha256(quorbelle::as_bytes("Jefe"), quorbelle::as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(NoiseHkdf, MatchesTheFrameworkDefinitionStepByStep) {
  Hash ck;
  // The bytes 00, 01 up to 1f all differ, so a truncated or reordered key would change the result.
  for (std::size_t i = 0; i < ck.size(); ++i) ck[i] = static_cast<std::uint8_t>(i);
  const Bytes ikm = quorbelle::to_bytes("shared secret from a DH");
  // temp_key = HMAC(ck, ikm); out1 = HMAC(temp_key, 0x01); out2 = HMAC(temp_key, out1 || 0x02)
  Hash temp = reference_hmac(ck, ikm);
  Hash out1 = reference_hmac(temp, Bytes{0x01});
  Hash out2 = reference_hmac(temp, cat(out1, Bytes{0x02}));
  auto [a, b] = hkdf2(ck, ikm);
  EXPECT_EQ(a, out1);
  EXPECT_EQ(b, out2);
  EXPECT_NE(a, b);
}

TEST(NoiseSymmetricState, InitialisationMixKeyAndMixHash) {
  SymmetricState ss;
  // A 32-byte protocol name is used as h directly, and ck starts equal to h.
  EXPECT_EQ(to_hex(ss.handshake_hash()), to_hex(quorbelle::as_bytes(kProtocolName)));
  EXPECT_EQ(ss.chaining_key(), ss.handshake_hash());
  EXPECT_FALSE(ss.has_key());

  const Hash h0 = ss.handshake_hash();
  // Mixing in nothing still hashes: h becomes SHA-256(h), not h unchanged.
  ss.mix_hash({});
  EXPECT_EQ(ss.handshake_hash(), quorbelle::sha256(h0));

  // Before a key, EncryptAndHash is the identity on the payload and mixes it in.
  Bytes out;
  const Hash h1 = ss.handshake_hash();
  ASSERT_TRUE(ss.encrypt_and_hash(quorbelle::as_bytes("abc"), out));
  EXPECT_EQ(quorbelle::as_chars(out), "abc");
  EXPECT_EQ(ss.handshake_hash(), quorbelle::sha256(cat(h1, quorbelle::as_bytes("abc"))));

  // MixKey: ck, k = HKDF(ck, ikm); later ciphertexts are ChaChaPoly under k with
  // nonce 0 and h as associated data.
  const Bytes ikm(32, 0x42);
  // Saved first, because mix_key replaces the chaining key that the expected values derive from.
  const Hash ck_before = ss.chaining_key();
  ss.mix_key(ikm);
  auto [ck_after, k] = hkdf2(ck_before, ikm);
  EXPECT_EQ(ss.chaining_key(), ck_after);
  // The associated data is h as it stands before the ciphertext is mixed in, so it is read before
  // encrypting.
  const Hash h2 = ss.handshake_hash();
  Bytes ct;
  ASSERT_TRUE(ss.encrypt_and_hash(quorbelle::as_bytes("hello"), ct));
  Bytes expected(5 + kTagLen);
  std::uint8_t nonce[12] = {};
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &len, quorbelle::as_bytes("hello").data(), 5, h2.data(),
                                            h2.size(), nullptr, nonce, k.data());
  EXPECT_EQ(ct, expected);
  // The ciphertext with its tag is mixed in, not the plaintext.
  EXPECT_EQ(ss.handshake_hash(), quorbelle::sha256(cat(h2, ct)));
}

TEST(NoiseCipherState, NonceIsLittleEndianCounterAndTamperingFails) {
  Key k{};
  k[0] = 7;
  CipherState enc(k), dec(k);
  Bytes c0, c1;
  ASSERT_TRUE(enc.encrypt_with_ad({}, quorbelle::as_bytes("x"), c0));
  ASSERT_TRUE(enc.encrypt_with_ad({}, quorbelle::as_bytes("x"), c1));
  // Key and plaintext are the same, so only the nonce can make these differ.
  EXPECT_NE(c0, c1);
  // The second message uses nonce 1: 00000000 01000000 00000000.
  std::uint8_t nonce1[12] = {0, 0, 0, 0, 1};
  Bytes expected(1 + kTagLen);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &len, quorbelle::as_bytes("x").data(), 1, nullptr, 0,
                                            nullptr, nonce1, k.data());
  EXPECT_EQ(c1, expected);

  std::uint8_t out[1];
  Bytes bad = c0;
  bad[0] ^= 1;
  EXPECT_FALSE(dec.decrypt_with_ad({}, bad, out));
  EXPECT_EQ(dec.nonce(), 0u);  // a failed decryption does not advance
  // The genuine message opens only because the counter stayed at 0; had the failure advanced it,
  // c0 would be tried under nonce 1.
  ASSERT_TRUE(dec.decrypt_with_ad({}, c0, out));
  EXPECT_EQ(out[0], 'x');
  // Ten bytes cannot even hold the 16-byte tag. The decryptor now expects nonce 1, which is c1's,
  // so the cut alone makes this fail.
  EXPECT_FALSE(dec.decrypt_with_ad({}, ByteView(c1).first(10), out));
}

TEST(NoiseCipherState, SealOfPiecesIsTheSealOfTheirConcatenationAndOpensInPlace) {
  Key k{};
  k[5] = 3;
  const Bytes ad(32, 0x11);
  // This is 65484 bytes, or 1023 cipher blocks of 64 and 12 bytes over, so the end falls inside a
  // block.
  Bytes whole(70000 - 16 - 4500);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // Pieces of awkward sizes (a frame header, a partial block, an empty piece).
  const ByteView all(whole);
  // The sizes are 12, 1, 0, 20000 and 45471. The joins at 12, 13 and 20013 all fall inside a
  // 64-byte block, so the cipher must carry a partial block from piece to piece.
  const ByteView pieces[] = {all.first(12), all.subspan(12, 1), {}, all.subspan(13, 20000), all.subspan(20013)};
  for (std::uint64_t message = 0; message < 3; ++message) {
    CipherState enc(k);
    // Throwaway encryptions move the counter, so that the seal below uses nonce `message`.
    for (std::uint64_t i = 0; i < message; ++i) {
      Bytes skip;
      ASSERT_TRUE(enc.encrypt_with_ad({}, quorbelle::as_bytes("-"), skip));
    }
    Bytes sealed(whole.size() + kTagLen);
    ASSERT_TRUE(enc.seal(ad, pieces, sealed.data()));
    Bytes expected(whole.size() + kTagLen);
    std::uint8_t nonce[12] = {0, 0, 0, 0, static_cast<std::uint8_t>(message)};
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &len, whole.data(), whole.size(), ad.data(), ad.size(),
                                              nullptr, nonce, k.data());
    EXPECT_EQ(sealed, expected) << message;
  }
  CipherState enc(k), dec(k);
  Bytes sealed(whole.size() + kTagLen);
  ASSERT_TRUE(enc.seal(ad, pieces, sealed.data()));
  // A copy continues with the same nonce, independently.
  CipherState copy = dec;
  // Output starts where the input does, so the plaintext overwrites the ciphertext; the tag's room
  // at the end is left out of the comparison below.
  ASSERT_TRUE(dec.decrypt_with_ad(ad, sealed, sealed.data()));
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(whole.size())), whole);
  EXPECT_EQ(dec.nonce(), 1u);
  EXPECT_EQ(copy.nonce(), 0u);
  std::uint8_t wrong_ad_out[1];
  Bytes small;
  // A fresh state seals at nonce 0, which is what `copy` still expects.
  ASSERT_TRUE(CipherState(k).encrypt_with_ad(ad, ByteView(whole).first(1), small));
  EXPECT_FALSE(copy.decrypt_with_ad({}, small, wrong_ad_out));  // associated data is authenticated
  ASSERT_TRUE(copy.decrypt_with_ad(ad, small, wrong_ad_out));
  EXPECT_EQ(wrong_ad_out[0], whole[0]);
}

TEST(NoiseSymmetricState, SplitGivesTwoDistinctDirections) {
  SymmetricState ss;
  ss.mix_key(Bytes(32, 1));
  auto [c1, c2] = ss.split();
  // Split is HKDF of the chaining key with empty input. The key is read after split(), so this
  // also needs split() to leave it unchanged.
  auto [t1, t2] = hkdf2(ss.chaining_key(), {});
  CipherState r1(t1), r2(t2);
  Bytes a, b;
  ASSERT_TRUE(c1.encrypt_with_ad({}, quorbelle::as_bytes("m"), a));
  ASSERT_TRUE(r1.encrypt_with_ad({}, quorbelle::as_bytes("m"), b));
  EXPECT_EQ(a, b);
  Bytes c;
  // This is also a first message at nonce 0, so the difference from `a` comes from the key.
  ASSERT_TRUE(c2.encrypt_with_ad({}, quorbelle::as_bytes("m"), c));
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace p2p::noise
