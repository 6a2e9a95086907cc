#pragma once
// Nerve sync ("/qrbl3/nerve-sync/1.0.0"): a nerve protocol that this node offers
// but never uses. The answer's payload runs to the end of the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/wire/framing.h"

namespace quorbelle::wire {

inline constexpr std::string_view kNerveSyncProtocol = "/qrbl3/nerve-sync/1.0.0";

struct NerveSyncRequest {
  std::string group_id;
  std::uint64_t request_value = 0;

  bool operator==(const NerveSyncRequest&) const = default;
};

struct NerveSyncResponse {
  bool response_flag = false;
  std::uint64_t response_value = 0;
  std::string name;
  std::string description;
  std::vector<std::string> media_cids;  // one line-feed separated text on the wire
  Bytes payload;

  bool operator==(const NerveSyncResponse&) const = default;
};

// The bytes an answer holds, as the budget of answers in flight counts them.
inline std::size_t answer_size(const NerveSyncResponse& r) {
  std::size_t total = r.name.size() + r.description.size() + r.payload.size();
  for (const auto& cid : r.media_cids) total += cid.size() + 1;
  return total;
}

struct NerveSyncCodec {
  static constexpr std::uint32_t kMaxGroupId = 256;
  static constexpr std::uint32_t kMaxName = 1024;
  static constexpr std::uint32_t kMaxDescription = 4096;
  static constexpr std::uint32_t kMaxMediaCids = 50 * 1024 * 1024;
  static constexpr std::size_t kMaxPayload = 50 * 1024 * 1024;

  static Task<Result<NerveSyncRequest>> read_request(std::string_view protocol, AsyncStream& stream);
  // The oversized-payload error comes only once the stream has ended, but bytes
  // past the bound are drained, not held.
  static Task<Result<NerveSyncResponse>> read_response(std::string_view protocol, AsyncStream& stream);
  static Task<Status> write_request(std::string_view protocol, AsyncStream& stream,
                             NerveSyncRequest request);
  static Task<Status> write_response(std::string_view protocol, AsyncStream& stream,
                              NerveSyncResponse response);
};

}  // namespace quorbelle::wire
