/*
 * Chooses which shards of the content space this node stores and saves the choice as settings.
 * Node count and total capacity fix a prefix width, and our share of the capacity fixes how many
 * prefixes to hold. The first prefix comes from our own peer id; the rest are current ones worth
 * keeping, then thinly covered shards near the first. An empty assignment comes back when the
 * network is too small or our capacity does not reach a width.
 */
#include "core/lethe/auto.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/store/config_keys.h"
#include "core/store/store.h"

namespace quorbelle::lethe {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Unsigned addition wraps, so a sum below an operand means overflow.
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

std::string format_prefix(std::uint64_t value, std::uint8_t width) {
  return fmt::format("{:0{}x}", value, prefix_digits(width));
}

// The width the network size and our share of the capacity call for, or 0.
std::uint8_t pick_width(std::uint64_t n, std::uint64_t t, std::uint64_t u) {
  // Tried from narrow to wide, so the coarsest width whose single shard fits our capacity wins.
  // With n = 1000, u = 10000 and t = 100, width 4 needs 625 and fails; width 8 needs 39 and is
  // taken.
  if (n >= 48 && t >= (u >> 4)) return 4;
  if (n >= 768 && t >= (u >> 8)) return 8;
  if (n >= 12288 && t >= (u >> 12)) return 12;
  return 0;
}

}  // namespace

ShardAssignment choose_auto_shard(const crypto::PeerId& own, std::uint32_t own_capacity_gb,
                                  std::span<const std::string> current_prefixes,
                                  std::span<const LethePeer> registry) {
  const std::uint64_t t = own_capacity_gb;
  if (t == 0 || registry.empty()) return {};
  std::vector<const LethePeer*> others;
  for (const auto& entry : registry) {
    if (entry.peer_id != own) others.push_back(&entry);
  }
  const std::uint64_t n = saturating_add(others.size(), 1);
  const std::uint64_t u = saturating_add(sum_peer_capacity_gb(registry, own), t);
  // u <= t means the others add no capacity to measure ours against.
  if (n < 3 || u <= t) return {};
  const std::uint8_t width = pick_width(n, t, u);
  if (width == 0) return {};

  const std::string primary = shard_prefix_of(own.to_base58(), width);
  const std::uint64_t p0 = parse_prefix_hex(primary).value_or(0);
  const std::uint64_t shards = std::uint64_t{1} << width;
  const std::uint64_t per_shard = u >> width;
  // How many average shards we can hold: with u = 10000 at width 8, per_shard is 39 and t = 100
  // gives 2. A total too small to give each shard 1 GB lets us aim for all of them.
  std::uint64_t target = per_shard == 0 ? shards : t / per_shard;
  if (target == 0) target = 1;

  std::vector<std::uint32_t> coverage(shards, 0);
  auto bump = [&](std::uint64_t s) {
    if (coverage[s] != UINT32_MAX) ++coverage[s];
  };
  for (const LethePeer* entry : others) {
    // Zero bits means the peer holds everything, so it counts for every shard.
    if (entry->shard_bits == 0) {
      for (std::uint64_t s = 0; s < shards; ++s) bump(s);
      continue;
    }
    // A finer prefix covers only part of one of our shards and is not counted.
    if (entry->shard_bits > width) continue;
    // A coarser prefix spans k shards: at width 8, the 4-bit prefix "a" has k = 16 and covers
    // shards 160 to 175.
    const std::uint64_t k = std::uint64_t{1} << (width - entry->shard_bits);
    for (const auto& prefix : entry->shard_prefixes) {
      auto v = parse_prefix_hex(prefix);
      if (!v || *v > UINT64_MAX / k) continue;
      const std::uint64_t first = *v * k;
      const std::uint64_t end = std::min(shards, first > UINT64_MAX - k ? UINT64_MAX : first + k);
      for (std::uint64_t s = first; s < end; ++s) bump(s);
    }
  }

  std::unordered_set<std::uint64_t> chosen{p0};
  std::vector<std::string> extras;
  // The 1 is the primary prefix, which counts toward the target.
  auto room = [&] { return extras.size() < kMaxExtraPrefixes && 1 + extras.size() < target; };
  for (const auto& prefix : current_prefixes) {
    if (!room()) break;
    // Prefixes left from another width have a different digit count and are dropped.
    if (prefix.size() != prefix_digits(width)) continue;
    auto v = parse_prefix_hex(prefix);
    if (!v || *v == p0) continue;
    if (!chosen.insert(*v).second) continue;
    // A shard we hold stays with up to three other holders, while a new one below needs fewer than
    // three. The gap keeps assignments from flipping when one peer comes or goes.
    if (*v >= shards || coverage[*v] > 3) continue;
    extras.push_back(format_prefix(*v, width));
  }
  if (room()) {
    std::vector<std::uint64_t> free;
    for (std::uint64_t s = 0; s < shards; ++s) {
      if (!chosen.contains(s) && coverage[s] < 3) free.push_back(s);
    }
    // Nearest to the primary by XOR distance: for p0 = 5, shard 4 (distance 1) precedes 7 (2) and
    // 1 (4). Distances are distinct, so the order is fully determined.
    std::sort(free.begin(), free.end(), [&](std::uint64_t a, std::uint64_t b) { return (a ^ p0) < (b ^ p0); });
    for (std::uint64_t s : free) {
      if (!room()) break;
      extras.push_back(format_prefix(s, width));
    }
  }

  ShardAssignment out;
  out.shard_bits = width;
  out.prefixes.reserve(1 + extras.size());
  out.prefixes.push_back(primary);
  for (auto& e : extras) out.prefixes.push_back(std::move(e));
  return out;
}

std::string shard_bits_setting(std::uint8_t shard_bits) { return std::to_string(shard_bits); }

std::string shard_prefixes_setting(std::span<const std::string> prefixes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& prefix : prefixes) list.push_back(prefix);
  // Invalid UTF-8 is replaced, where the default handler would throw.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ShardAssignment> recompute_shard_assignment(store::Store& store, const crypto::PeerId& own,
                                                   std::uint32_t own_capacity_gb,
                                                   std::span<const std::string> current_prefixes,
                                                   std::span<const LethePeer> registry) {
  // The choice is returned only after both settings are stored; the first failed write ends the
  // call with its error.
  ShardAssignment chosen = choose_auto_shard(own, own_capacity_gb, current_prefixes, registry);
  if (auto st = store.settings().set_config(store::config_keys::kLetheShardBits, shard_bits_setting(chosen.shard_bits));
      !st) {
    return st.error();
  }
  if (auto st = store.settings().set_config(store::config_keys::kLetheShardPrefixes,
                                            shard_prefixes_setting(chosen.prefixes));
      !st) {
    return st.error();
  }
  return chosen;
}

}  // namespace quorbelle::lethe
