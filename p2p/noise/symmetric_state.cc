#include "p2p/noise/symmetric_state.h"

#include <algorithm>
#include <limits>

#include <sodium/crypto_aead_chacha20poly1305.h>
#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/utils.h>

#include "core/crypto/sodium.h"

namespace p2p::noise {

using quorbelle::Error;
using quorbelle::ErrorCode;

static_assert(kProtocolName.size() == kHashLen, "the name is used as h without hashing");

Hash hmac_sha256(ByteView key, ByteView data) {
  quorbelle::crypto::ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Hash out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, ByteView input) {
  Hash temp = hmac_sha256(chaining_key, input);
  const std::uint8_t one = 0x01;
  Hash out1 = hmac_sha256(temp, ByteView(&one, 1));
  std::array<std::uint8_t, kHashLen + 1> second;
  std::copy(out1.begin(), out1.end(), second.begin());
  second[kHashLen] = 0x02;
  Hash out2 = hmac_sha256(temp, second);
  sodium_memzero(temp.data(), temp.size());
  sodium_memzero(second.data(), second.size());
  return {out1, out2};
}

namespace {
void make_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::fill(out, out + 4, 0);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}
// The framework reserves the last nonce value; reaching it ends the channel.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();
}  // namespace

CipherState::~CipherState() {
  if (key_) sodium_memzero(key_->data(), key_->size());
}

Status CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  if (nonce_ == kMaxNonce) return Error(ErrorCode::kResourceExhausted, "noise: nonce space exhausted");
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagLen);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &written, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce, key_->data());
  ++nonce_;
  return {};
}

Status CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (!key_) {
    std::copy(ciphertext.begin(), ciphertext.end(), out);
    return {};
  }
  if (ciphertext.size() < kTagLen) return quorbelle::invalid_data("noise: message shorter than its tag");
  if (nonce_ == kMaxNonce) return Error(ErrorCode::kResourceExhausted, "noise: nonce space exhausted");
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), nonce, key_->data()) != 0) {
    return quorbelle::invalid_data("noise: decryption failed");
  }
  ++nonce_;
  return {};
}

SymmetricState::SymmetricState() {
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  ck_ = h_;
}

SymmetricState::~SymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }

void SymmetricState::mix_key(ByteView input) {
  auto [ck, k] = hkdf2(ck_, input);
  ck_ = ck;
  cipher_ = CipherState(k);
  sodium_memzero(k.data(), k.size());
}

void SymmetricState::mix_hash(ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

Status SymmetricState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  const std::size_t at = out.size();
  if (auto st = cipher_.encrypt_with_ad(h_, plaintext, out); !st) return st;
  mix_hash(ByteView(out).subspan(at));
  return {};
}

Result<Bytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  Bytes plain(cipher_.has_key() ? (ciphertext.size() >= kTagLen ? ciphertext.size() - kTagLen : 0)
                                : ciphertext.size());
  if (auto st = cipher_.decrypt_with_ad(h_, ciphertext, plain.data()); !st) return st.error();
  mix_hash(ciphertext);
  return plain;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return out;
}

}  // namespace p2p::noise
