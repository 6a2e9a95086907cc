#pragma once
// A node's signed statement that it stores a content id, and its wire form inside
// the Vezuz query protocol. Signing and checking belong to the storage layer; here
// the signature is opaque bytes.
#include <cstdint>

#include "core/base/bytes.h"
#include "core/wire/framing.h"

namespace quorbelle::wire {

struct Attestation {
  static constexpr std::uint32_t kMaxContentId = 128;
  static constexpr std::uint32_t kMaxAttester = 64;
  static constexpr std::uint32_t kMaxSignature = 128;

  std::uint8_t version = 1;
  Bytes content_id;  // the content id's text as bytes, not checked for UTF-8
  Bytes attester;    // the signer's public key, libp2p protobuf encoding
  std::uint64_t timestamp = 0;  // nanoseconds since the Unix epoch
  Bytes signature;

  // Reads exactly one record and nothing after it.
  static Task<Result<Attestation>> read(AsyncStream& stream);
  // Checks the bounds before writing any byte; does not close the stream.
  static Task<Status> write(AsyncStream& stream, const Attestation& attestation);

  bool operator==(const Attestation&) const = default;
};

// A u32 length refused above `max` with "byte slice too long", then the bytes.
Task<Result<Bytes>> read_bounded_bytes(AsyncStream& stream, std::uint32_t max);

}  // namespace quorbelle::wire
