#pragma once
// The libp2p TLS handshake's certificates. Each side presents a self-signed X.509
// certificate for a throw-away ECDSA P-256 key; the certificate carries, in the
// libp2p public key extension (OID 1.3.6.1.4.1.53594.1.1), the node's identity
// key and its signature over "libp2p-tls-handshake:" followed by the certificate
// key's SubjectPublicKeyInfo. The peer id is derived from that identity key, so
// checking the certificate names the peer; TLS itself proves that the sender holds
// the certificate key.
//
// Internal to the QUIC transport: this header pulls in GnuTLS.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/ed25519.h"
#include "p2p/multiaddr/peer_id.h"

namespace p2p::quic {

using quorbelle::ByteView;
using quorbelle::Bytes;
using quorbelle::Result;
using quorbelle::Status;

inline constexpr std::string_view kAlpn = "libp2p";
inline constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// Bound on a certificate from a peer: ours is about 450 bytes, an RSA-4096 host key
// with its signature stays far below this.
inline constexpr std::size_t kMaxCertificateSize = 16 * 1024;

// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
struct SignedKey {
  Bytes public_key;  // the libp2p PublicKey protobuf
  Bytes signature;
  bool operator==(const SignedKey&) const = default;
};

Bytes encode_signed_key(const SignedKey& key);
// Strict: exactly two octet strings in one sequence, nothing after it.
Result<SignedKey> decode_signed_key(ByteView der);

// Checks a certificate received in the handshake at `unix_now` (seconds) and
// returns the peer it authenticates: well-formed, currently valid, self-signed
// correctly, no unique ids, no critical extension we do not understand, exactly
// one libp2p extension whose signature the identity key verifies. Ed25519 and
// secp256k1 identity keys can be checked; others are refused.
Result<PeerId> verify_certificate(ByteView der, std::int64_t unix_now);

// How to build a certificate; everything but the defaults exists to let tests
// present certificates a peer must refuse.
struct CertificateOptions {
  enum class Extension { kValid, kMissing, kSignedByOtherKey, kGarbage };
  Extension extension = Extension::kValid;
  bool extension_critical = true;
  std::optional<std::string> extra_critical_extension_oid;
  // Validity (Unix seconds); by default from 1975 to 4096, so clocks that are off
  // by any amount still accept it.
  std::int64_t not_before = 157766400;
  std::int64_t not_after = 65891145600;
};

struct GeneratedCertificate {
  Bytes certificate_der;
  Bytes private_key_der;  // the throw-away certificate key
};

Result<GeneratedCertificate> generate_certificate(const quorbelle::crypto::Ed25519KeyPair& identity,
                                                  const CertificateOptions& options = {});

// The node's TLS credentials: one certificate for all its connections.
class TlsIdentity {
 public:
  static Result<std::shared_ptr<TlsIdentity>> create(const quorbelle::crypto::Ed25519KeyPair& identity,
                                                     const CertificateOptions& options = {});
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  const Bytes& certificate_der() const { return certificate_der_; }
  const PeerId& peer_id() const { return peer_id_; }

 private:
  TlsIdentity(gnutls_certificate_credentials_t credentials, Bytes certificate, PeerId peer)
      : credentials_(credentials), certificate_der_(std::move(certificate)), peer_id_(std::move(peer)) {}
  gnutls_certificate_credentials_t credentials_;
  Bytes certificate_der_;
  PeerId peer_id_;
};

// A GnuTLS result code as text ("<what>: <gnutls message>").
quorbelle::Error gnutls_error(const char* what, int code);

}  // namespace p2p::quic
