/*
 * Reads and writes the history request and answer as fields in a fixed order with no tags, so each
 * reader and its writer have to change together. An answer has a required head (name, description,
 * messages) and a tail that may stop at any point. The writers close their sending side after the
 * last field, which shows the reader where the message ends. The codec keeps no state and ignores
 * the protocol name.
 */
#include "core/wire/history_sync.h"

namespace quorbelle::wire {

Task<Result<SyncRequest>> SyncCodec::read_request(std::string_view, AsyncStream& stream) {
  SyncRequest req;
  auto group = co_await read_string(stream, kMaxGroupId, "group_id too long");
  if (!group) co_return group.error();
  req.group_id = std::move(*group);
  auto after = co_await read_u64(stream);
  // Unlike the answer's tail, a missing time is an error and not taken as 0.
  if (!after) co_return after.error();
  req.after_ts = *after;
  co_return req;
}

namespace {

// Reads one optional batch of the answer's tail. False means the tail ended here
// (end of stream, a stream error, or a blob cut short, which keeps nothing).
Task<bool> read_tail_batch(AsyncStream& stream, Bytes& out) {
  auto len = co_await read_u32(stream);
  if (!len) co_return false;
  // A length of 5242881, one over the limit, is skipped to its end, so the next field is still
  // read from its right place. The result is true only if all those bytes could be discarded.
  if (*len > SyncCodec::kMaxBatch) {
    // Oversized: skipped without holding it, and the batch stays empty.
    co_return static_cast<bool>(co_await discard(stream, *len));
  }
  auto bytes = co_await read_payload(stream, *len);
  if (!bytes) co_return false;
  out = std::move(*bytes);
  co_return true;
}

}  // namespace

Task<Result<SyncResponse>> SyncCodec::read_response(std::string_view, AsyncStream& stream) {
  SyncResponse resp;
  auto name = co_await read_string(stream, kMaxName, "name too long");
  if (!name) co_return name.error();
  resp.name = std::move(*name);
  auto description = co_await read_string(stream, kMaxDescription, "description too long");
  if (!description) co_return description.error();
  resp.description = std::move(*description);
  // The messages belong to the required head: a batch over the limit fails the whole answer here,
  // where the tail would skip it.
  auto messages = co_await read_blob(stream, kMaxBatch, "messages data too large");
  if (!messages) co_return messages.error();
  resp.messages = std::move(*messages);

  bool more = co_await read_tail_batch(stream, resp.likes);
  // Fields have no tags, so once one is missing nothing after it can be located; what was read so
  // far is returned as a success.
  if (!more) co_return resp;
  more = co_await read_tail_batch(stream, resp.reports);
  if (!more) co_return resp;
  auto total = co_await read_u64(stream);
  if (!total) co_return resp;
  resp.total_messages = *total;
  auto truncated = co_await read_flag(stream);
  if (truncated) resp.truncated = *truncated;
  co_return resp;
}

// The request is taken by value so that the coroutine owns its strings while it is suspended.
Task<Status> SyncCodec::write_request(std::string_view, AsyncStream& stream, SyncRequest request) {
  if (auto st = co_await write_string(stream, request.group_id); !st) co_return st;
  if (auto st = co_await write_u64(stream, request.after_ts); !st) co_return st;
  co_return co_await stream.close_write();
}

Task<Status> SyncCodec::write_response(std::string_view, AsyncStream& stream, SyncResponse response) {
  // No limits are passed to these writers. The caller has to keep name, description and messages
  // within the codec's maximums, or read_response refuses the answer.
  if (auto st = co_await write_string(stream, response.name); !st) co_return st;
  if (auto st = co_await write_string(stream, response.description); !st) co_return st;
  if (auto st = co_await write_blob(stream, response.messages); !st) co_return st;
  if (auto st = co_await write_blob(stream, response.likes); !st) co_return st;
  if (auto st = co_await write_blob(stream, response.reports); !st) co_return st;
  if (auto st = co_await write_u64(stream, response.total_messages); !st) co_return st;
  if (auto st = co_await write_flag(stream, response.truncated); !st) co_return st;
  co_return co_await stream.close_write();
}

}  // namespace quorbelle::wire
