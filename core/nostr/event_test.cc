/*
 * Exercises event parsing, serialisation, signing and verification against fixed outside data and
 * against each other. The foreign events show that ids and signatures made elsewhere are accepted,
 * and one of them is then altered field by field to show that changes are refused. Further tests
 * pin the exact hash text, the UTF-8 rule and the wire parser's refusals. The last one calls
 * libsecp256k1 directly with published vectors, where the auxiliary randomness can be fixed, which
 * sign_event does not allow.
 */
#include "core/nostr/event.h"

#include <gtest/gtest.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"

namespace quorbelle::nostr {
namespace {

// Events signed by nostr-tools (an independent implementation) with the secret
// key of the NIP-06 example phrase.
const char* const kForeignEvents[] = {
    R"({"kind":1,"created_at":1700000000,"tags":[],"content":"hello","pubkey":"17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917","id":"4601ba921e79b93ee9610fc66536bcab72e34da88d62bf03c662440682a45033","sig":"64a8c9a1255a067f843891cbadd5998e015cad67d79735c4e1b9efa86d913949c87c5166c55d096bccdaaa8b9900788567d479b84a024a864a4556e26bce92c9"})",
    R"({"kind":10100,"created_at":1700000001,"tags":[["d","qrbl3"],["peer_id","12D3KooW"],["multiaddr","/ip4/203.0.113.5/tcp/4001"]],"content":"","pubkey":"17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917","id":"a1b37144e3cfcbb4837fc6575b957faeb04f027d13562b612af815c3e63db4e1","sig":"37801726aea0073d7bcdd1b3d77ad8477bbabdaa34a739e6ad08f947d327ba2ad5af6f6b4ee617525f5500d8734431aa19e4d64cb05815c1ee4ae3be2f53c525"})",
    // Every escape of NIP-01, in the content and in a tag.
    R"({"kind":1,"created_at":1700000002,"tags":[["t","q\"uo\\te"]],"content":"line\nbreak\ttab\rcr\bbs\ffeed \"quoted\" back\\slash","pubkey":"17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917","id":"47dfea652b17324fc344597b1d8209d7a7dd683505df732363e179500f30bec0","sig":"60b58463741768e3eae4bc29bade65f4a29a037ee7550bd028113b335b382629cf7d2ed9fe5349d9675d5ed6c8f8f92aec2db9c28220211683c92d64013a5c5f"})",
    // U+2028, U+2029, non-ASCII and an emoji in a tag; other control characters
    // and DEL in the content, which JSON.stringify hashes as \u00xx.
    R"({"kind":1,"created_at":1700000003,"tags":[["x","\u2028\u2029 é 日本 😀"]],"content":"ctrl \u0001\u001f\u007f end","pubkey":"17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917","id":"b0e7a71af8d1514fad2efa67501741f0f1b257af3e068f475224e00d1950301f","sig":"90e01b6d2f15f623607c1e6503455a4fa7dc2e3ce0ebc78fd19677b8ced69c1447599f2aa415757165df1f3657a4a8f6a0a46c0354dab034573e052fa3224c0f"})",
};

