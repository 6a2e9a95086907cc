/*
 * Wraps libsodium's Ed25519 calls behind a public key value and a key pair that owns the 64-byte
 * secret. Key pairs come from random generation or from a seed, and stored secret bytes take the
 * seed path too, so the public half is derived again and compared with the stored one. The
 * libsodium calls take raw pointers to fixed-size keys and signatures, so lengths are checked
 * before a view is handed over, and ensure_sodium() runs ahead of signing, verifying and key
 * creation.
 */
#include "core/crypto/ed25519.h"

#include <algorithm>

#include <sodium/crypto_sign_ed25519.h>
#include <sodium/utils.h>

#include "core/crypto/sodium.h"

namespace quorbelle::crypto {

// A size that differed from libsodium's would make the C calls below read or write past these
// arrays, so it stops the build.
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_ed25519_SECRETKEYBYTES == kEd25519SecretKeySize);
static_assert(crypto_sign_ed25519_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_ed25519_BYTES == kEd25519SignatureSize);

Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(ByteView bytes) {
  if (bytes.size() != kEd25519PublicKeySize) return invalid_data("ed25519 public key must be 32 bytes");
  std::array<std::uint8_t, kEd25519PublicKeySize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return Ed25519PublicKey(a);
}

bool Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  ensure_sodium();
  // The C call gets no signature length and would read 64 bytes from a shorter view.
  if (signature.size() != kEd25519SignatureSize) return false;
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0;
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  ensure_sodium();
  Ed25519KeyPair pair;
  std::array<std::uint8_t, kEd25519PublicKeySize> pk;
  // The secret is written straight into the member that the destructor wipes, so no second local
  // copy is left behind.
  crypto_sign_ed25519_keypair(pk.data(), pair.secret_.data());
  pair.public_ = Ed25519PublicKey(pk);
  return pair;
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(ByteView seed) {
  ensure_sodium();
  if (seed.size() != kEd25519SeedSize) return invalid_argument("ed25519 seed must be 32 bytes");
  Ed25519KeyPair pair;
  std::array<std::uint8_t, kEd25519PublicKeySize> pk;
  crypto_sign_ed25519_seed_keypair(pk.data(), pair.secret_.data(), seed.data());
  pair.public_ = Ed25519PublicKey(pk);
  return pair;
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_secret_bytes(ByteView secret) {
  if (secret.size() != kEd25519SecretKeySize) return invalid_data("ed25519 secret key must be 64 bytes");
  // Only bytes 0 to 31 feed the derivation; bytes 32 to 63 are then compared with the result.
  // Signing hashes the stored public half, so a mismatched one would give signatures that do not
  // verify.
  auto pair = from_seed(secret.first(kEd25519SeedSize));
  if (!pair) return pair.error();
  if (!std::equal(pair->public_.bytes().begin(), pair->public_.bytes().end(), secret.begin() + kEd25519SeedSize)) {
    return invalid_data("ed25519 secret key does not match its public key");
  }
  return pair;
}

// Declaring the copy operations suppresses the implicit moves, so even std::move copies the secret
// and each object wipes its own array.
Ed25519KeyPair::Ed25519KeyPair(const Ed25519KeyPair& other) : secret_(other.secret_), public_(other.public_) {}

Ed25519KeyPair& Ed25519KeyPair::operator=(const Ed25519KeyPair& other) {
  secret_ = other.secret_;
  public_ = other.public_;
  return *this;
}

// A plain memset just before the object dies could be optimised away; sodium_memzero is not.
Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

Ed25519Signature Ed25519KeyPair::sign(ByteView message) const {
  ensure_sodium();
  Ed25519Signature sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace quorbelle::crypto
