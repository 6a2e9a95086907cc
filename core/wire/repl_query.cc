/*
 * Carries a two-message exchange as bare fields in a fixed order: a group id one way, then flag,
 * u64, u64, flag the other. The codec writes no field names, so a reader and its writer must keep
 * the same order and widths. Both writers finish by closing the write side. All four functions
 * return the first framing error they meet, so a half-filled message never reaches the caller.
 */
#include "core/wire/repl_query.h"

namespace quorbelle::wire {

Task<Result<ReplQueryRequest>> ReplQueryCodec::read_request(std::string_view, AsyncStream& stream) {
  auto group = co_await read_string(stream, kMaxGroupId, "group_id too long");
  if (!group) co_return group.error();
  co_return ReplQueryRequest{std::move(*group)};
}

Task<Result<ReplQueryResponse>> ReplQueryCodec::read_response(std::string_view, AsyncStream& stream) {
  ReplQueryResponse resp;
  auto has = co_await read_flag(stream);
  if (!has) co_return has.error();
  resp.has_group = *has;
  auto reported = co_await read_u64(stream);
  if (!reported) co_return reported.error();
  resp.reported_count = *reported;
  auto replicas = co_await read_u64(stream);
  if (!replicas) co_return replicas.error();
  resp.replicas = *replicas;
  auto syncing = co_await read_flag(stream);
  if (!syncing) co_return syncing.error();
  resp.syncing = *syncing;
  co_return resp;
}

Task<Status> ReplQueryCodec::write_request(std::string_view, AsyncStream& stream,
                                           ReplQueryRequest request) {
  // A failed write returns before close_write, so the write side is closed here only once the
  // whole id is written.
  if (auto st = co_await write_string(stream, request.group_id); !st) co_return st;
  co_return co_await stream.close_write();
}

Task<Status> ReplQueryCodec::write_response(std::string_view, AsyncStream& stream,
                                            ReplQueryResponse response) {
  if (auto st = co_await write_flag(stream, response.has_group); !st) co_return st;
  if (auto st = co_await write_u64(stream, response.reported_count); !st) co_return st;
  if (auto st = co_await write_u64(stream, response.replicas); !st) co_return st;
  if (auto st = co_await write_flag(stream, response.syncing); !st) co_return st;
  co_return co_await stream.close_write();
}

}  // namespace quorbelle::wire
