#pragma once
// SHA-256 (OpenSSL for whole buffers, libsodium incrementally). Content ids are
// the lower-case hex of this digest.
#include <array>
#include <string>

#include <sodium/crypto_hash_sha256.h>

#include "core/base/bytes.h"

namespace quorbelle {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
// Lower-case hex of the digest: a content id.
std::string sha256_hex(ByteView data);

// Incremental form for data that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  Sha256Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace quorbelle
