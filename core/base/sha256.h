#pragma once
// SHA-256 through OpenSSL (the processor's SHA instructions where it has them),
// with libsodium's portable code when OpenSSL cannot set up a digest. Content
// ids are the lower-case hex of this digest.
#include <array>
#include <string>

#include <sodium/crypto_hash_sha256.h>

#include "core/base/bytes.h"

struct evp_md_ctx_st;

namespace quorbelle {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
// Lower-case hex of the digest: a content id.
std::string sha256_hex(ByteView data);

// Incremental form for data that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(ByteView data);
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_ = nullptr;  // none: state_ carries the digest
  crypto_hash_sha256_state state_;
};

}  // namespace quorbelle
