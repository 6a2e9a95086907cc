#pragma once
// The Noise framework's CipherState and SymmetricState for the one suite libp2p
// uses: 25519, ChaChaPoly (IETF, 96-bit nonce = 32 zero bits + 64-bit little-endian
// counter), SHA-256 with HMAC-based HKDF.
//
// ChaChaPoly runs on OpenSSL 3, whose vectorised ChaCha20 and Poly1305 seal about
// twice as fast as libsodium's here; the transport is bound by it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

struct evp_cipher_ctx_st;

namespace p2p::noise {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Result;
using quorbelle::Status;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

using Key = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;

Hash hmac_sha256(ByteView key, ByteView data);
// HKDF(chaining_key, input_key_material) with two outputs, as the framework defines
// it (HMAC-SHA256 of temp_key with 0x01, then output1 || 0x02).
std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, ByteView input);

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& key) : key_(key) {}
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return nonce_; }
  // Appends the ciphertext and tag of `plaintext` to `out`. Fails once the nonce
  // space is exhausted (the counter must never wrap).
  Status encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out);
  // Seals the concatenation of `pieces` as one message into `out`, which must have
  // room for their total size + 16 (ciphertext, then tag); nothing is joined or
  // copied first. Needs a key.
  Status seal(ByteView ad, std::span<const ByteView> pieces, std::uint8_t* out);
  // Decrypts `ciphertext` (with its tag) into `out`, which must have room for
  // ciphertext.size() - 16 bytes; `out` may alias `ciphertext`. Fails with
  // kInvalidData on a bad tag; the nonce then does not advance.
  Status decrypt_with_ad(ByteView ad, ByteView ciphertext, std::uint8_t* out);

 private:
  // Sets up this thread's cipher context for the next message; null on failure.
  evp_cipher_ctx_st* begin(ByteView ad, int encrypt, Status& status);

  std::optional<Key> key_;
  std::uint64_t nonce_ = 0;
};

class SymmetricState {
 public:
  // InitializeSymmetric with kProtocolName (exactly 32 bytes, so h is the name).
  SymmetricState();
  ~SymmetricState();

  void mix_key(ByteView input);
  void mix_hash(ByteView data);
  // Encrypts with h as associated data once a key is set (plaintext before), then
  // mixes the ciphertext into h.
  Status encrypt_and_hash(ByteView plaintext, Bytes& out);
  Result<Bytes> decrypt_and_hash(ByteView ciphertext);
  // (initiator-to-responder, responder-to-initiator)
  std::pair<CipherState, CipherState> split() const;

  const Hash& handshake_hash() const { return h_; }
  const Hash& chaining_key() const { return ck_; }
  bool has_key() const { return cipher_.has_key(); }

 private:
  Hash ck_;
  Hash h_;
  CipherState cipher_;
};

}  // namespace p2p::noise
