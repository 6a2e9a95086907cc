#pragma once
// A nerve node's snapshot of what it holds. Only nerves publish it; this
// application decodes it and never builds one.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::wire {

struct NetworkStats {
  std::uint64_t total_groups = 0;
  std::uint64_t total_messages = 0;
  std::int64_t timestamp = 0;
  std::string nerve_id;
  std::vector<std::string> group_ids;
  std::uint64_t storage_bytes = 0;
  std::uint64_t media_count = 0;
  std::uint32_t schema_version = 0;
  std::vector<std::string> client_peer_ids;  // text form

  static Result<NetworkStats> decode(ByteView bytes);

  bool operator==(const NetworkStats&) const = default;
};

}  // namespace quorbelle::wire
