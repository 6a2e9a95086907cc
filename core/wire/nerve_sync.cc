/*
 * Moves the nerve sync request and its answer over a stream, field by field, in an order that
 * reader and writer must share. Every string read has its own upper bound. The payload carries no
 * length: the writer ends it by closing its write side, and the reader takes bytes until a read
 * returns 0. The first failed read or write ends the call with its error.
 */
#include "core/wire/nerve_sync.h"

#include <array>

namespace quorbelle::wire {

Task<Result<NerveSyncRequest>> NerveSyncCodec::read_request(std::string_view, AsyncStream& stream) {
  NerveSyncRequest req;
  auto group = co_await read_string(stream, kMaxGroupId, "group_id too long");
  if (!group) co_return group.error();
  req.group_id = std::move(*group);
  auto value = co_await read_u64(stream);
  if (!value) co_return value.error();
  req.request_value = *value;
  co_return req;
}

Task<Result<NerveSyncResponse>> NerveSyncCodec::read_response(std::string_view, AsyncStream& stream) {
  NerveSyncResponse resp;
  auto flag = co_await read_flag(stream);
  if (!flag) co_return flag.error();
  resp.response_flag = *flag;
  auto value = co_await read_u64(stream);
  if (!value) co_return value.error();
  resp.response_value = *value;
  auto name = co_await read_string(stream, kMaxName, "name too long");
  if (!name) co_return name.error();
  resp.name = std::move(*name);
  auto description = co_await read_string(stream, kMaxDescription, "description too long");
  if (!description) co_return description.error();
  resp.description = std::move(*description);
  auto cids = co_await read_string(stream, kMaxMediaCids, "media cids too large");
  if (!cids) co_return cids.error();
  // Views the text in cids, which must stay alive until the loop has copied each piece out. Empty
  // lines are dropped, so "a\n\nb\n" gives "a" and "b".
  std::string_view rest = *cids;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view piece = rest.substr(0, lf);
    if (!piece.empty()) resp.media_cids.emplace_back(piece);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  std::array<std::uint8_t, 16384> chunk{};
  bool oversized = false;
  for (;;) {
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return n.error();
    if (*n == 0) break;
    // Tested before the insert, so the held payload never passes kMaxPayload: exactly 52428800
    // bytes are accepted, one more sets the flag. From then on the flag alone keeps later chunks
    // out, even a small one that would still fit.
    if (oversized || resp.payload.size() + *n > kMaxPayload) {
      // Keep draining to the end of the stream, where the failure is reported.
      oversized = true;
      continue;
    }
    resp.payload.insert(resp.payload.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (oversized) co_return invalid_data("nerve sync response too large");
  co_return resp;
}

Task<Status> NerveSyncCodec::write_request(std::string_view, AsyncStream& stream,
                                           NerveSyncRequest request) {
  if (auto st = co_await write_string(stream, request.group_id); !st) co_return st;
  if (auto st = co_await write_u64(stream, request.request_value); !st) co_return st;
  co_return co_await stream.close_write();
}

Task<Status> NerveSyncCodec::write_response(std::string_view, AsyncStream& stream,
                                            NerveSyncResponse response) {
  if (auto st = co_await write_flag(stream, response.response_flag); !st) co_return st;
  if (auto st = co_await write_u64(stream, response.response_value); !st) co_return st;
  if (auto st = co_await write_string(stream, response.name); !st) co_return st;
  if (auto st = co_await write_string(stream, response.description); !st) co_return st;
  std::string joined;
  for (std::size_t i = 0; i < response.media_cids.size(); ++i) {
    // The separator goes only between entries. An entry must be non-empty and free of line feeds
    // to come back unchanged, since read_response splits on them and skips empty pieces.
    if (i > 0) joined.push_back('\n');
    joined += response.media_cids[i];
  }
  if (auto st = co_await write_string(stream, joined); !st) co_return st;
  if (!response.payload.empty()) {
    if (auto st = co_await stream.write_all(response.payload); !st) co_return st;
  }
  // This close marks the end of the payload; without it the loop in read_response would keep
  // waiting for more bytes.
  co_return co_await stream.close_write();
}

}  // namespace quorbelle::wire
