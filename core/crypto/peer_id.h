#pragma once
// Peer ids: the multihash of a peer's protobuf-encoded public key. Keys of at most
// 42 encoded bytes (Ed25519: 36) are embedded with the identity multihash, so the
// id itself carries the key ("12D3KooW..."); longer keys (RSA) are hashed with
// sha2-256 ("Qm..."). The text form is base58btc of the multihash; the CIDv1 text
// form (multibase base32, libp2p-key codec) is also accepted when parsing.
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"

namespace quorbelle::crypto {

inline constexpr std::size_t kMaxInlineKeyLength = 42;

class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  static PeerId from_ed25519(const Ed25519PublicKey& key) { return from_public_key(PublicKey(key)); }
  // A fresh id for a random key: for tests and placeholders.
  static PeerId random();
  // The multihash bytes. Only identity (at most 42 bytes of digest) and sha2-256
  // multihashes are peer ids.
  static Result<PeerId> from_bytes(ByteView bytes);
  // base58btc text, or a CIDv1 in base32 with the libp2p-key codec.
  static Result<PeerId> from_text(std::string_view text);

  const Bytes& to_bytes() const { return bytes_; }
  std::string to_base58() const;
  std::string to_string() const { return to_base58(); }

  // The public key embedded in an identity-multihash id; nullopt for hashed ids or
  // an embedded key that does not parse.
  std::optional<PublicKey> public_key() const;
  std::optional<Ed25519PublicKey> ed25519_public_key() const;
  // True when `key` is the key this id was derived from.
  bool matches(const PublicKey& key) const;

  bool operator==(const PeerId&) const = default;
  std::strong_ordering operator<=>(const PeerId& other) const;

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace quorbelle::crypto

template <>
struct std::hash<quorbelle::crypto::PeerId> {
  std::size_t operator()(const quorbelle::crypto::PeerId& id) const noexcept;
};
