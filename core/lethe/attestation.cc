/*
 * Builds, signs and checks attestations. Signing and verification both go through
 * attestation_signing_bytes, so the two sides agree on the signed string only while that one
 * layout stays unchanged. The signature covers the content id, the attester key and the timestamp,
 * and the verifier takes the key from the attestation itself.
 */
#include "core/lethe/attestation.h"

#include <stdexcept>

#include <fmt/format.h>

#include "core/crypto/keys.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::lethe {
namespace {

// Most significant byte first: 64 in 4 bytes gives 00 00 00 40.
void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::uint64_t unix_time_nanos() { return static_cast<std::uint64_t>(runtime::unix_nanos()); }

Bytes attestation_signing_bytes(ByteView content_id, ByteView attester, std::uint64_t timestamp) {
  Bytes out;
  // 17 is the fixed part: 1 version byte, two 4-byte lengths and an 8-byte timestamp.
  out.reserve(content_id.size() + attester.size() + 17);
  out.push_back(0x01);
  // The length marks where the id ends; without it, bytes could move between id and attester and
  // leave the signed string the same.
  put_be(out, static_cast<std::uint32_t>(content_id.size()), 4);
  out.insert(out.end(), content_id.begin(), content_id.end());
  put_be(out, static_cast<std::uint32_t>(attester.size()), 4);
  out.insert(out.end(), attester.begin(), attester.end());
  put_be(out, timestamp, 8);
  return out;
}

Attestation sign_attestation_at(const crypto::Ed25519KeyPair& keypair, std::string_view content_id,
                                std::uint64_t timestamp_ns) {
  Attestation out;
  out.version = 1;
  out.content_id.assign(content_id.begin(), content_id.end());
  out.attester = crypto::PublicKey(keypair.public_key()).encode();
  out.timestamp = timestamp_ns;
  // Signs the fields as stored in `out`, so they must all be set before this line.
  const auto signature = keypair.sign(attestation_signing_bytes(out.content_id, out.attester, out.timestamp));
  out.signature.assign(signature.begin(), signature.end());
  return out;
}

Attestation sign_attestation(const crypto::Ed25519KeyPair& keypair, std::string_view content_id) {
  return sign_attestation_at(keypair, content_id, unix_time_nanos());
}

std::string to_string(const AttestationError& error) {
  switch (error.kind) {
    case AttestationErrorKind::kUnsupportedVersion: return fmt::format("unsupported version {}", error.version);
    case AttestationErrorKind::kAttesterTooLong: return "attester too long";
    case AttestationErrorKind::kSignatureTooLong: return "signature too long";
    case AttestationErrorKind::kTimestampInFuture: return "timestamp in the future";
    case AttestationErrorKind::kExpired: return "expired";
    case AttestationErrorKind::kInvalidAttesterKey: return "invalid attester key";
    case AttestationErrorKind::kInvalidSignature: return "invalid signature";
  }
  // Reached only by a kind outside the enumeration.
  return "invalid attestation";
}

void throw_exception_from_error(const AttestationError& error, const boost::source_location& /*loc*/) {
  throw std::runtime_error(to_string(error));
}

Result<crypto::PeerId, AttestationError> verify_attestation(const Attestation& a, std::uint64_t now_ns,
                                                            std::uint64_t max_age_ns) {
  using Kind = AttestationErrorKind;
  // The version and size tests come before any key decoding or signature check, so oversized
  // fields cost little work.
  if (a.version != 1) return AttestationError{Kind::kUnsupportedVersion, a.version};
  if (a.attester.size() > Attestation::kMaxAttester) return AttestationError{Kind::kAttesterTooLong};
  if (a.signature.size() > Attestation::kMaxSignature) return AttestationError{Kind::kSignatureTooLong};
  // Stops at UINT64_MAX; a wrapped sum would be tiny and turn valid timestamps into future ones.
  const std::uint64_t horizon =
      now_ns > UINT64_MAX - kAttestationFutureSlackNs ? UINT64_MAX : now_ns + kAttestationFutureSlackNs;
  if (a.timestamp > horizon) return AttestationError{Kind::kTimestampInFuture};
  // A timestamp ahead of now but within the slack counts as age 0; a plain subtraction would wrap
  // to a huge age.
  const std::uint64_t age = now_ns > a.timestamp ? now_ns - a.timestamp : 0;
  if (age > max_age_ns) return AttestationError{Kind::kExpired};
  auto key = crypto::PublicKey::decode(a.attester);
  if (!key) return AttestationError{Kind::kInvalidAttesterKey};
  auto ed = key->as_ed25519();
  // A key that decodes but is of another type gets the same error as one that does not decode.
  if (!ed) return AttestationError{Kind::kInvalidAttesterKey};
  if (!ed->verify(attestation_signing_bytes(a.content_id, a.attester, a.timestamp), a.signature)) {
    return AttestationError{Kind::kInvalidSignature};
  }
  // Derived from the key that just verified the signature, so the id belongs to the signer.
  return crypto::PeerId::from_ed25519(*ed);
}

}  // namespace quorbelle::lethe
