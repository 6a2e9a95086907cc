#pragma once
// The identify message: what a peer says about itself (protobuf), sent with an
// unsigned-varint length in front.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::identify {

// Larger messages are refused before any of their bytes are read.
inline constexpr std::size_t kMaxMessageSize = 8192;

struct Info {
  std::optional<PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
};

// The protobuf body. Addresses that do not parse are left out; unknown fields are
// skipped; a malformed body or key is kInvalidData.
quorbelle::Bytes encode_info(const Info& info);
Result<Info> decode_info(quorbelle::ByteView body);

// The length-prefixed form on a stream; the reader refuses a length above
// kMaxMessageSize with kInvalidData ("identify message too large").
quorbelle::io::Task<Status> write_info(quorbelle::io::AsyncStream& stream, Info info);
quorbelle::io::Task<Result<Info>> read_info(quorbelle::io::AsyncStream& stream);

}  // namespace p2p::identify
