#pragma once
// Points of the Kademlia key space. Every key (a peer id's multihash bytes, a
// record or provider key) is placed at the SHA-256 of its bytes; two points are as
// far apart as the XOR of their digests read as a 256-bit big-endian number.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/sha256.h"
#include "p2p/multiaddr/peer_id.h"

namespace p2p::kad {

inline constexpr std::size_t kNumBuckets = 256;

struct Distance {
  std::array<std::uint8_t, 32> bytes{};

  // Leading zero bits; 256 for the distance of a point to itself.
  int leading_zeros() const;
  bool is_zero() const { return leading_zeros() == 256; }
  auto operator<=>(const Distance&) const = default;
};

class Key {
 public:
  Key() = default;
  static Key from_bytes(quorbelle::ByteView preimage) { return Key(quorbelle::sha256(preimage)); }
  static Key from_peer(const PeerId& peer) { return from_bytes(peer.to_bytes()); }
  // A point given directly (tests, random targets).
  static Key from_digest(const quorbelle::Sha256Digest& digest) { return Key(digest); }

  const quorbelle::Sha256Digest& digest() const { return digest_; }
  Distance distance(const Key& other) const;
  auto operator<=>(const Key&) const = default;

 private:
  explicit Key(const quorbelle::Sha256Digest& digest) : digest_(digest) {}
  quorbelle::Sha256Digest digest_{};
};

// The bucket a point at `distance` from the local key belongs to: 255 minus the
// leading zero bits, so bucket 255 holds the farthest half of the space. None for
// the local key itself.
std::optional<std::size_t> bucket_index(const Distance& distance);

}  // namespace p2p::kad
