/*
 * Checks how peer ids are built from public keys, printed, parsed and compared. Fixed encoded keys
 * go through PublicKey::decode and from_public_key, and the resulting bytes are compared with a
 * multihash prefix followed by either the key or its SHA-256. The parsers are then fed known ids,
 * a CID form and malformed input, and random ids exercise equality, ordering and hashing. The
 * tests share only the constants and the hex helper, so their order does not matter.
 */
#include "core/crypto/peer_id.h"

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"

namespace quorbelle::crypto {
namespace {

// The result is unwrapped without a check, so the argument has to be valid hex.
Bytes hex(std::string_view h) { return from_hex(h).value(); }

constexpr std::string_view kEd25519Public = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kSecp256k1Public = "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";
constexpr std::string_view kEcdsaPublic =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a"
    "4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62";

TEST(PeerId, Ed25519KeyIsEmbeddedWithTheIdentityMultihash) {
  auto key = PublicKey::decode(hex(kEd25519Public)).value();
  auto id = PeerId::from_public_key(key);
  // 00 is the identity multihash code and 0x24 the digest length, 36; the encoded key follows
  // unchanged.
  EXPECT_EQ(to_hex(id.to_bytes()), "0024" + std::string(kEd25519Public));
  EXPECT_EQ(id.to_base58().substr(0, 8), "12D3KooW");
  ASSERT_TRUE(id.ed25519_public_key());
  EXPECT_EQ(PublicKey(*id.ed25519_public_key()), key);
  EXPECT_TRUE(id.matches(key));
  EXPECT_FALSE(id.matches(PublicKey(Ed25519KeyPair::generate().public_key())));
}

TEST(PeerId, KeyTypesChooseIdentityOrSha256) {
  // 37 encoded bytes still fit inline; 95 are hashed.
  auto secp = PeerId::from_public_key(PublicKey::decode(hex(kSecp256k1Public)).value());
  EXPECT_EQ(to_hex(secp.to_bytes()), "0025" + std::string(kSecp256k1Public));
  EXPECT_EQ(secp.public_key()->type(), KeyType::kSecp256k1);
  // The embedded key is of another type, so the Ed25519 accessor has to give nothing instead of
  // reading its bytes as an Ed25519 key.
  EXPECT_FALSE(secp.ed25519_public_key());

  Bytes ecdsa = hex(kEcdsaPublic);
  auto hashed = PeerId::from_public_key(PublicKey::decode(ecdsa).value());
  // 0x12 is the sha2-256 code and 0x20 its digest length, 32. The hash covers the whole encoded
  // key, type header included.
  EXPECT_EQ(to_hex(hashed.to_bytes()), "1220" + sha256_hex(ecdsa));
  EXPECT_EQ(hashed.to_base58().substr(0, 2), "Qm");
  EXPECT_FALSE(hashed.public_key());
}

TEST(PeerId, PublishedTextFormsParseAndRoundTrip) {
  for (std::string_view text : {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
                                "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"}) {
    auto id = PeerId::from_text(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_base58(), text);
    EXPECT_EQ(PeerId::from_bytes(id->to_bytes()).value(), *id);
  }
  auto ed = PeerId::from_text("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").value();
  EXPECT_TRUE(ed.ed25519_public_key());
}

TEST(PeerId, CidTextFormNamesTheSamePeer) {
  auto cid = PeerId::from_text("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid);
  // Whichever text form was parsed, the id prints as base58.
  EXPECT_EQ(cid->to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // Wrong codec (dag-pb 0x70 instead of libp2p-key): "bafybei..." with the same hash.
  EXPECT_FALSE(PeerId::from_text("bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"));
  // Same text with a final 1, which the base32 alphabet (a-z, 2-7) does not contain.
  EXPECT_FALSE(PeerId::from_text("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx1"));
}

TEST(PeerId, InvalidIdsFail) {
  const std::string_view bytes_cases[] = {
      "",
      "0024",                 // digest missing
      "1210" "00112233445566778899aabbccddeeff",  // sha2-256 with 16 bytes
      "1314" "00112233445566778899aabbccddeeff00112233",  // sha1: not a peer id
      "002b" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a",  // 43 inline
  };
  for (auto c : bytes_cases) EXPECT_FALSE(PeerId::from_bytes(hex(c))) << c;
  // Base58 has no digit 0, and "1" decodes to a single zero byte: a multihash code with no length
  // after it.
  for (std::string_view t : {"", "12D3KooW0", "notapeerid", "1", "B"}) EXPECT_FALSE(PeerId::from_text(t)) << t;
  EXPECT_FALSE(PeerId::from_text(std::string(200, 'Q')));
  // An inline id whose digest is no key is still an id, but yields no key.
  auto odd = PeerId::from_bytes(hex("0003aabbcc")).value();
  EXPECT_FALSE(odd.public_key());
  EXPECT_FALSE(odd.ed25519_public_key());
}

TEST(PeerId, EqualityOrderingAndHash) {
  auto a = PeerId::random();
  auto b = PeerId::random();
  // The set sizes below count on two different ids, so the test stops here if they are equal.
  ASSERT_NE(a, b);
  auto a2 = PeerId::from_text(a.to_string()).value();
  EXPECT_EQ(a, a2);
  EXPECT_EQ(std::hash<PeerId>{}(a), std::hash<PeerId>{}(a2));
  std::set<PeerId> ordered{a, b, a2};
  std::unordered_set<PeerId> hashed{a, b, a2};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_TRUE((a < b) != (b < a));
}

}  // namespace
}  // namespace quorbelle::crypto
