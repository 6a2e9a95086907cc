#pragma once
// Thumbnail batches ("/qrbl3/thumbs/1.0.0"): many small thumbnails of one group
// in one exchange.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/wire/framing.h"

namespace quorbelle::wire {

inline constexpr std::string_view kThumbsProtocol = "/qrbl3/thumbs/1.0.0";

struct ThumbsRequest {
  std::string group_id;
  std::vector<std::string> cids;

  bool operator==(const ThumbsRequest&) const = default;
};

struct ThumbItem {
  std::string cid;
  Bytes data;

  bool operator==(const ThumbItem&) const = default;
};

struct ThumbsResponse {
  std::vector<ThumbItem> items;

  bool operator==(const ThumbsResponse&) const = default;
};

// The bytes an answer holds, as the budget of answers in flight counts them.
inline std::size_t answer_size(const ThumbsResponse& r) {
  std::size_t total = 0;
  for (const auto& item : r.items) total += item.cid.size() + item.data.size();
  return total;
}

struct ThumbsCodec {
  static constexpr std::uint32_t kMaxGroupId = 256;
  static constexpr std::uint32_t kMaxCids = 500;
  static constexpr std::uint32_t kMaxCid = 128;
  static constexpr std::uint32_t kMaxItems = 4096;
  static constexpr std::uint32_t kMaxThumb = 1024 * 1024;
  // The whole answer as counted on the wire: 4 + per item 8 + cid + data.
  static constexpr std::uint64_t kMaxResponse = 8 * 1024 * 1024;
  // What an answering node aims to stay under (it always sends the first item).
  static constexpr std::uint64_t kAnswerTarget = 4 * 1024 * 1024;
  // Room reserved up front however many items a peer announces.
  static constexpr std::size_t kItemReserve = 256;

  static Task<Result<ThumbsRequest>> read_request(std::string_view protocol, AsyncStream& stream);
  static Task<Result<ThumbsResponse>> read_response(std::string_view protocol, AsyncStream& stream);
  static Task<Status> write_request(std::string_view protocol, AsyncStream& stream, ThumbsRequest request);
  static Task<Status> write_response(std::string_view protocol, AsyncStream& stream,
                              ThumbsResponse response);
};

}  // namespace quorbelle::wire
