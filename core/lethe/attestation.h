#pragma once
// Attestations: a node's signed statement that it stores a content id at a given
// moment. The signer is named by its public key (libp2p protobuf encoding, 36 bytes
// for an Ed25519 key); a verifier derives the signer's peer id from that key.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"
#include "core/wire/attestation.h"

namespace quorbelle::lethe {

using wire::Attestation;

inline constexpr std::uint64_t kAttestationFutureSlackNs = 60'000'000'000;
// The age a receiver accepts.
inline constexpr std::uint64_t kAttestationMaxAgeNs = 300'000'000'000;

// Wall-clock nanoseconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_nanos();

// 0x01, u32 BE length and the content id, u32 BE length and the attester, u64 BE
// timestamp: the byte string that is signed.
Bytes attestation_signing_bytes(ByteView content_id, ByteView attester, std::uint64_t timestamp);

// A version-1 attestation of `content_id` by `keypair`, stamped now.
Attestation sign_attestation(const crypto::Ed25519KeyPair& keypair, std::string_view content_id);
// The same at a given time.
Attestation sign_attestation_at(const crypto::Ed25519KeyPair& keypair, std::string_view content_id,
                                std::uint64_t timestamp_ns);

// In the order verification tests them.
enum class AttestationErrorKind : std::uint8_t {
  kUnsupportedVersion,
  kAttesterTooLong,
  kSignatureTooLong,
  kTimestampInFuture,
  kExpired,
  kInvalidAttesterKey,
  kInvalidSignature,
};

struct AttestationError {
  AttestationErrorKind kind;
  std::uint8_t version = 0;  // the version found, for kUnsupportedVersion

  bool operator==(const AttestationError&) const = default;
};

std::string to_string(const AttestationError& error);
[[noreturn]] void throw_exception_from_error(const AttestationError& error, const boost::source_location& loc);

// The attester's peer id, or the first failing test. now_ns + 60 s saturates.
Result<crypto::PeerId, AttestationError> verify_attestation(const Attestation& attestation, std::uint64_t now_ns,
                                                            std::uint64_t max_age_ns);

}  // namespace quorbelle::lethe
