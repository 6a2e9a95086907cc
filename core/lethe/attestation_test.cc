// Attestations: the signed byte string, signing, and every refusal in order.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/crypto/keys.h"
#include "core/lethe/attestation.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::lethe {
namespace {

using Kind = AttestationErrorKind;

// Signed as its 64 text characters, not as the 32 bytes they spell.
const std::string kCid = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Eight different bytes, so a wrong byte order or a dropped byte shows in the golden string.
constexpr std::uint64_t kTs = 0x0102030405060708ull;

// The same fill gives the same key pair, which makes the tests repeatable; different fills stand
// for different nodes.
crypto::Ed25519KeyPair key(std::uint8_t fill) {
  Bytes seed(32, fill);
  return crypto::Ed25519KeyPair::from_seed(seed).value();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Attestation, SignedByteStringGolden) {
  const auto pair = key(7);
  const Bytes pub(pair.public_key().bytes().begin(), pair.public_key().bytes().end());
  // The protobuf head of a libp2p public key: field 1 holds key type 1 (Ed25519), field 2 holds
  // 0x20 = 32 bytes. With the key that makes 36.
  const Bytes attester = cat({{0x08, 0x01, 0x12, 0x20}, pub});
  const Bytes ts{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const Bytes full = attestation_signing_bytes(text(kCid), attester, kTs);
  // 1 + 4 + 64 + 4 + 36 + 8 = 117.
  EXPECT_EQ(full.size(), 117u);
  EXPECT_EQ(full, cat({{0x01, 0, 0, 0, 64}, text(kCid), {0, 0, 0, 36}, attester, ts}));
  // An empty content id still writes its zero length: 1 + 4 + 0 + 4 + 36 + 8 = 53.
  const Bytes empty = attestation_signing_bytes({}, attester, kTs);
  EXPECT_EQ(empty.size(), 53u);
  EXPECT_EQ(empty, cat({{0x01, 0, 0, 0, 0}, {0, 0, 0, 36}, attester, ts}));

  const Attestation a = sign_attestation_at(pair, kCid, kTs);
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.attester, attester);
  EXPECT_EQ(a.content_id, text(kCid));
  EXPECT_EQ(a.signature.size(), 64u);
}

// Checks the signature with a separate implementation, since a mistake shared by our signing and
// verifying would pass a round trip. It needs an openssl command on the path.
TEST(Attestation, OurSignatureChecksOutWithOpenssl) {
  quorbelle::testing::TempDir dir;
  const auto pair = key(9);
  const Attestation a = sign_attestation_at(pair, kCid, kTs);
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte head, then the key.
  const Bytes spki = cat({{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00},
                          Bytes(pair.public_key().bytes().begin(), pair.public_key().bytes().end())});
  ASSERT_TRUE(write_file_atomic(dir / "pub.der", spki));
  ASSERT_TRUE(write_file_atomic(dir / "msg", attestation_signing_bytes(a.content_id, a.attester, a.timestamp)));
  ASSERT_TRUE(write_file_atomic(dir / "sig", a.signature));
  // -rawin hands over the message itself rather than a digest, as Ed25519 requires. Output goes to
  // a file so that a failed check can print it.
  const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey '" + (dir / "pub.der").string() +
                          "' -rawin -in '" + (dir / "msg").string() + "' -sigfile '" + (dir / "sig").string() +
                          "' > '" + (dir / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto out = read_text_file(dir / "out");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("Signature Verified Successfully"), std::string::npos) << *out;
}

TEST(Attestation, AnotherNodeVerifiesAndGetsTheSignersPeerId) {
  const auto signer = key(1);
  const Attestation a = sign_attestation(signer, kCid);
  // Taking the attestation's own time as now makes the age 0, however slowly the test runs.
  const std::uint64_t now = a.timestamp;
  auto id = verify_attestation(a, now, kAttestationMaxAgeNs);
  ASSERT_TRUE(id) << to_string(id.error());
  EXPECT_EQ(*id, crypto::PeerId::from_ed25519(signer.public_key()));
  // Shows that the id depends on the signer's key.
  EXPECT_NE(*id, crypto::PeerId::from_ed25519(key(2).public_key()));
  // A lower bound in nanoseconds: a clock giving microseconds or milliseconds would fall far below
  // it.
  EXPECT_GT(unix_time_nanos(), 1'600'000'000'000'000'000ull);
}

TEST(Attestation, RefusalsInTheirOrder) {
  const auto pair = key(3);
  // A fixed now keeps the limits exact to the nanosecond.
  const std::uint64_t now = 2'000'000'000'000'000'000ull;
  const std::uint64_t second = 1'000'000'000ull;
  const Attestation good = sign_attestation_at(pair, kCid, now);
  struct Case {
    const char* name;
    Attestation a;
    std::uint64_t now;
    // Empty when the attestation must be accepted.
    std::optional<AttestationError> error;
  };
  // Signs at `ts` first and changes the result afterwards, without signing again. A case that only
  // picks another `ts` therefore has a valid signature and tests the time limits alone, while an
  // altered field no longer matches its signature.
  auto with = [&](auto change, std::uint64_t ts) {
    Attestation a = sign_attestation_at(pair, kCid, ts);
    change(a);
    return a;
  };
  auto same = [](Attestation&) {};
  Bytes other_key = crypto::PublicKey(key(4).public_key()).encode();
  // A libp2p key head with type 2 (Secp256k1) and length 0x21 = 33. Whether the body fails to
  // decode or decodes to another key type, the expected error is the same.
  Bytes secp = {0x08, 0x02, 0x12, 0x21};
  secp.resize(secp.size() + 33, 0x02);
  const std::vector<Case> cases = {
      {"good", good, now, std::nullopt},
      {"version first", with([](Attestation& a) {
         // Three faults at once: the version must be the one reported, along with the value found.
         a.version = 2;
         a.attester.resize(65);
         a.signature.resize(129);
       }, now),
       now, AttestationError{Kind::kUnsupportedVersion, 2}},
      {"attester before signature", with([](Attestation& a) {
         // Both fields are too long, which pins the attester test ahead of the signature test.
         a.attester.resize(65);
         a.signature.resize(129);
       }, now),
       now, AttestationError{Kind::kAttesterTooLong}},
      {"signature too long", with([](Attestation& a) { a.signature.resize(129); }, now), now,
       AttestationError{Kind::kSignatureTooLong}},
      {"exactly 60 s ahead", with(same, now + 60 * second), now, std::nullopt},
      {"61 s ahead", with(same, now + 61 * second), now, AttestationError{Kind::kTimestampInFuture}},
      {"60 s and 1 ns ahead", with(same, now + 60 * second + 1), now, AttestationError{Kind::kTimestampInFuture}},
      {"age exactly 300 s", with(same, now - 300 * second), now, std::nullopt},
      {"age 299 s", with(same, now - 299 * second), now, std::nullopt},
      {"age 300 s and 1 ns", with(same, now - 300 * second - 1), now, AttestationError{Kind::kExpired}},
      {"age 301 s", with(same, now - 301 * second), now, AttestationError{Kind::kExpired}},
      {"stamped 0", with(same, 0), now, AttestationError{Kind::kExpired}},
      {"not a key", with([](Attestation& a) { a.attester = {1, 2, 3}; }, now), now,
       AttestationError{Kind::kInvalidAttesterKey}},
      {"not Ed25519", with([&](Attestation& a) { a.attester = secp; }, now), now,
       AttestationError{Kind::kInvalidAttesterKey}},
      {"content changed", with([](Attestation& a) { a.content_id[5] ^= 1; }, now), now,
       AttestationError{Kind::kInvalidSignature}},
      {"timestamp moved 1 ns", with([](Attestation& a) { a.timestamp += 1; }, now), now,
       AttestationError{Kind::kInvalidSignature}},
      {"another node's key", with([&](Attestation& a) { a.attester = other_key; }, now), now,
       AttestationError{Kind::kInvalidSignature}},
      {"now near the top", with(same, UINT64_MAX - 10), UINT64_MAX - 20, std::nullopt},
      {"top timestamp, now below it", with(same, UINT64_MAX), UINT64_MAX - 1, std::nullopt},
  };
  // The last two cases put now within 60 s of UINT64_MAX. The horizon must stop at the top there:
  // now = UINT64_MAX - 20 plus the slack would wrap to about 60'000'000'000 and refuse a timestamp
  // only 10 ns ahead.
  for (const auto& c : cases) {
    auto got = verify_attestation(c.a, c.now, kAttestationMaxAgeNs);
    if (c.error) {
      // Ends the whole test on a wrong acceptance, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name << ": " << to_string(got.error());
    } else {
      EXPECT_TRUE(got) << c.name << ": " << to_string(got.error());
    }
  }
}

}  // namespace
}  // namespace quorbelle::lethe
