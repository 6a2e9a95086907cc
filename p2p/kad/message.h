#pragma once
// The Kademlia RPC message (libp2p kad-dht protobuf), sent on a stream with an
// unsigned-varint length in front. Besides the standard fields a record may carry
// the publisher's peer id (field 666) and its remaining time to live in seconds
// (field 777), as rust-libp2p nodes send them; other peers skip both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::kad {

// A longer message is refused before any of its bytes are read.
inline constexpr std::size_t kMaxMessageSize = 16384;

enum class MessageType : std::int32_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class ConnectionType : std::int32_t {
  kNotConnected = 0,
  kConnected = 1,
  kCanConnect = 2,
  kCannotConnect = 3,
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::kNotConnected;
};

struct WireRecord {
  Bytes key;
  Bytes value;
  std::string time_received;  // RFC 3339, set by the sender of a stored record
  std::optional<PeerId> publisher;
  std::optional<std::uint32_t> ttl_seconds;
};

struct Message {
  MessageType type = MessageType::kPing;
  Bytes key;
  std::optional<WireRecord> record;
  std::vector<PeerInfo> closer_peers;
  std::vector<PeerInfo> provider_peers;
};

quorbelle::Bytes encode_message(const Message& message);
// Malformed protobuf is kInvalidData. Peers whose id does not parse and addresses
// that do not parse are left out (one bad entry does not spoil the answer); an
// unknown message type is kInvalidData.
Result<Message> decode_message(quorbelle::ByteView body);

quorbelle::io::Task<Status> write_message(quorbelle::io::AsyncStream& stream, Message message);
// Refuses a length above kMaxMessageSize with kInvalidData ("kademlia message too large").
quorbelle::io::Task<Result<Message>> read_message(quorbelle::io::AsyncStream& stream);

std::string_view message_type_name(MessageType type);

}  // namespace p2p::kad
