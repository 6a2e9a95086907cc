#pragma once
// Directory sync ("/qrbl3/dir-sync/1.0.0"): the groups a peer knows that were
// created after a time, as one record batch of Group.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"
#include "core/wire/framing.h"

namespace quorbelle::wire {

inline constexpr std::string_view kDirSyncProtocol = "/qrbl3/dir-sync/1.0.0";

struct DirSyncRequest {
  std::uint64_t after_ts = 0;

  bool operator==(const DirSyncRequest&) const = default;
};

struct DirSyncResponse {
  Bytes groups;  // RecordBatch of Group, still encoded

  bool operator==(const DirSyncResponse&) const = default;
};

// The bytes an answer holds, as the budget of answers in flight counts them.
inline std::size_t answer_size(const DirSyncResponse& r) { return r.groups.size(); }

struct DirSyncCodec {
  static constexpr std::uint32_t kMaxGroups = 2 * 1024 * 1024;

  static Task<Result<DirSyncRequest>> read_request(std::string_view protocol, AsyncStream& stream);
  static Task<Result<DirSyncResponse>> read_response(std::string_view protocol, AsyncStream& stream);
  static Task<Status> write_request(std::string_view protocol, AsyncStream& stream, DirSyncRequest request);
  static Task<Status> write_response(std::string_view protocol, AsyncStream& stream,
                              DirSyncResponse response);
};

}  // namespace quorbelle::wire
