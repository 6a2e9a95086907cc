/*
 * Decides whether a peer's announced hex prefixes cover a CID, checks shard widths, derives a
 * key's prefix, and totals peer capacity. A width of 0 bits means no sharding, so everything
 * matches.
 */
#include "core/lethe/shard.h"

#include <fmt/format.h>

#include "core/base/sha256.h"

namespace quorbelle::lethe {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool shard_prefix_matches(std::string_view key, std::string_view prefix, std::uint8_t shard_bits) {
  if (shard_bits == 0) return true;
  // Only the first n digits count; anything after them in a longer prefix is ignored.
  const std::size_t n = prefix_digits(shard_bits);
  // Too short a text is a mismatch, which also keeps the loop within both views.
  if (key.size() < n || prefix.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (fold(key[i]) != fold(prefix[i])) return false;
  }
  return true;
}

Status validate_shard_bits(std::uint8_t shard_bits) {
  if (shard_bits % 4 != 0) {
    return invalid_argument(fmt::format("shard_bits must be a multiple of 4 (got {})", shard_bits));
  }
  if (shard_bits > kMaxShardBits) {
    return invalid_argument(fmt::format("shard_bits must be <= {} (got {})", kMaxShardBits, shard_bits));
  }
  return {};
}

std::string shard_prefix_of(std::string_view key, std::uint8_t shard_bits) {
  if (shard_bits == 0) return {};
  // Hashes the key first, unlike peer_covers_cid, which compares the CID's own digits.
  const std::string hex =
      sha256_hex(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  return hex.substr(0, prefix_digits(shard_bits));
}

bool peer_covers_cid(std::string_view cid, std::uint8_t shard_bits, std::span<const std::string> prefixes) {
  if (shard_bits == 0) return true;
  if (prefixes.empty()) return false;
  if (cid.size() < prefix_digits(shard_bits)) return false;
  for (const auto& prefix : prefixes) {
    if (shard_prefix_matches(cid, prefix, shard_bits)) return true;
  }
  return false;
}

std::uint64_t sum_peer_capacity_gb(std::span<const LethePeer> entries, const std::optional<crypto::PeerId>& own) {
  std::uint64_t sum = 0;
  for (const auto& entry : entries) {
    if (own && entry.peer_id == *own) continue;
    const std::uint64_t next = sum + entry.capacity_gb;
    // An unsigned sum that wraps is smaller than before, so it is pinned at the maximum and stays
    // there.
    sum = next < sum ? UINT64_MAX : next;
  }
  return sum;
}

std::optional<std::uint64_t> parse_prefix_hex(std::string_view text) {
  // Accepts one leading plus; a plus alone leaves nothing and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Above this, the shift would lose the top digit. Sixteen digits fit, and leading zeros don't
    // count towards that.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace quorbelle::lethe