// Decodes any 32-byte value, so the vectors below use it for messages and auxiliary data as well
// as keys. The input has to be exactly 64 hex digits, because the copy does not check the length.
std::array<std::uint8_t, 32> key_of(std::string_view hex) {
  auto bytes = from_hex(hex).value();
  std::array<std::uint8_t, 32> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The matching public key is the 17162c92... value in the foreign events, which the signing test
// expects back.
const auto kSecret = key_of("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");

// Parsing and verifying are separate steps: event_from_json accepts the fields by type, and
// verify_event then recomputes the hash and checks the signature.
TEST(NostrEvent, VerifiesEventsOfAnotherImplementation) {
  for (const char* text : kForeignEvents) {
    // Adds the event's JSON to a failure message, since the loop otherwise gives no hint which one
    // failed.
    SCOPED_TRACE(text);
    auto event = event_from_json(text).value();
    EXPECT_TRUE(verify_event(event));
  }
  // Where no other control character is present, our own serialisation gives
  // the other implementation's id.
  for (int i = 0; i < 3; ++i) {
    auto event = event_from_json(kForeignEvents[i]).value();
    EXPECT_EQ(compute_event_id(event).value(), event.id);
  }
}

TEST(NostrEvent, RefusesAnyChangedByte) {
  const auto original = event_from_json(kForeignEvents[1]).value();
  // Changes the character whatever it was ('0' becomes '1', anything else '0') and stays within
  // lower-case hex. The form check therefore still passes, and a later check has to refuse the
  // event.
  auto flip = [](std::string& s, std::size_t at) { s[at] = s[at] == '0' ? '1' : '0'; };
  std::vector<std::pair<const char*, Event>> cases;
  // Reset from the original before each change, so that every case differs from a valid event in
  // one respect.
  Event e = original;
  // Digit 10 of this id is 'c' and becomes '0', so the recomputed hash no longer equals the
  // claimed one.
  flip(e.id, 10);
  cases.push_back({"id", e});
  e = original;
  // The sig is not part of the hashed text, so the id still matches and the signature check itself
  // has to fail.
  flip(e.sig, 100);
  cases.push_back({"sig", e});
  e = original;
  // Turns the port in the multiaddr tag from 4001 into 4002.
  e.tags[2][1].back() = '2';
  cases.push_back({"tag", e});
  e = original;
  e.created_at += 1;
  cases.push_back({"created_at", e});
  e = original;
  e.kind = 10101;
  cases.push_back({"kind", e});
  e = original;
  e.content = " ";
  cases.push_back({"content", e});
  e = original;
  // Tags are hashed in sequence, so swapping two of them gives another id even though the set of
  // tags is the same.
  std::swap(e.tags[0], e.tags[1]);
  cases.push_back({"tag order", e});
  e = original;
  e.pubkey = std::string(64, 'f');  // not a point on the curve
  cases.push_back({"pubkey", e});
  e = original;
  // The id starts with 'a', so its numeric value is unchanged; it is refused for its spelling
  // alone.
  e.id[0] = 'A';
  cases.push_back({"upper-case id", e});
  for (const auto& [what, changed] : cases) {
    EXPECT_FALSE(verify_event(changed)) << what;
  }
}

TEST(NostrEvent, SerialisesWithTheNip01Escapes) {
  Event e;
  e.pubkey = std::string(64, 'a');
  e.created_at = 42;
  e.kind = 7;
  // Covers an element that needs escaping and a tag with a single element, which must come out
  // without a comma.
  e.tags = {{"a", "\"\\"}, {"b"}};
  // The length counts the bytes: seven with short escapes, then 0x01, 0x1f, DEL and the slash,
  // then three for U+2028, 14 in all.
  e.content = std::string("\n\"\\\r\t\b\f\x01\x1f\x7f/\xe2\x80\xa8", 14);
  // Everything after the short escapes is expected raw, which is 7 bytes: 0x01, 0x1f, DEL, the
  // slash and the three of U+2028.
  const std::string expected = "[0,\"" + std::string(64, 'a') +
                               "\",42,7,[[\"a\",\"\\\"\\\\\"],[\"b\"]],\"\\n\\\"\\\\\\r\\t\\b\\f" +
                               std::string("\x01\x1f\x7f/\xe2\x80\xa8", 7) + "\"]";
  EXPECT_EQ(serialize_for_id(e).value(), expected);
  // The common writers' form differs only in the other control characters.
  EXPECT_EQ(serialize_for_id_escaped(e).value(),
            "[0,\"" + std::string(64, 'a') + "\",42,7,[[\"a\",\"\\\"\\\\\"],[\"b\"]],\"\\n\\\"\\\\\\r\\t\\b\\f" +
                "\\u0001\\u001f\x7f/\xe2\x80\xa8\"]");
  // Hashing the expected literal, not the function's own output, ties the id to the exact text.
  EXPECT_EQ(compute_event_id(e).value(), sha256_hex(as_bytes(expected)));
}

TEST(NostrEvent, RefusesTextThatIsNotUtf8) {
  // In order: a byte that cannot occur in UTF-8, an overlong form of '/', an encoded surrogate
  // (U+D800), and a three-byte character cut off after two bytes.
  for (std::string bad : {std::string("\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                          std::string("ok\xe2\x80")}) {
    Event e;
    e.pubkey = std::string(64, 'a');
    e.content = bad;
    EXPECT_FALSE(serialize_for_id(e));
    // The same bad text is tried as content and then as a tag value, because check_text looks at
    // the two separately.
    EXPECT_FALSE(sign_event(kSecret, 1, bad, {}, 1));
    EXPECT_FALSE(sign_event(kSecret, 1, "", {{"t", bad}}, 1));
    // Nor is such text taken from the wire.
    EXPECT_FALSE(event_from_json(R"({"id":"","pubkey":"","created_at":1,"kind":1,"tags":[],"content":")" + bad +
                                 R"(","sig":""})"));
  }
  // A lone surrogate escape is no character either.
  EXPECT_FALSE(event_from_json(
      R"({"id":"","pubkey":"","created_at":1,"kind":1,"tags":[],"content":"\ud800","sig":""})"));
}

TEST(NostrEvent, SignsVerifiablyAndRoundTrips) {
  auto event = sign_event(kSecret, 10100, "", {{"d", "qrbl3"}, {"x", "\x01 \xe2\x80\xa8"}}, 1700000000).value();
  EXPECT_EQ(event.pubkey, "17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917");
  EXPECT_EQ(event.id, compute_event_id(event).value());
  EXPECT_TRUE(verify_event(event));
  auto back = event_from_json(event_to_json(event)).value();
  // The defaulted comparison covers every field, including id and sig.
  EXPECT_EQ(back, event);
  EXPECT_TRUE(verify_event(back));
  // 70000 is above the limit of 65535 and is refused before the key is used.
  EXPECT_FALSE(sign_event(kSecret, 70000, "", {}, 1));
  EXPECT_FALSE(sign_event(std::array<std::uint8_t, 32>{}, 1, "", {}, 1));
}

TEST(NostrEvent, RefusesMalformedWireEvents) {
  // The first four fail as a whole: two are no JSON, one is an array, one an object without
  // fields. In the others one field is wrong, as the parser does not check the hex form of id,
  // pubkey and sig. The kinds -1 and 65536 lie just outside the range, and the last created_at is
  // 2^64 - 1, too large for a signed 64-bit integer.
  const char* const cases[] = {
      "", "[]", "{}", "nonsense",
      R"({"id":"","pubkey":"","created_at":"1","kind":1,"tags":[],"content":"","sig":""})",
      R"({"id":"","pubkey":"","created_at":1.5,"kind":1,"tags":[],"content":"","sig":""})",
      R"({"id":"","pubkey":"","created_at":1,"kind":-1,"tags":[],"content":"","sig":""})",
      R"({"id":"","pubkey":"","created_at":1,"kind":65536,"tags":[],"content":"","sig":""})",
      R"({"id":"","pubkey":"","created_at":1,"kind":1,"tags":[["a",1]],"content":"","sig":""})",
      R"({"id":"","pubkey":"","created_at":1,"kind":1,"tags":["a"],"content":"","sig":""})",
      R"({"id":"","pubkey":"","created_at":1,"kind":1,"tags":{},"content":"","sig":""})",
      R"({"id":"","pubkey":"","created_at":1,"kind":1,"tags":[],"content":null,"sig":""})",
      R"({"id":"","pubkey":"","created_at":18446744073709551615,"kind":1,"tags":[],"content":"","sig":""})",
  };
  for (const char* text : cases) EXPECT_FALSE(event_from_json(text)) << text;
  // One byte over the limit, so the size check answers before the parser runs.
  EXPECT_FALSE(event_from_json(std::string(kMaxMessageBytes + 1, ' ')));
}

// The first two BIP-340 test vectors, through the same library calls the
// client verifies with: the x-only key of secret 3, and a signature over a
// message with auxiliary randomness 1.
TEST(NostrEvent, Bip340Vectors) {
  const secp256k1_context* ctx = secp256k1_context_static;
  // Signing needs a context made by secp256k1_context_create; the static one is enough for parsing
  // keys and verifying.
  secp256k1_context* signer = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  struct Vector {
    const char* secret;
    const char* pub;
    const char* aux;
    const char* msg;
    const char* sig;
  };
  const Vector vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000003",
       "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca821525f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0"},
      {"b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef",
       "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659",
       "0000000000000000000000000000000000000000000000000000000000000001",
       "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89",
       "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de33418906d11ac976abccb20b091292bff4ea897efcb639ea871cfa95f6de339e4b0a"},
  };
  for (const auto& v : vectors) {
    // Used for the derived pubkey only. Its signature cannot be compared with the vector, because
    // sign_event draws its own auxiliary randomness.
    auto event = sign_event(key_of(v.secret), 1, "", {}, 0).value();
    EXPECT_EQ(event.pubkey, v.pub);
    secp256k1_keypair keypair;
    // The temporary array from key_of lives until the end of the full expression, so the pointer
    // stays valid during the call.
    ASSERT_TRUE(secp256k1_keypair_create(signer, &keypair, key_of(v.secret).data()));
    std::array<std::uint8_t, 64> sig;
    // With key, message and auxiliary data all fixed, BIP-340 signing is deterministic, so the
    // result can be compared digit by digit.
    ASSERT_TRUE(secp256k1_schnorrsig_sign32(signer, sig.data(), key_of(v.msg).data(), &keypair, key_of(v.aux).data()));
    EXPECT_EQ(to_hex(sig), v.sig);
    secp256k1_xonly_pubkey xonly;
    ASSERT_TRUE(secp256k1_xonly_pubkey_parse(ctx, &xonly, key_of(v.pub).data()));
    EXPECT_TRUE(secp256k1_schnorrsig_verify(ctx, sig.data(), key_of(v.msg).data(), 32, &xonly));
    // Flips the lowest bit of the last byte, 0xc0 to 0xc1 in the first vector, to show that
    // verification notices a single changed bit.
    sig[63] ^= 1;
    EXPECT_FALSE(secp256k1_schnorrsig_verify(ctx, sig.data(), key_of(v.msg).data(), 32, &xonly));
  }
  secp256k1_context_destroy(signer);
}

}  // namespace
}  // namespace quorbelle::nostr
