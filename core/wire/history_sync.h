#pragma once
// History sync ("/qrbl3/sync/1.0.0"): one page of a group's messages, likes and
// reports newer than a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/wire/framing.h"

namespace quorbelle::wire {

inline constexpr std::string_view kHistorySyncProtocol = "/qrbl3/sync/1.0.0";

struct SyncRequest {
  std::string group_id;
  std::uint64_t after_ts = 0;  // seconds; 0 asks for the whole history

  bool operator==(const SyncRequest&) const = default;
};

struct SyncResponse {
  std::string name;
  std::string description;
  Bytes messages;  // RecordBatch of ChatMessage, still encoded
  Bytes likes;     // RecordBatch of ContentLike
  Bytes reports;   // RecordBatch of ContentReport
  std::uint64_t total_messages = 0;
  bool truncated = false;

  bool operator==(const SyncResponse&) const = default;
};

// The bytes an answer holds, as the budget of answers in flight counts them.
inline std::size_t answer_size(const SyncResponse& r) {
  return r.name.size() + r.description.size() + r.messages.size() + r.likes.size() + r.reports.size();
}

struct SyncCodec {
  static constexpr std::uint32_t kMaxGroupId = 256;
  static constexpr std::uint32_t kMaxName = 1024;
  static constexpr std::uint32_t kMaxDescription = 4096;
  static constexpr std::uint32_t kMaxBatch = 5 * 1024 * 1024;

  static Task<Result<SyncRequest>> read_request(std::string_view protocol, AsyncStream& stream);
  // Older peers end the answer after the messages: everything after them is
  // optional and a failure there leaves the rest at its default.
  static Task<Result<SyncResponse>> read_response(std::string_view protocol, AsyncStream& stream);
  static Task<Status> write_request(std::string_view protocol, AsyncStream& stream, SyncRequest request);
  static Task<Status> write_response(std::string_view protocol, AsyncStream& stream, SyncResponse response);
};

}  // namespace quorbelle::wire
