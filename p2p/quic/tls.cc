/*
 * Builds and checks the self-signed certificates that tie a TLS connection to a libp2p identity.
 * TlsIdentity::create calls generate_certificate, which makes a fresh P-256 key, has the identity
 * key sign its public half and stores the result in a certificate extension. verify_certificate
 * goes the other way: it checks the certificate and its self-signature, then decodes the extension
 * and derives the peer id. Both directions build the signed text with signed_message, so they
 * agree on its layout. Received bytes are parsed twice, by hand for exact byte ranges and by
 * GnuTLS for dates, key and extensions.
 */
#include "p2p/quic/tls.h"

#include <cstring>
#include <string_view>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <fmt/format.h>

#include "p2p/quic/der.h"

namespace p2p::quic {

using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::invalid_data;

Error gnutls_error(const char* what, int code) {
  return Error(ErrorCode::kIo, fmt::format("{}: {}", what, gnutls_strerror(code)));
}

namespace {

// Owners for the GnuTLS handles used here.
struct Crt {
  // Null until init succeeds, so an early return leaves the destructor nothing to release. These
  // owners stay local to one function; a copy would release the same handle twice.
  gnutls_x509_crt_t h = nullptr;
  ~Crt() {
    if (h) gnutls_x509_crt_deinit(h);
  }
};
struct PrivKey {
  gnutls_x509_privkey_t h = nullptr;
  ~PrivKey() {
    if (h) gnutls_x509_privkey_deinit(h);
  }
};
struct PubKey {
  gnutls_pubkey_t h = nullptr;
  ~PubKey() {
    if (h) gnutls_pubkey_deinit(h);
  }
};
// Holds a buffer that GnuTLS allocated, hence gnutls_free, which accepts null. bytes() copies, so
// its result outlives this object.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

// A borrowed view, unlike Datum: it must not be freed, and the bytes have to stay alive while
// GnuTLS reads them. gnutls_datum_t has no const form, so use this for input arguments only.
gnutls_datum_t view_datum(ByteView bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// Standard extensions that may come marked critical without changing what the
// certificate means for this handshake: basic constraints and key usage.
bool understood_critical(std::string_view oid) { return oid == "2.5.29.19" || oid == "2.5.29.15"; }

// The parts of a certificate that are checked against its raw bytes: the signed
// part, the signature, and the subject key exactly as they were signed.
struct CertificateParts {
  // The whole element with its header, since an X.509 signature covers the full encoding. All
  // three views point into the bytes given to split_certificate and must not outlive them.
  ByteView tbs;
  ByteView signature;
  ByteView subject_public_key_info;
};

// Reads just far enough to find the byte ranges; what follows the subject key is left to GnuTLS.
// Slices of the received bytes are used because both signatures cover an exact encoding, which
// re-encoded fields might not reproduce.
Result<CertificateParts> split_certificate(ByteView der) {
  der::Reader outer(der);
  auto certificate = outer.expect(der::kSequence, "certificate");
  if (!certificate) return certificate.error();
  if (!outer.empty()) return invalid_data("certificate: trailing bytes");
  der::Reader body(certificate->content);
  auto tbs = body.expect(der::kSequence, "certificate body");
  if (!tbs) return tbs.error();
  auto algorithm = body.expect(der::kSequence, "signature algorithm");
  if (!algorithm) return algorithm.error();
  auto signature = body.expect(der::kBitString, "signature");
  if (!signature) return signature.error();
  if (!body.empty()) return invalid_data("certificate: trailing fields");
  // The first byte of a BIT STRING counts the unused bits at its end, so it must be 0 and is
  // dropped below by subspan(1). The empty test comes first, or content[0] would read past the
  // end.
  if (signature->content.empty() || signature->content[0] != 0) {
    return invalid_data("signature: not a whole number of bytes");
  }

  der::Reader fields(tbs->content);
  fields.next_if(der::kContext0);  // version, absent for v1
  // Stepped over in the fixed X.509 order without looking at their tags; the name only prefixes
  // the error. One entry too many or too few would make the next expect land on the wrong element.
  for (const char* what : {"serial number", "signature algorithm", "issuer", "validity", "subject"}) {
    auto skipped = fields.next();
    if (!skipped) return invalid_data(std::string(what) + ": " + skipped.error().message());
  }
  auto spki = fields.expect(der::kSequence, "subject public key info");
  if (!spki) return spki.error();
  return CertificateParts{tbs->whole, signature->content.subspan(1), spki->whole};
}

// The prefix takes 21 bytes and the key info of a P-256 key 91, so the message is then 112 bytes,
// with the key starting at offset 21.
Bytes signed_message(ByteView spki) {
  Bytes message(kSignaturePrefix.size() + spki.size());
  std::memcpy(message.data(), kSignaturePrefix.data(), kSignaturePrefix.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!spki.empty()) std::memcpy(message.data() + kSignaturePrefix.size(), spki.data(), spki.size());
  return message;
}

}  // namespace

Bytes encode_signed_key(const SignedKey& key) {
  // The sequence header states the length of its content, so the fields are gathered first and
  // wrapped afterwards. decode_signed_key tells the two strings apart by position alone.
  Bytes inner;
  der::write(inner, der::kOctetString, key.public_key);
  der::write(inner, der::kOctetString, key.signature);
  Bytes out;
  der::write(out, der::kSequence, inner);
  return out;
}

Result<SignedKey> decode_signed_key(ByteView bytes) {
  der::Reader outer(bytes);
  auto sequence = outer.expect(der::kSequence, "SignedKey");
  if (!sequence) return sequence.error();
  // Refuses bytes after the sequence; the later fields.empty() refuses a third field inside it.
  if (!outer.empty()) return invalid_data("SignedKey: trailing bytes");
  der::Reader fields(sequence->content);
  auto key = fields.expect(der::kOctetString, "SignedKey.publicKey");
  if (!key) return key.error();
  auto signature = fields.expect(der::kOctetString, "SignedKey.signature");
  if (!signature) return signature.error();
  if (!fields.empty()) return invalid_data("SignedKey: unexpected fields");
  return SignedKey{Bytes(key->content.begin(), key->content.end()),
                   Bytes(signature->content.begin(), signature->content.end())};
}

Result<PeerId> verify_certificate(ByteView der, std::int64_t unix_now) {
  if (der.size() > kMaxCertificateSize) return invalid_data("certificate too large");
  auto parts = split_certificate(der);
  if (!parts) return parts.error();

  Crt crt;
  if (int rc = gnutls_x509_crt_init(&crt.h); rc < 0) return gnutls_error("certificate", rc);
  gnutls_datum_t datum = view_datum(der);
  if (int rc = gnutls_x509_crt_import(crt.h, &datum, GNUTLS_X509_FMT_DER); rc < 0) {
    return Error(ErrorCode::kInvalidData, fmt::format("certificate: {}", gnutls_strerror(rc)));
  }

  time_t not_before = gnutls_x509_crt_get_activation_time(crt.h);
  time_t not_after = gnutls_x509_crt_get_expiration_time(crt.h);
  // GnuTLS reports a date it cannot read as -1. Left unchecked, that would count as one second
  // before 1970 and satisfy the not-before test.
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1)) {
    return invalid_data("certificate: unreadable validity");
  }
  if (unix_now < not_before) return invalid_data("certificate not yet valid");
  // Both ends are inclusive: with not_after at 1000, a clock of 1000 passes and 1001 is expired.
  if (unix_now > not_after) return invalid_data("certificate expired");

