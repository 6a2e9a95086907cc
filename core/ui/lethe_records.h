#pragma once
// Records of the Vezuz storage layer and of the nerve role: statistics and
// configuration, storage peers, attestations of one content id, the known nerves,
// this node's own nerve statistics and a manual sync's result. Written by to_json
// (to_json.h), members in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ui/json_writer.h"

namespace quorbelle::ui {

// The Vezuz storage statistics. used_gb, coverage_fraction and coverage_label are
// derived by make(); build it there rather than member by member.
struct LetheStatus {
  bool enabled = false;
  std::uint32_t capacity_gb = 0;  // 0: unlimited
  std::uint64_t used_bytes = 0;
  double used_gb = 0.0;  // used_bytes / 2^30
  std::uint64_t fragments_count = 0;
  std::uint64_t hits_served_today = 0;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  double coverage_fraction = 1.0;  // 1 / 2^shard_bits
  std::string coverage_label;      // "1/<2^shard_bits>", or "toda la red" for 0 bits

  // shard_bits can be anything a peer or a setting says (up to 255); 2^shard_bits
  // then no longer fits in 64 bits, so the label's denominator is computed in full
  // decimal and the fraction as an exact power of two, instead of shifting past the
  // width of the integer.
  static LetheStatus make(bool enabled, std::uint32_t capacity_gb, std::uint64_t used_bytes,
                          std::uint64_t fragments_count, std::uint64_t hits_served_today,
                          std::vector<std::string> shard_prefixes, std::uint8_t shard_bits);

  void serialize(JsonWriter& w) const;
};

// "toda la red" for 0 bits, else "1/" and 2^bits in decimal.
std::string coverage_label_for(std::uint8_t shard_bits);
// 1 / 2^bits; 1.0 for 0 bits.
double coverage_fraction_for(std::uint8_t shard_bits);

// The stored Vezuz configuration.
struct LetheConfig {
  bool enabled = false;
  std::uint32_t capacity_gb = 0;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  std::uint64_t updated_at = 0;

  void serialize(JsonWriter& w) const;
};

// One storage peer. Same members as the registry's peer record, but last_seen and
// reachability come before multiaddrs, and reachability is its text.
struct LethePeerView {
  std::string peer_id;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  std::uint32_t capacity_gb = 0;
  std::uint32_t used_gb = 0;
  std::uint64_t last_seen = 0;
  std::string reachability;  // "unknown", "open", "relay" or "closed"
  std::vector<std::string> multiaddrs;

  void serialize(JsonWriter& w) const;
};

// The attestations known for one content id; latest_ts_ns is null when there is
// none.
struct AttestationSummary {
  std::uint32_t count = 0;
  std::vector<std::string> attesters;
  std::optional<std::uint64_t> latest_ts_ns;

  void serialize(JsonWriter& w) const;
};

// One nerve.
struct NerveInfo {
  std::string peer_id;
  std::string peer_id_short;
  std::string api_url;
  std::uint64_t storage_used_mb = 0;
  std::uint64_t messages_count = 0;
  std::uint64_t groups_count = 0;
  std::uint64_t media_count = 0;
  bool connected = false;

  void serialize(JsonWriter& w) const;
};

// The nerves known to this node and their totals.
struct NerveNetwork {
  std::vector<NerveInfo> nerves;
  std::uint64_t total_nerves = 0;
  std::uint64_t discovered_nerves = 0;
  std::uint64_t total_storage_mb = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t total_groups = 0;
  std::uint64_t total_media = 0;
  std::uint64_t total_clients = 0;

  void serialize(JsonWriter& w) const;
};

// This node's own nerve role.
struct NerveStats {
  bool enabled = false;
  std::string scope;
  std::uint64_t groups_pinned = 0;
  std::uint64_t messages_stored = 0;
  std::uint64_t media_count = 0;
  std::uint64_t storage_bytes = 0;

  void serialize(JsonWriter& w) const;
};

// The result of a manual sync from the nerves.
struct SyncReport {
  std::uint32_t synced = 0;
  std::vector<std::string> errors;

  void serialize(JsonWriter& w) const;
};

}  // namespace quorbelle::ui
