#pragma once
// Multihash: <varint code><varint digest length><digest>. Only the two codes peer
// ids use are produced; parsing accepts any code with a consistent length so that
// callers can say what they do not support.
#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::crypto {

inline constexpr std::uint64_t kMultihashIdentity = 0x00;
inline constexpr std::uint64_t kMultihashSha256 = 0x12;
// No digest we handle is longer; longer claims are refused before allocation.
inline constexpr std::size_t kMaxMultihashDigest = 128;

struct MultihashView {
  std::uint64_t code;
  ByteView digest;
};

Bytes multihash_identity(ByteView data);
Bytes multihash_sha256(ByteView data);
// `in` must be exactly one multihash: nothing left over. sha2-256 digests must be
// 32 bytes.
Result<MultihashView> parse_multihash(ByteView in);

}  // namespace quorbelle::crypto
