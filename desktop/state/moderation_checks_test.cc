/*
 * Checks the two moderation tests against real keys and literal texts. Each signature test makes a
 * fresh key pair, signs a text put together by hand, and then passes the fields separately, so it
 * fails if the checked text is ever joined in another way. The link and phone cases come from one
 * table of inputs and expected answers, followed by a very long run of digits.
 */
#include "desktop/state/moderation_checks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"

namespace quorbelle::desktop::state {
namespace {

// The peer id is derived from the key pair, so `key` has to stay declared before `id`: members are
// initialised in the order of their declaration.
struct Signer {
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
  crypto::PeerId id = crypto::PeerId::from_ed25519(key.public_key());

  Bytes sign(std::string_view text) const {
    auto sig = key.sign(as_bytes(text));
    return Bytes(sig.begin(), sig.end());
  }
};

TEST(VerifySignedFieldsTest, TheSignedTextIsTheFiveFieldsJoinedByColons) {
  Signer s;
  const std::string text = fmt::format("report:msg-1:grp-9:{}:1700000000", s.id.to_base58());
  const Bytes sig = s.sign(text);
  EXPECT_TRUE(verify_signed_fields(s.id.to_bytes(), sig, "report", "msg-1", "grp-9", 1700000000));
  // From here each call changes one field and keeps the signature: the time, then the kind, the
  // first id and at last the signer.
  EXPECT_FALSE(verify_signed_fields(s.id.to_bytes(), sig, "report", "msg-1", "grp-9", 1700000001));
  EXPECT_FALSE(verify_signed_fields(s.id.to_bytes(), sig, "like", "msg-1", "grp-9", 1700000000));
  EXPECT_FALSE(verify_signed_fields(s.id.to_bytes(), sig, "report", "msg-2", "grp-9", 1700000000));
  Signer other;
  EXPECT_FALSE(verify_signed_fields(other.id.to_bytes(), sig, "report", "msg-1", "grp-9", 1700000000));
}

TEST(VerifySignedFieldsTest, ANegativeTimeKeepsItsSign) {
  Signer s;
  const Bytes sig = s.sign(fmt::format("like:a:b:{}:-5", s.id.to_base58()));
  EXPECT_TRUE(verify_signed_fields(s.id.to_bytes(), sig, "like", "a", "b", -5));
  // The signed text ends in ":-5", while a check with 5 has to look for ":5"; losing the sign
  // would let one signature stand for two times.
  EXPECT_FALSE(verify_signed_fields(s.id.to_bytes(), sig, "like", "a", "b", 5));
}

TEST(VerifySignedFieldsTest, AnEmptySignatureOrANonPeerIdFails) {
  Signer s;
  const Bytes sig = s.sign(fmt::format("like:a:b:{}:1", s.id.to_base58()));
  EXPECT_FALSE(verify_signed_fields(s.id.to_bytes(), {}, "like", "a", "b", 1));
  EXPECT_FALSE(verify_signed_fields(to_bytes("not a peer id"), sig, "like", "a", "b", 1));
  EXPECT_FALSE(verify_signed_fields({}, sig, "like", "a", "b", 1));
}

TEST(LinkOrPhoneTest, SchemesAsWrittenOrAPhoneNumberAsThePageFindsIt) {
  // The shortest number is an area of two digits and two groups of three, eight in all: "12345678"
  // passes as 12, 345 and 678. The date fails because its month and day have two digits each, too
  // few for a group.
  const std::pair<const char*, bool> cases[] = {
      {"see http://x", true},
      {"https://x.org/a", true},
      {"HTTP://X", false},
      {"Https://x", false},
      {"call 612 345 6789", true},
      {"+34 612 345 678", true},
      {"llama al (011) 4567-8901 hoy", true},
      {"612.345.678", true},
      {"12345678", true},
      {"1234567", false},  // seven digits are no number the page covers
      {"code 123456", false},
      {"a1b2c3d4e5f6g7", false},
      {"612345678x", false},  // the number must end where a word ends
      {"612345678.", true},
      {"mira www.612345678.example y nada mas", false},  // digits of an address are no number
      {"WWW.612345678.example 612 345 678", true},
      {"pedido 2024-11-30", false},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9", false},  // Arabic-Indic digits
      {"\xff\xfe 612 345 678", true},  // bytes that are no UTF-8 do not hide a number
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_link_or_phone_number(text), expected) << text;
  // A long run of digits is searched quickly and has no number ending inside it.
  std::string digits(200000, '7');
  // A match may start inside a run of digits but must end where a word ends, so the last digits
  // are enough here, and the "x" added below spoils every possible end.
  EXPECT_TRUE(has_phone_number(digits));
  digits.push_back('x');
  EXPECT_FALSE(has_phone_number(digits));
}

}  // namespace
}  // namespace quorbelle::desktop::state
