#pragma once
// Pin requests ("/qrbl3/pin-request/1.0.0"): ask a nerve to keep a copy of a
// media file; the answer is one status byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/wire/framing.h"

namespace quorbelle::wire {

inline constexpr std::string_view kPinRequestProtocol = "/qrbl3/pin-request/1.0.0";

struct PinRequest {
  std::string cid;
  std::uint32_t replicas = 0;  // copies the sender knows of

  bool operator==(const PinRequest&) const = default;
};

// The status byte as sent; values 4 to 255 are kept and shown as "Unknown".
struct PinResponse {
  static constexpr std::uint8_t kAccepted = 0;
  static constexpr std::uint8_t kAlreadyStored = 1;
  static constexpr std::uint8_t kRejected = 2;
  static constexpr std::uint8_t kQueued = 3;

  std::uint8_t status = kRejected;

  bool operator==(const PinResponse&) const = default;
};

// "Accepted", "AlreadyStored", "Rejected", "Queued" or "Unknown".
std::string_view pin_status_name(std::uint8_t status);

struct PinCodec {
  static constexpr std::uint32_t kMaxCid = 512;

  static Task<Result<PinRequest>> read_request(std::string_view protocol, AsyncStream& stream);
  static Task<Result<PinResponse>> read_response(std::string_view protocol, AsyncStream& stream);
  static Task<Status> write_request(std::string_view protocol, AsyncStream& stream, PinRequest request);
  static Task<Status> write_response(std::string_view protocol, AsyncStream& stream, PinResponse response);
};

}  // namespace quorbelle::wire
