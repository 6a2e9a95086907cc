/*
 * Converts the record of a partial download to and from JSON, and chunk flags to and from hex.
 * deserialize parses the text, then takes either an array or an object; both routes fill the
 * record through read_field, which picks the member by its position in kKeys. The bitmap functions
 * stand apart: the record carries the hex text as it is, and nothing here compares it with
 * chunk_size or total_size.
 */
#include "core/wire/partial_meta.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/wire/strict_json.h"

namespace quorbelle::wire {
namespace {

using Json = nlohmann::json;

// The order is a contract: an index here is also the case number in read_field, the position in
// the array form and the slot in seen. Reordering one without the others puts values in the wrong
// member.
constexpr std::string_view kKeys[] = {"total_size", "mime_type", "bytes_received", "bitmap_hex", "chunk_size"};
constexpr std::uint64_t kMaxU64 = ~std::uint64_t{0};

// Reads the value of field `index` into `meta`.
Status read_field(std::size_t index, const Json& v, PartialMeta& meta) {
  const std::string_view key = kKeys[index];
  switch (index) {
    case 0: {
      auto n = json_unsigned(v, kMaxU64, key);
      if (!n) return n.error();
      meta.total_size = *n;
      return {};
    }
    case 1: {
      auto s = json_string(v, key);
      if (!s) return s.error();
      meta.mime_type = std::move(*s);
      return {};
    }
    case 2: {
      auto n = json_unsigned(v, kMaxU64, key);
      if (!n) return n.error();
      meta.bytes_received = *n;
      return {};
    }
    case 3: {
      // Null means absent, matching what serialize writes for an empty optional.
      if (v.is_null()) {
        meta.bitmap_hex.reset();
        return {};
      }
      auto s = json_string(v, key);
      if (!s) return s.error();
      meta.bitmap_hex = std::move(*s);
      return {};
    }
    default: {
      if (v.is_null()) {
        meta.chunk_size.reset();
        return {};
      }
      auto n = json_unsigned(v, kMaxU64, key);
      if (!n) return n.error();
      meta.chunk_size = *n;
      return {};
    }
  }
}

}  // namespace

std::string PartialMeta::serialize() const {
  // Declaration order, compact; nlohmann's dump does the string escaping.
  nlohmann::ordered_json j;
  j["total_size"] = total_size;
  j["mime_type"] = mime_type;
  j["bytes_received"] = bytes_received;
  j["bitmap_hex"] = bitmap_hex ? nlohmann::ordered_json(*bitmap_hex) : nlohmann::ordered_json(nullptr);
  j["chunk_size"] = chunk_size ? nlohmann::ordered_json(*chunk_size) : nlohmann::ordered_json(nullptr);
  // An indent of -1 gives one compact line. The replace handler puts U+FFFD in place of invalid
  // UTF-8 in a string, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PartialMeta> PartialMeta::deserialize(std::string_view json) {
  auto parsed = parse_strict_json(json);
  if (!parsed) return parsed.error();
  const Json& root = parsed->value;
  PartialMeta meta;
  if (root.is_array()) {
    const std::size_t n = root.size();
    // Two is the least because total_size and mime_type are required. [100,"video/mp4"] leaves
    // bytes_received at 0 and both optionals empty.
    if (n < 2) return invalid_data(fmt::format("invalid length {}, expected struct PartialMeta with 5 elements", n));
    if (n > 5) return invalid_data(fmt::format("invalid length {}, expected fewer elements in array", n));
    for (std::size_t i = 0; i < n; ++i) {
      if (auto st = read_field(i, root[i], meta); !st) return st.error();
    }
    return meta;
  }
  if (!root.is_object()) return invalid_data(fmt::format("invalid type: {}, expected struct PartialMeta", json_type_text(root)));
  // The parsed object holds one value per key, so repeats are known only from the parser's list. A
  // repeated key outside kKeys is let through, as unknown keys are ignored below.
  for (const auto& key : parsed->repeated_keys) {
    for (auto known : kKeys) {
      if (key == known) return invalid_data(fmt::format("duplicate field `{}`", key));
    }
  }
  bool seen[5] = {};
  for (auto it = root.begin(); it != root.end(); ++it) {
    for (std::size_t i = 0; i < 5; ++i) {
      if (it.key() == kKeys[i]) {
        if (auto st = read_field(i, it.value(), meta); !st) return st.error();
        seen[i] = true;
      }
    }
  }
  if (!seen[0]) return invalid_data("missing field `total_size`");
  if (!seen[1]) return invalid_data("missing field `mime_type`");
  return meta;
}

std::string pack_chunk_bitmap(const std::vector<bool>& received) {
  // Rounds up to whole bytes: 10 flags take (10 + 7) / 8 = 2. With flags 0 and 9 set, byte 0 gets
  // 0x80 and byte 1 gets 0x80 >> 1 = 0x40, giving "8040"; the unused low bits stay 0.
  Bytes packed((received.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i]) packed[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return to_hex(packed);
}

std::vector<bool> unpack_chunk_bitmap(std::string_view hex, std::size_t chunk_count) {
  std::vector<bool> out(chunk_count, false);
  auto bytes = from_hex(hex);
  if (!bytes) return out;
  // Ends at the shorter of the two: "8040" holds 16 flags, so with 20 chunks the last four stay
  // false, and with 10 the spare bits are ignored.
  for (std::size_t i = 0; i < chunk_count && i / 8 < bytes->size(); ++i) {
    out[i] = ((*bytes)[i / 8] >> (7 - i % 8)) & 1;
  }
  return out;
}

}  // namespace quorbelle::wire