  // Only presence matters, not the content. Success means an id was found, and a short-buffer
  // error means one longer than 64 bytes was; other errors are taken as absence.
  for (auto get : {gnutls_x509_crt_get_issuer_unique_id, gnutls_x509_crt_get_subject_unique_id}) {
    char unique[64];
    std::size_t unique_size = sizeof unique;
    int rc = get(crt.h, unique, &unique_size);
    if (rc >= 0 || rc == GNUTLS_E_SHORT_MEMORY_BUFFER) return invalid_data("certificate carries a unique id");
  }

  // The self-signature, checked over the signed bytes as they arrived.
  PubKey key;
  if (int rc = gnutls_pubkey_init(&key.h); rc < 0) return gnutls_error("certificate key", rc);
  if (int rc = gnutls_pubkey_import_x509(key.h, crt.h, 0); rc < 0) {
    return Error(ErrorCode::kInvalidData, fmt::format("certificate key: {}", gnutls_strerror(rc)));
  }
  int algorithm = gnutls_x509_crt_get_signature_algorithm(crt.h);
  if (algorithm < 0 || algorithm == GNUTLS_SIGN_UNKNOWN) return invalid_data("certificate: unknown signature algorithm");
  gnutls_datum_t tbs = view_datum(parts->tbs);
  gnutls_datum_t signature = view_datum(parts->signature);
  // The key is the certificate's own, so success ties the content to that key but says nothing
  // about who the peer is. That rests on the extension below.
  if (gnutls_pubkey_verify_data2(key.h, static_cast<gnutls_sign_algorithm_t>(algorithm), 0, &tbs, &signature) < 0) {
    return invalid_data("certificate: self-signature does not verify");
  }

