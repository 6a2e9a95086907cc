#pragma once
// What a player's position asks of the download scheduler: move the named
// download's chunk cursor to the chunk that holds `byte_offset`.
#include <cstdint>
#include <string>

namespace quorbelle::media {

struct SeekRequest {
  std::string cid;
  std::uint64_t byte_offset = 0;
  bool operator==(const SeekRequest&) const = default;
};

}  // namespace quorbelle::media
