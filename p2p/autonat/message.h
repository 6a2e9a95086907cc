#pragma once
// The AutoNAT v1 messages (protobuf, proto2 field presence), sent with an
// unsigned-varint length in front: a Dial with the peer's id and addresses to dial
// back, and a DialResponse with a status, a text and the address that worked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::autonat {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Result;

// Larger messages are refused before any of their bytes are read.
inline constexpr std::size_t kMaxMessageSize = 4096;
// Addresses kept from one Dial; the rest are dropped.
inline constexpr std::size_t kMaxDialAddresses = 64;

enum class ResponseStatus : std::uint32_t {
  kOk = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

struct Dial {
  Bytes peer_id;                    // the requester's id as bytes
  std::vector<Multiaddr> addresses; // those that parse
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::kOk;
  std::string status_text;
  std::optional<Multiaddr> address;
};

struct Message {
  std::optional<Dial> dial;
  std::optional<DialResponse> response;
};

Bytes encode_dial(const Dial& dial);
Bytes encode_response(const DialResponse& response);
// kInvalidData for a body that is not well-formed, that carries neither a Dial
// nor a DialResponse matching its type, or a status outside the enumeration.
Result<Message> decode_message(ByteView body);

quorbelle::io::Task<quorbelle::Status> write_message(quorbelle::io::AsyncStream& stream, Bytes body);
quorbelle::io::Task<Result<Message>> read_message(quorbelle::io::AsyncStream& stream);

}  // namespace p2p::autonat