  std::optional<Bytes> extension;
  // Runs until GnuTLS reports that nothing exists at this index. An OID too long for the buffer
  // comes back as an error and refuses the certificate.
  for (unsigned index = 0;; ++index) {
    char oid[128];
    std::size_t oid_size = sizeof oid;
    unsigned int critical = 0;
    int rc = gnutls_x509_crt_get_extension_info(crt.h, index, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return Error(ErrorCode::kInvalidData, fmt::format("certificate extension: {}", gnutls_strerror(rc)));
    std::string_view name(oid);
    if (name == kExtensionOid) {
      // Refused even when both copies are equal; otherwise the last one would win. The critical
      // flag is not consulted for this OID, so either setting is accepted.
      if (extension) return invalid_data("certificate: libp2p extension repeated");
      Datum data;
      if (int got = gnutls_x509_crt_get_extension_data2(crt.h, index, &data.d); got < 0) {
        return Error(ErrorCode::kInvalidData, fmt::format("libp2p extension: {}", gnutls_strerror(got)));
      }
      extension = data.bytes();
    } else if (critical && !understood_critical(name)) {
      return invalid_data(fmt::format("certificate: unknown critical extension {}", name));
    }
  }
  if (!extension) return invalid_data("certificate: libp2p extension missing");

  auto signed_key = decode_signed_key(*extension);
  if (!signed_key) return signed_key.error();
  auto host_key = PublicKey::decode(signed_key->public_key);
  if (!host_key) return host_key.error();
  if (host_key->type() != KeyType::kEd25519 && host_key->type() != KeyType::kSecp256k1) {
    return invalid_data("libp2p extension: host key type not supported");
  }
  // Ties the identity key to this certificate key. Without it, a certificate could carry any
  // node's public key and still yield that node's peer id.
  if (!host_key->verify(signed_message(parts->subject_public_key_info), signed_key->signature)) {
    return invalid_data("libp2p extension: signature does not verify");
  }
  return PeerId::from_public_key(*host_key);
}

Result<GeneratedCertificate> generate_certificate(const quorbelle::crypto::Ed25519KeyPair& identity,
                                                  const CertificateOptions& options) {
  PrivKey key;
  if (int rc = gnutls_x509_privkey_init(&key.h); rc < 0) return gnutls_error("certificate key", rc);
  // GNUTLS_CURVE_TO_BITS packs the curve into the bits argument, so the value is not a key size.
  if (int rc = gnutls_x509_privkey_generate(key.h, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return gnutls_error("certificate key", rc);
  }
  PubKey public_key;
  if (int rc = gnutls_pubkey_init(&public_key.h); rc < 0) return gnutls_error("certificate key", rc);
  {
    // GnuTLS derives the public key through its abstract key type. This handle refers to key.h
    // without owning it, so key must live longer. It is released before rc is tested, which covers
    // success and failure alike.
    gnutls_privkey_t abstract = nullptr;
    if (int rc = gnutls_privkey_init(&abstract); rc < 0) return gnutls_error("certificate key", rc);
    int rc = gnutls_privkey_import_x509(abstract, key.h, 0);
    if (rc >= 0) rc = gnutls_pubkey_import_privkey(public_key.h, abstract, 0, 0);
    gnutls_privkey_deinit(abstract);
    if (rc < 0) return gnutls_error("certificate key", rc);
  }
  Datum spki;
  if (int rc = gnutls_pubkey_export2(public_key.h, GNUTLS_X509_FMT_DER, &spki.d); rc < 0) {
    return gnutls_error("certificate key", rc);
  }

  Bytes extension;
  using Kind = CertificateOptions::Extension;
  if (options.extension == Kind::kGarbage) {
    // Stored as it stands, without encode_signed_key, so verify_certificate gets as far as
    // decode_signed_key and fails there.
    extension = {0x30, 0x03, 0x04, 0x01, 0x00};
  } else if (options.extension != Kind::kMissing) {
    // With kSignedByOtherKey a fresh key signs while the extension still names the public key of
    // identity, so it decodes properly and only the signature check fails.
    auto signer = options.extension == Kind::kSignedByOtherKey ? quorbelle::crypto::Ed25519KeyPair::generate()
                                                                : identity;
    auto signature = signer.sign(signed_message(spki.bytes()));
    extension = encode_signed_key(SignedKey{PublicKey(identity.public_key()).encode(),
                                            Bytes(signature.begin(), signature.end())});
  }

  Crt crt;
  if (int rc = gnutls_x509_crt_init(&crt.h); rc < 0) return gnutls_error("certificate", rc);
  std::uint8_t serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive INTEGER
  // Each later step runs only while rc is not negative, so the first error is kept and reported
  // once at the end.
  int rc = gnutls_x509_crt_set_version(crt.h, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.h, serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.h, static_cast<time_t>(options.not_before));
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.h, static_cast<time_t>(options.not_after));
  if (rc >= 0) rc = gnutls_x509_crt_set_dn_by_oid(crt.h, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, "libp2p", 6);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.h, key.h);
  if (rc >= 0 && options.extension != Kind::kMissing) {
    rc = gnutls_x509_crt_set_extension_by_oid(crt.h, kExtensionOid, extension.data(), extension.size(),
                                              options.extension_critical ? 1 : 0);
  }
  if (rc >= 0 && options.extra_critical_extension_oid) {
    const std::uint8_t null_value[] = {0x05, 0x00};
    rc = gnutls_x509_crt_set_extension_by_oid(crt.h, options.extra_critical_extension_oid->c_str(), null_value,
                                              sizeof null_value, 1);
  }
  // Signing comes last because it covers the fields set above. Passing crt as its own issuer makes
  // it self-signed.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.h, crt.h, key.h, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return gnutls_error("certificate", rc);

