#pragma once
// Replication queries ("/qrbl3/repl-query/1.0.0"): does a nerve hold a group,
// and how many copies of it does it know of.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/wire/framing.h"

namespace quorbelle::wire {

inline constexpr std::string_view kReplQueryProtocol = "/qrbl3/repl-query/1.0.0";

struct ReplQueryRequest {
  std::string group_id;

  bool operator==(const ReplQueryRequest&) const = default;
};

struct ReplQueryResponse {
  bool has_group = false;
  std::uint64_t reported_count = 0;  // read and otherwise unused
  std::uint64_t replicas = 0;
  bool syncing = false;

  bool operator==(const ReplQueryResponse&) const = default;
};

struct ReplQueryCodec {
  static constexpr std::uint32_t kMaxGroupId = 256;

  static Task<Result<ReplQueryRequest>> read_request(std::string_view protocol, AsyncStream& stream);
  static Task<Result<ReplQueryResponse>> read_response(std::string_view protocol, AsyncStream& stream);
  static Task<Status> write_request(std::string_view protocol, AsyncStream& stream,
                             ReplQueryRequest request);
  static Task<Status> write_response(std::string_view protocol, AsyncStream& stream,
                              ReplQueryResponse response);
};

}  // namespace quorbelle::wire
