#pragma once
// Ed25519 identity keys (libsodium). The secret half never leaves the key pair
// except through `secret_bytes()`, for the one caller that stores it encrypted or
// encodes it into the private-key protobuf; it is wiped when the pair is destroyed.
#include <array>
#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SecretKeySize = 64;  // seed || public key
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

class Ed25519PublicKey {
 public:
  // Fails when `bytes` is not 32 bytes long. Whether the point is valid is only
  // learnt by verify(), which rejects small-order and malformed keys.
  static Result<Ed25519PublicKey> from_bytes(ByteView bytes);
  explicit Ed25519PublicKey(const std::array<std::uint8_t, kEd25519PublicKeySize>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, kEd25519PublicKeySize>& bytes() const { return bytes_; }
  ByteView view() const { return bytes_; }
  // False for a bad signature, a signature of the wrong length or an unusable key.
  bool verify(ByteView message, ByteView signature) const;

  bool operator==(const Ed25519PublicKey&) const = default;
  auto operator<=>(const Ed25519PublicKey&) const = default;

 private:
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes_;
};

class Ed25519KeyPair {
 public:
  static Ed25519KeyPair generate();
  // Fails when `seed` is not 32 bytes.
  static Result<Ed25519KeyPair> from_seed(ByteView seed);
  // The 64-byte libsodium/libp2p form (seed || public key). Fails on another length
  // or when the public half does not belong to the seed.
  static Result<Ed25519KeyPair> from_secret_bytes(ByteView secret);

  Ed25519KeyPair(const Ed25519KeyPair& other);
  Ed25519KeyPair& operator=(const Ed25519KeyPair& other);
  ~Ed25519KeyPair();

  const Ed25519PublicKey& public_key() const { return public_; }
  Ed25519Signature sign(ByteView message) const;
  // Seed || public key. Handle with care: it is the identity.
  ByteView secret_bytes() const { return secret_; }
  ByteView seed() const { return ByteView(secret_).first(kEd25519SeedSize); }

 private:
  Ed25519KeyPair() : public_(std::array<std::uint8_t, kEd25519PublicKeySize>{}) {}
  std::array<std::uint8_t, kEd25519SecretKeySize> secret_{};
  Ed25519PublicKey public_;
};

}  // namespace quorbelle::crypto
