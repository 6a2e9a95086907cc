#pragma once
// The circuit relay v2 messages (protobuf with explicit presence), each sent with
// an unsigned-varint length in front: HopMessage between a client and its relay
// (reserve, connect, status), StopMessage from the relay to the destination of a
// circuit (connect, status).
//
// Peers' addresses and a reservation's relay addresses that do not parse are
// dropped, and at most kMaxAddresses of each are kept; what a relay sends is only
// ever dialled through the caller's own dial filter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::relay {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Result;
using quorbelle::crypto::PeerId;

inline constexpr const char* kHopProtocol = "/qrbl3/circuit/relay/0.2.0/hop";
inline constexpr const char* kStopProtocol = "/qrbl3/circuit/relay/0.2.0/stop";

// Larger messages are refused before any of their bytes are read.
inline constexpr std::size_t kMaxMessageSize = 4096;
inline constexpr std::size_t kMaxAddresses = 64;

enum class Status : std::uint32_t {
  kUnused = 0,
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
// "OK", "RESERVATION_REFUSED", ...
std::string status_name(Status status);

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addresses;
  bool operator==(const Peer&) const = default;
};

struct Reservation {
  std::uint64_t expire = 0;  // Unix time, seconds
  std::vector<Multiaddr> addresses;
  std::optional<Bytes> voucher;  // the signed envelope, kept as it came
  bool operator==(const Reservation&) const = default;
};

// What a relay allows a circuit: absent fields mean no limit.
struct Limit {
  std::optional<std::uint32_t> duration;  // seconds
  std::optional<std::uint64_t> data;      // bytes, each way
  bool operator==(const Limit&) const = default;
};

struct HopMessage {
  enum class Type : std::uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };
  Type type = Type::kReserve;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const HopMessage&) const = default;
};

struct StopMessage {
  enum class Type : std::uint32_t { kConnect = 0, kStatus = 1 };
  Type type = Type::kConnect;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const StopMessage&) const = default;
};

Bytes encode(const HopMessage& message);
Bytes encode(const StopMessage& message);
// kInvalidData for a body that is not well-formed, without a type or with one
// outside the enumeration, a status outside it, or a peer without a valid id.
Result<HopMessage> decode_hop(ByteView body);
Result<StopMessage> decode_stop(ByteView body);

quorbelle::io::Task<quorbelle::Status> write_message(quorbelle::io::AsyncStream& stream, Bytes body);
quorbelle::io::Task<Result<HopMessage>> read_hop(quorbelle::io::AsyncStream& stream);
quorbelle::io::Task<Result<StopMessage>> read_stop(quorbelle::io::AsyncStream& stream);

}  // namespace p2p::relay
