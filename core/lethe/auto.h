#pragma once
// The automatic choice of a node's own shard assignment from what the registry
// reports of the other storage peers. Pure: callers pass snapshots.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/lethe/shard.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::lethe {

struct ShardAssignment {
  std::vector<std::string> prefixes;  // empty with width 0: no sharding
  std::uint8_t shard_bits = 0;

  bool operator==(const ShardAssignment&) const = default;
};

// At most this many prefixes beside the primary one.
inline constexpr std::size_t kMaxExtraPrefixes = 32;

// The node always keeps the shard its own peer id hashes into and adds shards in
// proportion to its share of the total capacity: it keeps current shards that at
// most 3 other peers cover and takes new ones only where fewer than 3 do, nearest
// to its primary shard in XOR distance first. No sharding (width 0) for an
// unlimited capacity, fewer than 3 nodes, or a network too small for any width.
ShardAssignment choose_auto_shard(const crypto::PeerId& own, std::uint32_t own_capacity_gb,
                                  std::span<const std::string> current_prefixes,
                                  std::span<const LethePeer> registry);

// The settings texts of an assignment, as every writer of "lethe:shard_bits" and
// "lethe:shard_prefixes" stores them and start-up reads them back: the width in
// decimal, the prefixes as a compact JSON array of strings ("[]" when none).
std::string shard_bits_setting(std::uint8_t shard_bits);
std::string shard_prefixes_setting(std::span<const std::string> prefixes);

// Chooses the assignment and persists it: "lethe:shard_bits" first, then
// "lethe:shard_prefixes". A failed write answers the store's error (the width
// may then be written without its prefixes); nothing in memory changes here.
Result<ShardAssignment> recompute_shard_assignment(store::Store& store, const crypto::PeerId& own,
                                                   std::uint32_t own_capacity_gb,
                                                   std::span<const std::string> current_prefixes,
                                                   std::span<const LethePeer> registry);

}  // namespace quorbelle::lethe