  Datum certificate;
  Datum private_key;
  if (int e = gnutls_x509_crt_export2(crt.h, GNUTLS_X509_FMT_DER, &certificate.d); e < 0) {
    return gnutls_error("certificate", e);
  }
  if (int e = gnutls_x509_privkey_export2(key.h, GNUTLS_X509_FMT_DER, &private_key.d); e < 0) {
    return gnutls_error("certificate key", e);
  }
  // Copies first, then wipes the GnuTLS buffer before Datum frees it. The copy in out is left for
  // the caller to clear, as TlsIdentity::create does.
  GeneratedCertificate out{certificate.bytes(), private_key.bytes()};
  gnutls_memset(private_key.d.data, 0, private_key.d.size);
  return out;
}

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const quorbelle::crypto::Ed25519KeyPair& identity,
                                                         const CertificateOptions& options) {
  auto generated = generate_certificate(identity, options);
  if (!generated) return generated.error();
  gnutls_certificate_credentials_t credentials = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&credentials); rc < 0) return gnutls_error("credentials", rc);
  gnutls_datum_t certificate = view_datum(generated->certificate_der);
  gnutls_datum_t key = view_datum(generated->private_key_der);
  int rc = gnutls_certificate_set_x509_key_mem2(credentials, &certificate, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
  // Done before rc is tested, so the key bytes are cleared on failure too. GnuTLS has read what it
  // needs by now.
  gnutls_memset(generated->private_key_der.data(), 0, generated->private_key_der.size());
  if (rc < 0) {
    gnutls_certificate_free_credentials(credentials);
    return gnutls_error("credentials", rc);
  }
  // From here the object owns the credentials and frees them. The constructor is private, which
  // rules out make_shared.
  return std::shared_ptr<TlsIdentity>(new TlsIdentity(credentials, std::move(generated->certificate_der),
                                                      PeerId::from_ed25519(identity.public_key())));
}

// A GnuTLS session keeps a pointer to its credentials, not a copy, so sessions using them must end
// before this runs.
TlsIdentity::~TlsIdentity() { gnutls_certificate_free_credentials(credentials_); }

}  // namespace p2p::quic
