/*
 * Moves one attestation between a stream and memory in a fixed field order, stopping at the first
 * failed step and passing its error on.
 */
#include "core/wire/attestation.h"

namespace quorbelle::wire {

Task<Result<Bytes>> read_bounded_bytes(AsyncStream& stream, std::uint32_t max) {
  co_return co_await read_blob(stream, max, "byte slice too long");
}

// Must take the fields in the order write sends them, since nothing in the bytes names a field. A
// length above its bound ends the read before a buffer for that field is filled.
Task<Result<Attestation>> Attestation::read(AsyncStream& stream) {
  Attestation a;
  auto version = co_await read_u8(stream);
  if (!version) co_return version.error();
  a.version = *version;
  auto content_id = co_await read_bounded_bytes(stream, kMaxContentId);
  if (!content_id) co_return content_id.error();
  a.content_id = std::move(*content_id);
  auto attester = co_await read_bounded_bytes(stream, kMaxAttester);
  if (!attester) co_return attester.error();
  a.attester = std::move(*attester);
  auto timestamp = co_await read_u64(stream);
  if (!timestamp) co_return timestamp.error();
  a.timestamp = *timestamp;
  auto signature = co_await read_bounded_bytes(stream, kMaxSignature);
  if (!signature) co_return signature.error();
  a.signature = std::move(*signature);
  co_return a;
}

Task<Status> Attestation::write(AsyncStream& stream, const Attestation& a) {
  // All three sizes are checked before the version byte goes out, so an oversized field leaves the
  // stream untouched instead of holding half a record.
  if (a.content_id.size() > kMaxContentId) co_return invalid_data("attestation content_id too long");
  if (a.attester.size() > kMaxAttester) co_return invalid_data("attestation attester too long");
  if (a.signature.size() > kMaxSignature) co_return invalid_data("attestation signature too long");
  if (auto st = co_await write_u8(stream, a.version); !st) co_return st;
  if (auto st = co_await write_blob(stream, a.content_id); !st) co_return st;
  if (auto st = co_await write_blob(stream, a.attester); !st) co_return st;
  if (auto st = co_await write_u64(stream, a.timestamp); !st) co_return st;
  co_return co_await write_blob(stream, a.signature);
}

}  // namespace quorbelle::wire
