/*
 * Moves thumbnail batches over a stream as a count followed by that many entries, with the limits
 * enforced while reading. Each announced count or length is checked before room is made or payload
 * read for it, so a peer's numbers alone cannot cause a large allocation. The writers send the
 * fields in the order the readers expect and then close the write side.
 */
#include "core/wire/thumbs.h"

#include <algorithm>

namespace quorbelle::wire {

Task<Result<ThumbsRequest>> ThumbsCodec::read_request(std::string_view, AsyncStream& stream) {
  ThumbsRequest req;
  auto group = co_await read_string(stream, kMaxGroupId, "group_id too long");
  if (!group) co_return group.error();
  req.group_id = std::move(*group);
  auto count = co_await read_u32(stream);
  if (!count) co_return count.error();
  if (*count > kMaxCids) co_return invalid_data("too many thumb cids");
  // The count is at most kMaxCids by now, so reserving all of it stays small.
  req.cids.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto cid = co_await read_string(stream, kMaxCid, "thumb cid too long");
    if (!cid) co_return cid.error();
    req.cids.push_back(std::move(*cid));
  }
  co_return req;
}

Task<Result<ThumbsResponse>> ThumbsCodec::read_response(std::string_view, AsyncStream& stream) {
  ThumbsResponse resp;
  auto count = co_await read_u32(stream);
  if (!count) co_return count.error();
  if (*count > kMaxItems) co_return invalid_data("too many thumb items");
  resp.items.reserve(std::min<std::size_t>(*count, kItemReserve));
  // Starts at 4 for the item count already read.
  std::uint64_t running = 4;
  for (std::uint32_t i = 0; i < *count; ++i) {
    ThumbItem item;
    auto cid = co_await read_string(stream, kMaxCid, "thumb cid too long");
    if (!cid) co_return cid.error();
    item.cid = std::move(*cid);
    auto len = co_await read_u32(stream);
    if (!len) co_return len.error();
    if (*len > kMaxThumb) co_return invalid_data("thumb too large");
    // The 8 stands for the two four-byte lengths, of cid and data. A first item with a 46-byte cid
    // and 1000 bytes of data brings the total to 4 + 8 + 46 + 1000 = 1058. Eight thumbs of
    // kMaxThumb pass kMaxResponse, so the eighth is refused before its data is read.
    running += 8 + item.cid.size() + *len;
    if (running > kMaxResponse) co_return invalid_data("thumbs response too large");
    auto data = co_await read_payload(stream, *len);
    if (!data) co_return data.error();
    item.data = std::move(*data);
    resp.items.push_back(std::move(item));
  }
  co_return resp;
}

Task<Status> ThumbsCodec::write_request(std::string_view, AsyncStream& stream, ThumbsRequest request) {
  if (auto st = co_await write_string(stream, request.group_id); !st) co_return st;
  if (auto st = co_await write_u32(stream, static_cast<std::uint32_t>(request.cids.size())); !st) co_return st;
  for (const auto& cid : request.cids) {
    if (auto st = co_await write_string(stream, cid); !st) co_return st;
  }
  co_return co_await stream.close_write();
}

Task<Status> ThumbsCodec::write_response(std::string_view, AsyncStream& stream,
                                         ThumbsResponse response) {
  if (auto st = co_await write_u32(stream, static_cast<std::uint32_t>(response.items.size())); !st) co_return st;
  for (const auto& item : response.items) {
    if (auto st = co_await write_string(stream, item.cid); !st) co_return st;
    // The reader takes this blob apart as a length and a payload, to fit its size checks in
    // between.
    if (auto st = co_await write_blob(stream, item.data); !st) co_return st;
  }
  co_return co_await stream.close_write();
}

}  // namespace quorbelle::wire
