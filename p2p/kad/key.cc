/*
 * Implements the XOR metric of the key space: distance() yields a Distance, and bucket_index()
 * turns its leading zero bits into a bucket.
 */
#include "p2p/kad/key.h"

#include <bit>

namespace p2p::kad {

int Distance::leading_zeros() const {
  int zeros = 0;
  for (auto b : bytes) {
    // Bytes 00 10 give 8 + 3 = 11, hence bucket 244.
    if (b != 0) return zeros + std::countl_zero(b);
    zeros += 8;
  }
  return zeros;
}

Distance Key::distance(const Key& other) const {
  Distance d;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = digest_[i] ^ other.digest_[i];
  return d;
}

std::optional<std::size_t> bucket_index(const Distance& distance) {
  int zeros = distance.leading_zeros();
  if (zeros == 256) return std::nullopt;
  return static_cast<std::size_t>(255 - zeros);
}

}  // namespace p2p::kad
