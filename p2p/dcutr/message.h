#pragma once
// The DCUtR message (protobuf, proto2): a HolePunch of type CONNECT, carrying the
// sender's observed addresses, or SYNC; sent with an unsigned-varint length in
// front.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::dcutr {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Result;

inline constexpr const char* kProtocol = "/qrbl3/dcutr/1.0.0";
// Larger messages are refused before any of their bytes are read.
inline constexpr std::size_t kMaxMessageSize = 4096;
// Addresses kept from one message; the rest are dropped, as are those that do
// not parse.
inline constexpr std::size_t kMaxAddresses = 32;

struct HolePunch {
  enum class Type : std::uint32_t { kConnect = 100, kSync = 300 };
  Type type = Type::kConnect;
  std::vector<Multiaddr> addresses;
  bool operator==(const HolePunch&) const = default;
};

Bytes encode(const HolePunch& message);
// kInvalidData for a body that is not well-formed, or whose type is missing or
// neither CONNECT nor SYNC.
Result<HolePunch> decode(ByteView body);

quorbelle::io::Task<quorbelle::Status> write_message(quorbelle::io::AsyncStream& stream, HolePunch message);
quorbelle::io::Task<Result<HolePunch>> read_message(quorbelle::io::AsyncStream& stream);

}  // namespace p2p::dcutr
