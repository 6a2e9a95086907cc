#include "core/base/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <utility>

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

Sha256::Sha256() {
  crypto_hash_sha256_init(&state_);
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(const Sha256& other) : state_(other.state_) {
  if (!other.ctx_) return;
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    // A copy that cannot be made would lose the digest: fail loudly instead.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    Sha256 copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)), state_(other.state_) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    state_ = other.state_;
  }
  return *this;
}

void Sha256::update(ByteView data) {
  if (ctx_) {
    // OpenSSL's update cannot fail for SHA-256 on a context it initialised.
    (void)EVP_DigestUpdate(ctx_, data.data(), data.size());
    return;
  }
  crypto_hash_sha256_update(&state_, data.data(), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  if (ctx_) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
      // The bytes went to OpenSSL only; a digest of nothing would be a wrong id.
      throw std::runtime_error("SHA-256 digest failed");
    }
    return out;
  }
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

}  // namespace quorbelle
