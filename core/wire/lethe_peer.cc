/*
 * Turns one JSON peer record into a LethePeer. deserialize parses text first and from_json takes a
 * value already parsed; both end in read_record, which accepts an array or an object and hands
 * each recognised value to read_field. Values gather in a Partial until finish checks that the
 * required ones arrived and builds the result. The first failure ends the read and is returned as
 * the error, so a caller gets a whole record or none.
 */
#include "core/wire/lethe_peer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/wire/strict_json.h"

namespace quorbelle::wire {
namespace {

using Json = nlohmann::json;

// Indexed by the numeric value of LethePeer::Field, so both must keep the same order. The position
// also fixes which array element belongs to which field and which missing field is reported first.
constexpr std::string_view kFieldNames[] = {"peer_id",  "shard_prefixes", "shard_bits", "capacity_gb",
                                            "used_gb",  "multiaddrs",     "last_seen",  "reachability"};
// Indexed by the numeric value of Reachability; "relay" at index 2 is kRelay.
constexpr std::string_view kReachabilityNames[] = {"unknown", "open", "relay", "closed"};

std::optional<Reachability> reachability_from(std::string_view name) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (name == kReachabilityNames[i]) return static_cast<Reachability>(i);
  }
  return std::nullopt;
}

Error unknown_variant(std::string_view name) {
  return invalid_data(
      fmt::format("unknown variant `{}`, expected one of `unknown`, `open`, `relay`, `closed`", name));
}

// The record being read; the peer id has no empty value, so it waits here.
struct Partial {
  std::optional<crypto::PeerId> peer_id;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  std::uint32_t capacity_gb = 0;
  std::uint32_t used_gb = 0;
  std::vector<std::string> multiaddrs;
  std::uint64_t last_seen = 0;
  Reachability reachability = Reachability::kUnknown;
  // One mark per Field value. It tells a field that was given as 0 or as an empty list from one
  // that was absent, which the defaults above cannot do.
  bool seen[8] = {};
};

// Converts one value and stores it in its slot of the Partial. The field is marked as seen before
// its value is checked, which does no harm because read_record stops at the first error and never
// reaches finish.
Status read_field(LethePeer::Field field, const Json& v, Partial& p) {
  const std::string_view key = kFieldNames[static_cast<std::size_t>(field)];
  p.seen[static_cast<std::size_t>(field)] = true;
  switch (field) {
    case LethePeer::Field::kPeerId: {
      auto id = deserialize_peer_id(v);
      if (!id) return id.error();
      p.peer_id.emplace(std::move(*id));
      return {};
    }
    case LethePeer::Field::kShardPrefixes: {
      auto list = json_string_list(v, key);
      if (!list) return list.error();
      p.shard_prefixes = std::move(*list);
      return {};
    }
    case LethePeer::Field::kShardBits: {
      // The limit of 0xff is what lets the cast below narrow to eight bits without losing
      // anything; the 32-bit fields use 0xffffffff in the same way.
      auto n = json_unsigned(v, 0xff, key);
      if (!n) return n.error();
      p.shard_bits = static_cast<std::uint8_t>(*n);
      return {};
    }
    case LethePeer::Field::kCapacityGb:
    case LethePeer::Field::kUsedGb: {
      auto n = json_unsigned(v, 0xffffffffu, key);
      if (!n) return n.error();
      (field == LethePeer::Field::kCapacityGb ? p.capacity_gb : p.used_gb) = static_cast<std::uint32_t>(*n);
      return {};
    }
    case LethePeer::Field::kMultiaddrs: {
      auto list = json_string_list(v, key);
      if (!list) return list.error();
      p.multiaddrs = std::move(*list);
      return {};
    }
    case LethePeer::Field::kLastSeen: {
      auto n = json_unsigned(v, ~std::uint64_t{0}, key);
      if (!n) return n.error();
      p.last_seen = *n;
      return {};
    }
    case LethePeer::Field::kReachability: {
      auto r = deserialize_reachability(v);
      if (!r) return r.error();
      p.reachability = *r;
      return {};
    }
  }
  return {};
}

