/*
 * Reads and writes the binary messages of the query protocol, one kind byte followed by a body
 * whose layout depends on it. The readers take the kind byte, then pass it to a body reader that
 * fills the matching variant alternative. The writers derive the kind from the alternative held,
 * check sizes, send the fields in the order the readers expect and finally close the write side.
 * Any failure returns at once, leaving the stream wherever it had got to, so a stream that failed
 * cannot be picked up again for another message.
 */
#include "core/wire/lethe_query.h"

#include <algorithm>

namespace quorbelle::wire {

Task<Result<std::string>> read_bounded_string(AsyncStream& stream, std::uint32_t bound) {
  co_return co_await read_string(stream, bound, "string too long");
}

namespace {

using Req = LetheQueryRequest;
using Resp = LetheQueryResponse;

// Count first, checked against the bound before any entry is read or reserved.
Task<Result<std::vector<std::string>>> read_cid_list(AsyncStream& stream, const char* too_many) {
  // A count of 1000 passes and 1001 fails with the caller's text, so a peer's number can make the
  // reserve below hold at most 1000 entries.
  auto count = co_await read_u32(stream);
  if (!count) co_return count.error();
  if (*count > LetheQueryCodec::kMaxBatch) co_return invalid_data(too_many);
  std::vector<std::string> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto cid = co_await read_bounded_string(stream, LetheQueryCodec::kMaxCid);
    if (!cid) co_return cid.error();
    out.push_back(std::move(*cid));
  }
  co_return out;
}

// Entries are tested one by one just before each is written, so an over-long
// entry fails with the earlier ones already on the stream.
Task<Status> write_cid_list(AsyncStream& stream, const std::vector<std::string>& cids, const char* too_long) {
  // Callers have already compared the list size with kMaxBatch, so the cast to 32 bits loses
  // nothing. A new caller has to make the same check first, or the reader at the other end will
  // refuse the count.
  if (auto st = co_await write_u32(stream, static_cast<std::uint32_t>(cids.size())); !st) co_return st;
  for (const auto& cid : cids) {
    if (cid.size() > LetheQueryCodec::kMaxCid) co_return invalid_data(too_long);
    if (auto st = co_await write_string(stream, cid); !st) co_return st;
  }
  co_return Status{};
}

// Expects the kind byte to be consumed already. The fields carry no names or tags on the stream,
// so the order of the reads below is the format itself and has to match write_request step by
// step.
Task<Result<Req>> read_request_body(AsyncStream& stream, std::uint8_t kind) {
  switch (kind) {
    case 1: {
      auto cid = co_await read_bounded_string(stream, LetheQueryCodec::kMaxCid);
      if (!cid) co_return cid.error();
      co_return Req{Req::HasCid{std::move(*cid)}};
    }
    case 2: {
      Req::ListByShard r;
      auto prefix = co_await read_bounded_string(stream, LetheQueryCodec::kMaxShardPrefix);
      if (!prefix) co_return prefix.error();
      r.shard_prefix = std::move(*prefix);
      // Any byte value is accepted as shard_bits here, and since is likewise unrestricted; in this
      // request only the prefix length and the limit are checked.
      auto bits = co_await read_u8(stream);
      if (!bits) co_return bits.error();
      r.shard_bits = *bits;
      auto since = co_await read_u64(stream);
      if (!since) co_return since.error();
      r.since = *since;
      auto limit = co_await read_u32(stream);
      if (!limit) co_return limit.error();
      // A limit above 1000 is refused rather than lowered, while write_request lowers it before
      // sending. A request for 5000 therefore leaves this writer as 1000 and is accepted here.
      if (*limit > LetheQueryCodec::kMaxLimit) co_return invalid_data("limit too large");
      r.limit = *limit;
      co_return Req{std::move(r)};
    }
    case 3: {
      Req::Notify r;
      auto cid = co_await read_bounded_string(stream, LetheQueryCodec::kMaxCid);
      if (!cid) co_return cid.error();
      r.cid = std::move(*cid);
      auto size = co_await read_u64(stream);
      if (!size) co_return size.error();
      r.size = *size;
      auto mime = co_await read_bounded_string(stream, LetheQueryCodec::kMaxMime);
      if (!mime) co_return mime.error();
      r.mime = std::move(*mime);
      co_return Req{std::move(r)};
    }
    case 4: {
      auto cids = co_await read_cid_list(stream, "batch too large");
      if (!cids) co_return cids.error();
      co_return Req{Req::HasCids{std::move(*cids)}};
    }
    case 5: {
      auto a = co_await Attestation::read(stream);
      if (!a) co_return a.error();
      co_return Req{Req::AttestationPush{std::move(*a)}};
    }
    // The same bytes follow as for kind 4. Only the kind byte and the type built from it tell the
    // two requests apart, which is why they are separate structs with equal contents.
    case 6: {
      auto cids = co_await read_cid_list(stream, "attestation query batch too large");
      if (!cids) co_return cids.error();
      co_return Req{Req::AttestationQuery{std::move(*cids)}};
    }
    // Reached for 0 and for 7 and above; nothing past the kind byte has been read by then.
    default: co_return invalid_data("unknown lethe-query request variant");
  }
}

// The kind comes from the answer alone. Nothing here compares it, or the number of entries, with
// the request that was sent, so a caller that depends on the pairing has to check it.
Task<Result<Resp>> read_response_body(AsyncStream& stream, std::uint8_t kind) {
  switch (kind) {
    case 1: {
      auto has = co_await read_flag(stream);
      if (!has) co_return has.error();
      // These two bytes are part of the layout and must be consumed. Their value is kept as
      // received and not checked, so a nonzero one does not fail the read.
      auto reserved = co_await read_u16(stream);
      if (!reserved) co_return reserved.error();
      co_return Resp{Resp::HasCid{*has, *reserved}};
    }
    case 2: {
      Resp::ListByShardResp r;
      auto cids = co_await read_cid_list(stream, "response cid count too large");
      if (!cids) co_return cids.error();
      r.cids = std::move(*cids);
      auto more = co_await read_flag(stream);
      if (!more) co_return more.error();
      r.more = *more;
      auto next = co_await read_u64(stream);
      if (!next) co_return next.error();
      r.next_since = *next;
      co_return Resp{std::move(r)};
    }
    // Both acknowledgements are a single flag, so they share the read and differ only in the
    // alternative built from it.
    case 3:
    case 5: {
      auto accepted = co_await read_flag(stream);
      if (!accepted) co_return accepted.error();
      if (kind == 3) co_return Resp{Resp::NotifyAck{*accepted}};
      co_return Resp{Resp::AttestationPushAck{*accepted}};
    }
    case 4: {
      auto count = co_await read_u32(stream);
      if (!count) co_return count.error();
      if (*count > LetheQueryCodec::kMaxBatch) co_return invalid_data("batch response too large");
      Resp::HasCidsResp r;
      r.flags.reserve(*count);
      // Each flag is 1 (held) or 0 (not held); any other byte makes the whole
      // answer unreadable rather than a guess at what the peer meant.
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto flag = co_await read_u8(stream);
        if (!flag) co_return flag.error();
        if (*flag > 1) co_return invalid_data("bad holding flag");
        r.flags.push_back(*flag == 1);
      }
      co_return Resp{std::move(r)};
    }
    case 6: {
      auto count = co_await read_u32(stream);
      if (!count) co_return count.error();
      if (*count > LetheQueryCodec::kMaxBatch) co_return invalid_data("attestation response batch too large");
      Resp::AttestationResponse r;
      // The count was checked just above, so this reserves room for at most 1000 attestations
      // before the first is read.
      r.attestations.reserve(*count);
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto a = co_await Attestation::read(stream);
        if (!a) co_return a.error();
        r.attestations.push_back(std::move(*a));
      }
      co_return Resp{std::move(r)};
    }
    default: co_return invalid_data("unknown lethe-query response variant");
  }
}

}  // namespace

