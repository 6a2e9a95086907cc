#include "core/base/sha256.h"

#include "core/base/encoding.h"

namespace quorbelle {

Sha256Digest sha256(ByteView data) {
  Sha256Digest out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::string sha256_hex(ByteView data) { return to_hex(sha256(data)); }

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(ByteView data) { crypto_hash_sha256_update(&state_, data.data(), data.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

}  // namespace quorbelle
