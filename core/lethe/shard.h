#pragma once
// Shard arithmetic of the Vezuz storage layer. Content is divided among storage
// peers by the leading hex digits of each content id: a node keeps the shards named
// by its prefixes at a width of `shard_bits` (0, 4, 8 or 12; 0 covers everything).
// Prefixes we produce are lower case; every comparison folds ASCII case.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/wire/lethe_peer.h"

namespace quorbelle::lethe {

using wire::LethePeer;

inline constexpr std::uint8_t kMaxShardBits = 12;

// Number of hex digits of a prefix at `shard_bits` (the width shifted right by 2).
constexpr std::size_t prefix_digits(std::uint8_t shard_bits) { return shard_bits >> 2; }

// True when `key` lies in the shard that `prefix` names: always at width 0;
// otherwise the first prefix_digits characters of both, case folded, are equal
// (a key or prefix shorter than that never matches).
bool shard_prefix_matches(std::string_view key, std::string_view prefix, std::uint8_t shard_bits);

// Success for 0, 4, 8 and 12; "shard_bits must be a multiple of 4 (got {})" or
// "shard_bits must be <= 12 (got {})" otherwise.
Status validate_shard_bits(std::uint8_t shard_bits);

// The shard a key (in practice a peer id's base58 text) falls into: the first
// prefix_digits lower-case hex digits of the SHA-256 of its bytes; "" at width 0.
std::string shard_prefix_of(std::string_view key, std::uint8_t shard_bits);

// Whether the assignment (width, prefixes) covers the CID. Width 0 covers all;
// an empty list covers nothing.
bool peer_covers_cid(std::string_view cid, std::uint8_t shard_bits, std::span<const std::string> prefixes);

// Saturating sum of capacity_gb over the entries whose peer id is not `own` (all
// entries when none is given).
std::uint64_t sum_peer_capacity_gb(std::span<const LethePeer> entries, const std::optional<crypto::PeerId>& own);

// A prefix text read as an unsigned hex number: digits 0-9, a-f, A-F after one
// optional '+'; nothing for an empty text, a lone sign, another character or a
// value beyond 64 bits.
std::optional<std::uint64_t> parse_prefix_hex(std::string_view text);

}  // namespace quorbelle::lethe