// The protocol name is ignored because both versions use the same bytes; the same holds for the
// other three codec functions.
Task<Result<LetheQueryRequest>> LetheQueryCodec::read_request(std::string_view, AsyncStream& stream) {
  auto kind = co_await read_u8(stream);
  if (!kind) co_return kind.error();
  co_return co_await read_request_body(stream, *kind);
}

Task<Result<LetheQueryResponse>> LetheQueryCodec::read_response(std::string_view, AsyncStream& stream) {
  auto kind = co_await read_u8(stream);
  if (!kind) co_return kind.error();
  co_return co_await read_response_body(stream, *kind);
}

// The request is taken by value, so it lives in the coroutine's frame and the references into it
// below stay valid across every suspension. The stream is only referenced and has to outlive the
// task.
Task<Status> LetheQueryCodec::write_request(std::string_view, AsyncStream& stream,
                                            LetheQueryRequest request) {
  // The kind byte is the variant index plus one: HasCid at index 0 is sent as 1, AttestationQuery
  // at index 5 as 6. Reordering the alternatives or inserting one before the end would change the
  // wire format, and the cases here and in read_request_body would no longer agree.
  const auto kind = static_cast<std::uint8_t>(request.kind.index() + 1);
  switch (kind) {
    case 1: {
      const auto& r = std::get<Req::HasCid>(request.kind);
      // Checked before the kind byte goes out, so an over-long cid fails with nothing written. The
      // other cases test their own strings and list sizes at the same point.
      if (r.cid.size() > kMaxCid) co_return invalid_data("cid too long");
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await write_string(stream, r.cid); !st) co_return st;
      break;
    }
    case 2: {
      const auto& r = std::get<Req::ListByShard>(request.kind);
      if (r.shard_prefix.size() > kMaxShardPrefix) co_return invalid_data("shard_prefix too long");
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await write_string(stream, r.shard_prefix); !st) co_return st;
      if (auto st = co_await write_u8(stream, r.shard_bits); !st) co_return st;
      if (auto st = co_await write_u64(stream, r.since); !st) co_return st;
      // Clamped silently, with no error to the caller: 1000 and below go out unchanged, and
      // anything larger goes out as 1000, the most the reader accepts.
      if (auto st = co_await write_u32(stream, std::min(r.limit, kMaxLimit)); !st) co_return st;
      break;
    }
    case 3: {
      const auto& r = std::get<Req::Notify>(request.kind);
      if (r.cid.size() > kMaxCid) co_return invalid_data("cid too long");
      if (r.mime.size() > kMaxMime) co_return invalid_data("mime too long");
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await write_string(stream, r.cid); !st) co_return st;
      if (auto st = co_await write_u64(stream, r.size); !st) co_return st;
      if (auto st = co_await write_string(stream, r.mime); !st) co_return st;
      break;
    }
    case 4: {
      const auto& r = std::get<Req::HasCids>(request.kind);
      if (r.cids.size() > kMaxBatch) co_return invalid_data("batch too large");
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      // Only the number of cids was checked up front. If the third one is too long, the kind, the
      // count and two cids are already on the stream when this fails.
      if (auto st = co_await write_cid_list(stream, r.cids, "cid too long"); !st) co_return st;
      break;
    }
    case 5: {
      const auto& r = std::get<Req::AttestationPush>(request.kind);
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await Attestation::write(stream, r.attestation); !st) co_return st;
      break;
    }
    // Kind 6. Taking it as the default leaves no path through the switch that reaches the close
    // below without writing a body.
    default: {
      const auto& r = std::get<Req::AttestationQuery>(request.kind);
      if (r.cids.size() > kMaxBatch) co_return invalid_data("attestation query batch too large");
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await write_cid_list(stream, r.cids, "cid too long"); !st) co_return st;
      break;
    }
  }
  // Reached only after the complete message was written. Each error above returns before it, so on
  // failure the write side is not closed here and the caller has to deal with the stream.
  co_return co_await stream.close_write();
}

