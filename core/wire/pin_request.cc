/*
 * Carries a pin request, a cid and a replica count, and its one-byte answer over a stream, and
 * gives the answer's status a name. Readers and writers must keep the same field order. The first
 * failed read or write ends the call with its error, and a writer closes its write side after the
 * last field.
 */
#include "core/wire/pin_request.h"

namespace quorbelle::wire {

std::string_view pin_status_name(std::uint8_t status) {
  switch (status) {
    case PinResponse::kAccepted: return "Accepted";
    case PinResponse::kAlreadyStored: return "AlreadyStored";
    case PinResponse::kRejected: return "Rejected";
    case PinResponse::kQueued: return "Queued";
    default: return "Unknown";
  }
}

Task<Result<PinRequest>> PinCodec::read_request(std::string_view, AsyncStream& stream) {
  PinRequest req;
  auto cid = co_await read_string(stream, kMaxCid, "cid too long");
  if (!cid) co_return cid.error();
  req.cid = std::move(*cid);
  auto replicas = co_await read_u32(stream);
  if (!replicas) co_return replicas.error();
  req.replicas = *replicas;
  co_return req;
}

Task<Result<PinResponse>> PinCodec::read_response(std::string_view, AsyncStream& stream) {
  auto status = co_await read_u8(stream);
  if (!status) co_return status.error();
  // No range check here: a byte such as 9 is kept as it came, and pin_status_name turns it into
  // "Unknown".
  co_return PinResponse{*status};
}

Task<Status> PinCodec::write_request(std::string_view, AsyncStream& stream, PinRequest request) {
  if (auto st = co_await write_string(stream, request.cid); !st) co_return st;
  if (auto st = co_await write_u32(stream, request.replicas); !st) co_return st;
  co_return co_await stream.close_write();
}

Task<Status> PinCodec::write_response(std::string_view, AsyncStream& stream, PinResponse response) {
  if (auto st = co_await write_u8(stream, response.status); !st) co_return st;
  co_return co_await stream.close_write();
}

}  // namespace quorbelle::wire
