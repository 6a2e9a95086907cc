#pragma once
// A Vezuz storage peer as the registry file "lethe_registry.json" records it,
// and the reader of one such record. The registry itself belongs to the storage
// layer; this is only the record and its strict reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.h"
#include "core/crypto/peer_id.h"

namespace quorbelle::wire {

// In this order; the registry relies on it.
enum class Reachability : std::uint8_t { kUnknown, kOpen, kRelay, kClosed };

// "unknown", "open", "relay", "closed".
std::string_view reachability_name(Reachability value);

struct LethePeer {
  enum class Field : std::uint8_t {
    kPeerId,
    kShardPrefixes,
    kShardBits,
    kCapacityGb,
    kUsedGb,
    kMultiaddrs,
    kLastSeen,
    kReachability,
  };

  crypto::PeerId peer_id;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  std::uint32_t capacity_gb = 0;
  std::uint32_t used_gb = 0;
  std::vector<std::string> multiaddrs;  // text, not parsed here
  std::uint64_t last_seen = 0;
  Reachability reachability = Reachability::kUnknown;

  // The field a JSON key names (exact, case-sensitive), or none for a key whose
  // value the reader skips.
  static std::optional<Field> deserialize_field_name(std::string_view key);
  // One record from JSON text: an object, or an array of the eight values in
  // field order of which reachability may be left off. A key given twice, a
  // missing required key (first in field order), a wrong type or an
  // out-of-range number fails.
  static Result<LethePeer> deserialize(std::string_view json);
  // The same from a parsed value, for readers of a larger document; a DOM cannot
  // show keys given twice, so the reader that parsed the text passes the keys it
  // saw repeated in this record (parse_strict_json).
  static Result<LethePeer> from_json(const nlohmann::json& value, const std::vector<std::string>& repeated_keys = {});

  bool operator==(const LethePeer&) const = default;
};

// A string "unknown"/"open"/"relay"/"closed", or an object whose only key is one
// of them with a null value.
Result<Reachability> deserialize_reachability(const nlohmann::json& value);
// The same from text (whitespace before the value skipped); empty text fails
// with an end-of-input error.
Result<Reachability> deserialize_reachability_text(std::string_view json);
// A string holding a peer id's base58 text.
Result<crypto::PeerId> deserialize_peer_id(const nlohmann::json& value);

}  // namespace quorbelle::wire
