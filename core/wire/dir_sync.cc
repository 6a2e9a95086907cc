/*
 * Carries the two directory-sync messages over a stream: a request is one u64, an answer one
 * length-prefixed blob. Each reader must take fields in the order its writer sends them. Both
 * writers end by closing the write side, so nothing can follow the message.
 */
#include "core/wire/dir_sync.h"

namespace quorbelle::wire {

Task<Result<DirSyncRequest>> DirSyncCodec::read_request(std::string_view, AsyncStream& stream) {
  auto after = co_await read_u64(stream);
  if (!after) co_return after.error();
  co_return DirSyncRequest{*after};
}

Task<Result<DirSyncResponse>> DirSyncCodec::read_response(std::string_view, AsyncStream& stream) {
  auto groups = co_await read_blob(stream, kMaxGroups, "dir-sync response too large");
  if (!groups) co_return groups.error();
  co_return DirSyncResponse{std::move(*groups)};
}

Task<Status> DirSyncCodec::write_request(std::string_view, AsyncStream& stream,
                                         DirSyncRequest request) {
  // A failed write returns here, before close_write is reached.
  if (auto st = co_await write_u64(stream, request.after_ts); !st) co_return st;
  co_return co_await stream.close_write();
}

Task<Status> DirSyncCodec::write_response(std::string_view, AsyncStream& stream,
                                          DirSyncResponse response) {
  if (auto st = co_await write_blob(stream, response.groups); !st) co_return st;
  co_return co_await stream.close_write();
}

}  // namespace quorbelle::wire
