/*
 * Derives keys, keeps the running transcript hash and encrypts messages for the handshake and the
 * transport that follows. SymmetricState feeds key material into a chaining key and each handshake
 * message into a hash, which serves as associated data for the next encryption. Both peers must
 * therefore make matching calls in the same order, or decryption fails. Splitting turns the final
 * chaining key into two independent CipherState objects. They borrow one OpenSSL context per
 * thread, so a message must be finished before another begins on that thread.
 */
#include "p2p/noise/symmetric_state.h"

#include <algorithm>
#include <limits>

#include <openssl/evp.h>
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
  // The state was derived from the key, so it is wiped like the key itself.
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
  // Both outputs can be recomputed from temp, and second holds a copy of the first output. The
  // returned pair is left for the caller to wipe.
  sodium_memzero(temp.data(), temp.size());
  sodium_memzero(second.data(), second.size());
  return {out1, out2};
}

namespace {
// Writes four zero bytes, then the counter with its low byte first: n = 0x0102 gives 00 00 00 00
// 02 01 followed by six zeros.
void make_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::fill(out, out + 4, 0);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}
// The framework reserves the last nonce value; reaching it ends the channel.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

Error cipher_failure() { return Error(ErrorCode::kInternal, "noise: cipher failure"); }

// OpenSSL takes int lengths; Noise messages are at most 65535 bytes, and the
// handshake's associated data is a 32-byte hash.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }
}  // namespace

namespace {
// One OpenSSL context per thread, keyed afresh for every message: keying
// ChaCha20-Poly1305 is a copy of the key, while a context of its own would cost
// every connection about a kilobyte for each direction.
struct ContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The cipher is selected once here, so later calls pass a null cipher and set only key, nonce and
// direction. The initializer runs once per thread: if it fails, null is returned for the rest of
// that thread's life. The thread keeps ownership of the context.
EVP_CIPHER_CTX* thread_context() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx = [] {
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> made(EVP_CIPHER_CTX_new());
    if (made && EVP_CipherInit_ex(made.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1) != 1) {
      made.reset();
    }
    return made;
  }();
  return ctx.get();
}
}  // namespace

CipherState::~CipherState() {
  if (key_) sodium_memzero(key_->data(), key_->size());
}

// The caller must have checked that a key is set, since key_ is dereferenced here. The nonce is
// used but not advanced; that is left to the caller once the message succeeds.
EVP_CIPHER_CTX* CipherState::begin(ByteView ad, int encrypt, Status& status) {
  if (nonce_ == kMaxNonce) {
    status = Error(ErrorCode::kResourceExhausted, "noise: nonce space exhausted");
    return nullptr;
  }
  // Failure is set in advance so that each early return below reports it; only the end of the
  // function clears it.
  status = cipher_failure();
  auto* ctx = thread_context();
  if (!ctx || !fits_int(ad.size())) return nullptr;
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key_->data(), nonce, encrypt) != 1) return nullptr;
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data, to be authenticated
  // but not encrypted.
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return nullptr;
  }
  status = Status{};
  return ctx;
}

Status CipherState::seal(ByteView ad, std::span<const ByteView> pieces, std::uint8_t* out) {
  if (!key_) return Error(ErrorCode::kInternal, "noise: sealing without a key");
  Status ready;
  auto* ctx = begin(ad, 1, ready);
  if (!ctx) return ready;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!fits_int(piece.size())) return cipher_failure();
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, piece.data(), static_cast<int>(piece.size())) != 1) return cipher_failure();
    out += len;
  }
  int len = 0;
  if (EVP_CipherFinal_ex(ctx, out, &len) != 1) return cipher_failure();
  out += len;
  // By now out has moved past the ciphertext, so the tag lands right behind it: pieces of 2 and 1
  // bytes put it at offsets 3 to 18.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), out) != 1) return cipher_failure();
  // Advancing comes last, so a failed call leaves the counter where it was.
  ++nonce_;
  return {};
}

// Without a key the plaintext is appended as it is, with no tag and no nonce used. The plaintext
// must not point into out, whose storage may move as it grows.
Status CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagLen);
  const ByteView pieces[] = {plaintext};
  auto st = seal(ad, pieces, out.data() + at);
  // Drops the partly written message, leaving out with its earlier contents.
  if (!st) out.resize(at);
  return st;
}

Status CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (!key_) {
    std::copy(ciphertext.begin(), ciphertext.end(), out);
    return {};
  }
  // Exactly 16 bytes is a valid message with an empty body; only its tag and associated data are
  // then checked.
  if (ciphertext.size() < kTagLen) return quorbelle::invalid_data("noise: message shorter than its tag");
  Status ready;
  auto* ctx = begin(ad, 0, ready);
  if (!ctx) return ready;
  const std::size_t body = ciphertext.size() - kTagLen;
  if (!fits_int(body)) return cipher_failure();
  // The tag is set before the body is decrypted: `out` may overwrite `ciphertext`.
  std::uint8_t tag[kTagLen];
  std::copy_n(ciphertext.data() + body, kTagLen, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) != 1) return cipher_failure();
  int len = 0;
  if (body > 0 && EVP_CipherUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(body)) != 1) {
    return cipher_failure();
  }
  int tail = 0;
  // This call performs the tag comparison; until it succeeds, the bytes in out are
  // unauthenticated.
  if (EVP_CipherFinal_ex(ctx, out + len, &tail) != 1) {
    // The plaintext of a forged message must not be used; wipe what was written.
    sodium_memzero(out, body);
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

// The replacement cipher starts again at nonce 0, which is sound because its key is new.
void SymmetricState::mix_key(ByteView input) {
  auto [ck, k] = hkdf2(ck_, input);
  ck_ = ck;
  cipher_ = CipherState(k);
  sodium_memzero(k.data(), k.size());
}

// Replaces h with SHA-256(h || data), so the result depends on everything mixed before and on its
// order.
void SymmetricState::mix_hash(ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

Status SymmetricState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  // Remembers where the new bytes start, because out may already hold earlier parts of the message
  // that must not be hashed again here.
  const std::size_t at = out.size();
  if (auto st = cipher_.encrypt_with_ad(h_, plaintext, out); !st) return st;
  mix_hash(ByteView(out).subspan(at));
  return {};
}

Result<Bytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  // With a key, 48 bytes of input leave room for 32. Input shorter than a tag gets an empty
  // buffer, and decrypt_with_ad then refuses it before writing.
  Bytes plain(cipher_.has_key() ? (ciphertext.size() >= kTagLen ? ciphertext.size() - kTagLen : 0)
                                : ciphertext.size());
  if (auto st = cipher_.decrypt_with_ad(h_, ciphertext, plain.data()); !st) return st.error();
  // The ciphertext is mixed in, not the plaintext, to match what the sender hashed. A failed
  // decryption returns earlier and leaves h unchanged.
  mix_hash(ciphertext);
  return plain;
}

// Expands the chaining key with empty input and leaves this state as it was. Both ciphers start at
// nonce 0, and the two peers must use them in opposite roles for sending and receiving.
std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return out;
}

}  // namespace p2p::noise
