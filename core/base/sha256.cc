#include "core/base/sha256.h"

#include <openssl/evp.h>

#include "core/base/encoding.h"

namespace quorbelle {

Sha256Digest sha256(ByteView data) {
  // OpenSSL uses the processor's SHA instructions where it has them, several
  // times faster than libsodium's portable code on the large files content ids
  // are taken of; the incremental form below stays on libsodium.
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    crypto_hash_sha256(out.data(), data.data(), data.size());
  }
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
