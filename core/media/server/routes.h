#pragma once
// The server's routes, behind the connection task of media_server.cc. Each
// writes one complete response (head, then body) to `out` and returns; a failed
// write ends the response where it is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/io/async_stream.h"
#include "core/media/server/http_head.h"
#include "core/media/server/media_server.h"
#include "core/runtime/clock.h"

namespace quorbelle::media::server {

// What a route gets of one parsed request.
struct RouteRequest {
  const MediaServerContext& ctx;
  std::filesystem::path media_root;  // read afresh for every request
  runtime::TimePoint accepted_at;
  std::optional<ByteRange> range;
};

// "/media/<cid>": a complete file, or the landed part of a download.
runtime::Task<void> serve_media_route(io::AsyncStream& out, const RouteRequest& req, std::string cid);

// Whether bytes start..end of a partial download can be served now, and up to
// which byte (inclusive) they run without a gap. `final_present`: the finished
// file is in place, so everything is. Reads the side record afresh; a missing
// or damaged one, or a chunk size of 0, says not available.
struct PartAvailability {
  bool available = false;
  std::uint64_t served_end = 0;
  bool operator==(const PartAvailability&) const = default;
};
PartAvailability part_range_available(const std::filesystem::path& sidecar, bool final_present, std::uint64_t start,
                                      std::uint64_t end, std::uint64_t total);

// Writes all of `text`.
runtime::Task<Status> write_text(io::AsyncStream& out, std::string_view text);

}  // namespace quorbelle::media::server
