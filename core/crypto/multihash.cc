/*
 * Builds and parses the code, length, digest framing used for peer ids. Parsing peels off the two
 * varints in turn and then requires the rest to be exactly the digest. The result borrows from the
 * input, so the caller's buffer must outlive it.
 */
#include "core/crypto/multihash.h"

#include "core/base/sha256.h"
#include "core/base/varint.h"

namespace quorbelle::crypto {

namespace {
// For the two bytes "ab" under the identity code this gives 00 02 61 62.
Bytes wrap(std::uint64_t code, ByteView digest) {
  Bytes out;
  append_varint(out, code);
  append_varint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}
}  // namespace

Bytes multihash_identity(ByteView data) { return wrap(kMultihashIdentity, data); }

Bytes multihash_sha256(ByteView data) {
  auto d = sha256(data);
  return wrap(kMultihashSha256, d);
}

Result<MultihashView> parse_multihash(ByteView in) {
  auto code = read_varint(in, VarintStyle::kMultiformat);
  if (!code) return code.error().with_context("multihash code");
  auto rest = in.subspan(code->length);
  auto len = read_varint(rest, VarintStyle::kMultiformat);
  if (!len) return len.error().with_context("multihash length");
  rest = rest.subspan(len->length);
  // Tested before the comparison with what is left, so a claim of 255 is invalid data, not a
  // truncated digest.
  if (len->value > kMaxMultihashDigest) return invalid_data("multihash digest too long");
  if (len->value != rest.size()) {
    if (len->value > rest.size()) return Error(ErrorCode::kUnexpectedEof, "multihash digest truncated");
    return invalid_data("trailing bytes after multihash");
  }
  if (code->value == kMultihashSha256 && rest.size() != 32) return invalid_data("sha2-256 digest must be 32 bytes");
  return MultihashView{code->value, rest};
}

}  // namespace quorbelle::crypto
