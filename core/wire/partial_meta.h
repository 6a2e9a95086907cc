#pragma once
// The side record of a partial download, kept as compact JSON in
// "<cid>.partmeta" beside the partial data "<cid>.part".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::wire {

struct PartialMeta {
  std::uint64_t total_size = 0;
  std::string mime_type;
  std::uint64_t bytes_received = 0;
  std::optional<std::string> bitmap_hex;  // chunk flags, most significant bit first
  std::optional<std::uint64_t> chunk_size;

  // {"total_size":..,"mime_type":..,"bytes_received":..,"bitmap_hex":..,"chunk_size":..}
  // with null for an absent optional; cannot fail.
  std::string serialize() const;
  // Also accepts the array form [total_size, mime_type, ...] of two to five values.
  // A key given twice, a missing total_size or mime_type, or a value of the wrong
  // type fails.
  static Result<PartialMeta> deserialize(std::string_view json);

  bool operator==(const PartialMeta&) const = default;
};

// Packs one flag per chunk, chunk 0 in the top bit of the first byte, as
// lower-case hex.
std::string pack_chunk_bitmap(const std::vector<bool>& received);
// The flags of `chunk_count` chunks; digits of either case. A text of odd length
// or with a non-hex character gives all false; chunks past the text are false.
std::vector<bool> unpack_chunk_bitmap(std::string_view hex, std::size_t chunk_count);

}  // namespace quorbelle::wire
