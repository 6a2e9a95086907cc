/*
 * Exercises the certificate code through its public functions. Published certificates check
 * verify_certificate against input made elsewhere, generated ones check it against
 * generate_certificate, and CertificateOptions supplies certificates it has to refuse. Damaged
 * certificates and malformed SignedKey encodings then cover the parsing. The clock is passed in as
 * kNow, so results do not depend on the day of the run. The tests share only constants and the hex
 * helper and can run in any order.
 */
#include "p2p/quic/tls.h"

#include <string>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "p2p/quic/der.h"

namespace p2p::quic {
namespace {

using quorbelle::crypto::Ed25519KeyPair;

// Lies inside the default validity of CertificateOptions, 157766400 to 65891145600. The refusal
// cases set their dates relative to it.
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01

// Meant for the literals here: the result is dereferenced without a check, so the text must be
// plain, valid hex.
Bytes hex(std::string_view text) { return *quorbelle::from_hex(text); }

// Published libp2p TLS certificates, one per key type, and one whose extension
// signature does not belong to its certificate key.
const char* kEd25519Certificate =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a300806"
    "035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c696270"
    "32702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263b"
    "a132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea37c307a3078060a"
    "2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769"
    "db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0b"
    "f909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116"
    "a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77";
const char* kSecp256k1Certificate =
    "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a300806"
    "035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c696270"
    "32702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263b"
    "a132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea38184308181307f"
    "060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e4955892776c0970542efd689d2382044630"
    "440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f1"
    "88de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00e"
    "d58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0";
// Refusal is expected because the host key is neither Ed25519 nor secp256k1, the two types
// verify_certificate accepts.
const char* kEcdsaCertificate =
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a300806"
    "035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c696270"
    "32702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263b"
    "a132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081"
    "bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f9094"
    "14ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2"
    "044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954"
    "d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c"
    "16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a";
const char* kMismatchedCertificate =
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a300806"
    "035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c696270"
    "32702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263b"
    "a132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081"
    "bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f9094"
    "14ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2"
    "04473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e4906"
    "41ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b"
    "203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df";

// Generated certificates cannot replace these: signing and checking share signed_message, so a
// wrong prefix there would cancel out in a round trip but fails here. Comparing the printed ids
// also pins how a peer id is derived and written.
TEST(QuicTlsTest, PublishedCertificatesNameTheirPeers) {
  auto ed = verify_certificate(hex(kEd25519Certificate), kNow);
  ASSERT_TRUE(ed) << ed.error().message();
  EXPECT_EQ(ed->to_string(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
  auto secp = verify_certificate(hex(kSecp256k1Certificate), kNow);
  ASSERT_TRUE(secp) << secp.error().message();
  EXPECT_EQ(secp->to_string(), "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs");
}

TEST(QuicTlsTest, PublishedCertificatesWeCannotOrMustNotAccept) {
  // ECDSA host keys cannot be checked here; the mismatched one must fail anyway.
  EXPECT_FALSE(verify_certificate(hex(kEcdsaCertificate), kNow));
  // Only the refusal is asserted, not its reason, so this holds whichever check stops the
  // certificate.
  EXPECT_FALSE(verify_certificate(hex(kMismatchedCertificate), kNow));
}

TEST(QuicTlsTest, OwnCertificateNamesOwnPeer) {
  auto identity = Ed25519KeyPair::generate();
  auto generated = generate_certificate(identity);
  ASSERT_TRUE(generated) << generated.error().message();
  auto peer = verify_certificate(generated->certificate_der, kNow);
  ASSERT_TRUE(peer) << peer.error().message();
  // One id comes out of the certificate's extension, the other straight from the key pair, so
  // equality shows that the identity survived encoding, signing and decoding.
  EXPECT_EQ(*peer, PeerId::from_ed25519(identity.public_key()));

  CertificateOptions non_critical;
  // verify_certificate matches the libp2p OID before it considers the critical flag, so clearing
  // the flag must not change the outcome.
  non_critical.extension_critical = false;
  auto relaxed = generate_certificate(identity, non_critical);
  ASSERT_TRUE(relaxed);
  EXPECT_TRUE(verify_certificate(relaxed->certificate_der, kNow));
}

TEST(QuicTlsTest, CertificatesAPeerMustRefuse) {
  using Kind = CertificateOptions::Extension;
  struct Case {
    const char* name;
    CertificateOptions options;
    // Part of the expected message. Without it, a case could pass because some unrelated check
    // refused the certificate.
    const char* error;
  };
  // Starts from the default options and applies one change, so a case differs from an acceptable
  // certificate only in what its lambda sets.
  auto with = [](auto change) {
    CertificateOptions o;
    change(o);
    return o;
  };
  // The expired case is valid from 1767222000 to 1767225540, a minute before kNow, so it passes
  // the not-before test and fails the next one. The not-yet-valid case starts at 1767229200, an
  // hour after kNow. The extra critical extension comes on top of a valid libp2p one, so the OID
  // in the message shows which of them was refused.
  const Case cases[] = {
      {"missing extension", with([](auto& o) { o.extension = Kind::kMissing; }), "extension missing"},
      {"signed by another key", with([](auto& o) { o.extension = Kind::kSignedByOtherKey; }), "does not verify"},
      {"garbage extension", with([](auto& o) { o.extension = Kind::kGarbage; }), "SignedKey"},
      {"unknown critical extension", with([](auto& o) { o.extra_critical_extension_oid = "1.2.3.4.5"; }),
       "unknown critical extension 1.2.3.4.5"},
      {"expired", with([](auto& o) { o.not_after = kNow - 60; o.not_before = kNow - 3600; }), "expired"},
      {"not yet valid", with([](auto& o) { o.not_before = kNow + 3600; }), "not yet valid"},
  };
  auto identity = Ed25519KeyPair::generate();
  for (const auto& c : cases) {
    auto generated = generate_certificate(identity, c.options);
    ASSERT_TRUE(generated) << c.name << ": " << generated.error().message();
    auto peer = verify_certificate(generated->certificate_der, kNow);
    // Has to be an ASSERT, because the next line reads peer.error(), which only exists after a
    // refusal.
    ASSERT_FALSE(peer) << c.name;
    EXPECT_NE(peer.error().message().find(c.error), std::string::npos) << c.name << ": " << peer.error().message();
  }
}

TEST(QuicTlsTest, AnyChangedByteOfTheSignedPartIsRefused) {
  auto identity = Ed25519KeyPair::generate();
  auto generated = generate_certificate(identity);
  ASSERT_TRUE(generated);
  // The loop below starts at 8 because the certificate and its signed part each open with a
  // four-byte header: a tag, a length marker and two length bytes. That holds for content of 256
  // to 65535 bytes.
  const Bytes& good = generated->certificate_der;
  // Every byte after the outer headers: a flip either breaks the encoding or the
  // self-signature, never yields a certificate that verifies.
  for (std::size_t i = 8; i < good.size(); ++i) {
    // A fresh copy each time, so exactly one byte differs from the good certificate and changes do
    // not add up.
    Bytes bad = good;
    // Flips the lowest bit, so the byte is sure to change: 0x30 becomes 0x31, and 0x31 becomes
    // 0x30.
    bad[i] ^= 0x01;
    EXPECT_FALSE(verify_certificate(bad, kNow)) << "byte " << i;
  }
  Bytes longer = good;
  // The extra byte lies outside the outer sequence, so the signature still matches;
  // split_certificate has to refuse it as trailing.
  longer.push_back(0);
  EXPECT_FALSE(verify_certificate(longer, kNow));
  // One byte short: the outer header now promises more content than there is.
  EXPECT_FALSE(verify_certificate(ByteView(good).first(good.size() - 1), kNow));
  // At 16385 bytes this is one over the limit, so the size check returns before anything is
  // parsed.
  EXPECT_FALSE(verify_certificate(Bytes(kMaxCertificateSize + 1, 0x30), kNow));
}

TEST(QuicTlsTest, SignedKeyRoundTripAndStrictDecoding) {
  // Lengths from 128 up need an extra length byte in DER. The key field takes 2 + 36 = 38 bytes
  // and the signature field 3 + 200 = 203, so the sequence holds 241 bytes, itself a long-form
  // length, and the whole encoding is 244.
  SignedKey key{Bytes(36, 0xaa), Bytes(200, 0xbb)};  // the signature needs a long-form length
  auto encoded = encode_signed_key(key);
  auto decoded = decode_signed_key(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, key);

  // Each entry breaks a rule of the strict decoder. In the case of a field longer than the
  // sequence, the sequence holds five bytes: an empty string takes two, and the second string
  // claims two bytes of content where only one is left.
  const char* bad[] = {
      "",                      // empty
      "3000",                  // no fields
      "30020400",              // one field
      "300804010004010005 00", // a third field
      "30040400040000",        // trailing bytes after it
      "30800400040000 00",     // indefinite length
      "3081040400040000",      // long form for a short length
      "300404000500",          // second field not an octet string
      "30050400040200",        // a field longer than the sequence
      "3085ffffffffff",        // a length of five bytes
      "1f00",                  // multi-byte tag
  };
  for (const char* text : bad) {
    // Some literals contain a space to set off their last byte. It is removed before hex(), so
    // that the decoder and not the hex conversion is what gets tested.
    std::string compact;
    for (const char* p = text; *p; ++p) {
      if (*p != ' ') compact += *p;
    }
    // Prints the literal as written in the table, spaces included, so a failing entry can be found
    // by searching for it.
    EXPECT_FALSE(decode_signed_key(hex(compact))) << text;
  }
}

}  // namespace
}  // namespace p2p::quic