Task<Status> LetheQueryCodec::write_response(std::string_view, AsyncStream& stream,
                                             LetheQueryResponse response) {
  const auto kind = static_cast<std::uint8_t>(response.kind.index() + 1);
  switch (kind) {
    case 1: {
      const auto& r = std::get<Resp::HasCid>(response.kind);
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await write_flag(stream, r.has); !st) co_return st;
      // Sends zero whatever the struct's reserved member holds, so a response that was read with
      // another value there is not written back byte for byte.
      if (auto st = co_await write_u16(stream, 0); !st) co_return st;
      break;
    }
    case 2: {
      const auto& r = std::get<Resp::ListByShardResp>(response.kind);
      if (r.cids.size() > kMaxBatch) co_return invalid_data("response cid count too large");
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await write_cid_list(stream, r.cids, "cid in response too long"); !st) co_return st;
      if (auto st = co_await write_flag(stream, r.more); !st) co_return st;
      if (auto st = co_await write_u64(stream, r.next_since); !st) co_return st;
      break;
    }
    case 3:
    case 5: {
      // Each kind has its own type, so the right alternative must be picked before its flag can be
      // read; std::get on the other one would throw.
      const bool accepted = kind == 3 ? std::get<Resp::NotifyAck>(response.kind).accepted
                                      : std::get<Resp::AttestationPushAck>(response.kind).accepted;
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await write_flag(stream, accepted); !st) co_return st;
      break;
    }
    case 4: {
      const auto& r = std::get<Resp::HasCidsResp>(response.kind);
      if (r.flags.size() > kMaxBatch) co_return invalid_data("batch response too large");
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      if (auto st = co_await write_u32(stream, static_cast<std::uint32_t>(r.flags.size())); !st) co_return st;
      // Flags go out one byte each in vector order, after the count, which is the layout the kind
      // 4 reader expects.
      for (bool flag : r.flags) {
        if (auto st = co_await write_flag(stream, flag); !st) co_return st;
      }
      break;
    }
    default: {
      const auto& r = std::get<Resp::AttestationResponse>(response.kind);
      if (r.attestations.size() > kMaxBatch) co_return invalid_data("attestation response batch too large");
      if (auto st = co_await write_u8(stream, kind); !st) co_return st;
      // The count must match the entries that follow exactly, since the reader uses it alone to
      // decide when to stop. An empty list is valid and is sent as a count of 0 with nothing after
      // it.
      if (auto st = co_await write_u32(stream, static_cast<std::uint32_t>(r.attestations.size())); !st)
        co_return st;
      for (const auto& a : r.attestations) {
        if (auto st = co_await Attestation::write(stream, a); !st) co_return st;
      }
      break;
    }
  }
  co_return co_await stream.close_write();
}

}  // namespace quorbelle::wire
