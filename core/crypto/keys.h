#pragma once
// The libp2p key protobuf:
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// Encoding is deterministic (fields in order, minimal varints) because peer ids are
// derived from the encoded public key. Only Ed25519 keys are understood; the public
// keys of other types are kept as opaque bytes so that their peer ids still work.
#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/ed25519.h"

namespace quorbelle::crypto {

enum class KeyType : std::uint8_t { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

// Bound on the Data field of a key message from outside: an RSA-4096 public key in
// DER form is about 550 bytes, so 8 KiB leaves room for anything real.
inline constexpr std::size_t kMaxKeyDataSize = 8192;

class PublicKey {
 public:
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}
  explicit PublicKey(const Ed25519PublicKey& key)
      : type_(KeyType::kEd25519), data_(key.bytes().begin(), key.bytes().end()) {}

  // Parses the protobuf form. An Ed25519 key must carry exactly 32 bytes.
  static Result<PublicKey> decode(ByteView protobuf);
  Bytes encode() const;

  KeyType type() const { return type_; }
  const Bytes& data() const { return data_; }
  // The Ed25519 key, when this is one.
  std::optional<Ed25519PublicKey> as_ed25519() const;
  // Checks `signature` over `message` for Ed25519 and secp256k1 keys. RSA and
  // ECDSA keys yield false: we name such peers but cannot check what they sign.
  bool verify(ByteView message, ByteView signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  KeyType type_;
  Bytes data_;
};

// Encodes an Ed25519 key pair into the PrivateKey protobuf (Data = seed || public key).
Bytes encode_private_key(const Ed25519KeyPair& pair);
// Decodes a PrivateKey protobuf holding an Ed25519 key. Accepts the 64-byte form and
// the older 96-byte form that repeats the public key. Other key types fail.
Result<Ed25519KeyPair> decode_private_key(ByteView protobuf);

}  // namespace quorbelle::crypto