Result<LethePeer> finish(Partial& p) {
  // Stops before index 7, reachability, which may be absent and then stays kUnknown.
  for (std::size_t i = 0; i < 7; ++i) {
    if (!p.seen[i]) return invalid_data(fmt::format("missing field `{}`", kFieldNames[i]));
  }
  // Dereferencing peer_id relies on the loop above: its mark is set, and a failed conversion would
  // already have ended the read. The initialisers follow the member order of LethePeer, so
  // reordering the members means reordering them here.
  return LethePeer{std::move(*p.peer_id), std::move(p.shard_prefixes), p.shard_bits, p.capacity_gb,
                   p.used_gb,             std::move(p.multiaddrs),     p.last_seen,  p.reachability};
}

Result<LethePeer> read_record(const Json& value, const std::vector<std::string>& repeated_keys) {
  Partial p;
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n < 7) return invalid_data(fmt::format("invalid length {}, expected struct LethePeer with 8 elements", n));
    if (n > 8) return invalid_data(fmt::format("invalid length {}, expected fewer elements in array", n));
    // The position is the field number: element 2 is read as shard_bits. With seven elements the
    // loop ends after last_seen.
    for (std::size_t i = 0; i < n; ++i) {
      if (auto st = read_field(static_cast<LethePeer::Field>(i), value[i], p); !st) return st.error();
    }
    return finish(p);
  }
  if (!value.is_object()) {
    return invalid_data(fmt::format("invalid type: {}, expected struct LethePeer", json_type_text(value)));
  }
  // Repeats are refused before any value is read, so a duplicate is reported ahead of a wrong
  // type. A repeated key that names no field is ignored, as its value would be.
  for (const auto& key : repeated_keys) {
    if (LethePeer::deserialize_field_name(key)) return invalid_data(fmt::format("duplicate field `{}`", key));
  }
  // The default nlohmann::json object iterates in key order, not text order, so with two bad
  // values the error is for the alphabetically first key, such as capacity_gb before used_gb.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (auto field = LethePeer::deserialize_field_name(it.key())) {
      if (auto st = read_field(*field, it.value(), p); !st) return st.error();
    }
  }
  return finish(p);
}

}  // namespace

std::string_view reachability_name(Reachability value) {
  // The mask keeps the index inside the four-entry table whatever number the enum holds; a value
  // of 5 would give entry 1.
  return kReachabilityNames[static_cast<std::size_t>(value) & 3];
}

std::optional<LethePeer::Field> LethePeer::deserialize_field_name(std::string_view key) {
  for (std::size_t i = 0; i < 8; ++i) {
    if (key == kFieldNames[i]) return static_cast<Field>(i);
  }
  return std::nullopt;
}

Result<LethePeer> LethePeer::deserialize(std::string_view json) {
  auto parsed = parse_strict_json(json);
  if (!parsed) return parsed.error();
  return read_record(parsed->value, parsed->repeated_keys);
}

Result<LethePeer> LethePeer::from_json(const nlohmann::json& value, const std::vector<std::string>& repeated_keys) {
  return read_record(value, repeated_keys);
}

Result<Reachability> deserialize_reachability(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto r = reachability_from(name)) return *r;
    return unknown_variant(name);
  }
  // This form reads {"relay": null} as kRelay. An object with two keys, or with a value other than
  // null, falls through to the type error below.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    const std::string& name = value.begin().key();
    if (auto r = reachability_from(name)) return *r;
    return unknown_variant(name);
  }
  return invalid_data(fmt::format("invalid type: {}, expected enum Reachability", json_type_text(value)));
}

Result<Reachability> deserialize_reachability_text(std::string_view json) {
  // Blank input is caught here so that it gets the end-of-input error; the four characters are the
  // whitespace JSON allows.
  std::size_t start = json.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return invalid_data("EOF while parsing a value");
  auto parsed = parse_strict_json(json.substr(start));
  if (!parsed) return parsed.error();
  return deserialize_reachability(parsed->value);
}

Result<crypto::PeerId> deserialize_peer_id(const nlohmann::json& value) {
  if (!value.is_string()) return json_invalid_type(value, "a string", "peer_id");
  return crypto::PeerId::from_text(value.get_ref<const std::string&>());
}

}  // namespace quorbelle::wire
