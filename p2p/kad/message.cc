/*
 * Converts Kademlia messages between their structs and protobuf bytes, and moves them over a
 * stream. Encoding works inside out: the record and each peer entry are serialised first, then
 * placed as byte fields of the outer message. Decoding mirrors this, giving each nested body a
 * reader of its own. The tags in the visit_fields overloads and in the decoders' switches must
 * agree, or a message would not survive a round trip. Tags without a case are skipped, so a
 * message with extra fields still decodes.
 */
#include "p2p/kad/message.h"

#include <string>

#include "core/wire/protobuf.h"

namespace p2p::kad {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::wire::proto::ProtoReader;

namespace {

constexpr std::uint32_t kPublisherTag = 666;
constexpr std::uint32_t kTtlTag = 777;

// Like the two structs below, this borrows its source by reference and owns only the converted
// parts, so it must not outlive the struct it was built from.
struct PeerFields {
  const PeerInfo& peer;
  std::vector<Bytes> addrs;
};

template <class Sink>
void visit_fields(const PeerFields& f, Sink& sink) {
  sink.bytes(1, f.peer.id.to_bytes());
  for (const auto& a : f.addrs) sink.bytes(2, a);
  sink.int32(3, static_cast<std::int32_t>(f.peer.connection));
}

struct RecordFields {
  const WireRecord& record;
  Bytes publisher;
};

template <class Sink>
void visit_fields(const RecordFields& f, Sink& sink) {
  sink.bytes(1, f.record.key);
  sink.bytes(2, f.record.value);
  sink.string(5, f.record.time_received);
  sink.bytes(kPublisherTag, f.publisher);
  // Tested for presence, not value: a ttl of 0 is still handed to the sink, an unset one is not.
  if (f.record.ttl_seconds) sink.uint32(kTtlTag, *f.record.ttl_seconds);
}

struct MessageFields {
  const Message& message;
  Bytes record;
  std::vector<Bytes> closer;
  std::vector<Bytes> providers;
};

template <class Sink>
void visit_fields(const MessageFields& f, Sink& sink) {
  sink.int32(1, static_cast<std::int32_t>(f.message.type));
  sink.bytes(2, f.message.key);
  sink.bytes(3, f.record);
  for (const auto& p : f.closer) sink.bytes(8, p);
  for (const auto& p : f.providers) sink.bytes(9, p);
}

Bytes encode_peer(const PeerInfo& peer) {
  PeerFields f{peer, {}};
  f.addrs.reserve(peer.addrs.size());
  for (const auto& a : peer.addrs) f.addrs.push_back(a.to_bytes());
  return quorbelle::wire::proto::encode_record(f);
}

// A peer entry whose id does not parse is dropped (nullopt); broken protobuf is an
// error for the whole message.
Result<std::optional<PeerInfo>> decode_peer(ByteView body) {
  ProtoReader r(body, "Message.Peer");
  Bytes id;
  // Kept raw until the loop ends: protobuf fields may come in any order, and the id decides
  // whether the entry is kept at all.
  std::vector<Bytes> addrs;
  std::int32_t connection = 0;
  while (r.next()) {
    switch (r.tag()) {
      case 1:
        r.read_bytes(id, "id");
        break;
      case 2: {
        Bytes a;
        r.read_bytes(a, "addrs");
        addrs.push_back(std::move(a));
        break;
      }
      case 3:
        r.read_int32(connection, "connection");
        break;
      default:
        r.skip();
    }
  }
  if (r.failed()) return r.error();
  auto peer = PeerId::from_bytes(id);
  // A successful result holding an empty optional, which lets decode_message tell a dropped entry
  // from an error.
  if (!peer) return std::optional<PeerInfo>();
  PeerInfo info{*peer, {}, ConnectionType::kNotConnected};
  // The range is checked before the cast; a value such as 7 leaves kNotConnected and the peer is
  // kept.
  if (connection >= 0 && connection <= 3) info.connection = static_cast<ConnectionType>(connection);
  for (const auto& a : addrs) {
    // An empty address names nowhere, and its empty field would vanish when the
    // entry is written again.
    auto parsed = Multiaddr::from_bytes(a);
    if (parsed && !parsed->empty()) info.addrs.push_back(std::move(*parsed));
  }
  return std::optional<PeerInfo>(std::move(info));
}

Result<WireRecord> decode_record(ByteView body) {
  ProtoReader r(body, "Record");
  WireRecord rec;
  Bytes time;
  Bytes publisher;
  bool have_ttl = false;
  std::uint32_t ttl = 0;
  while (r.next()) {
    switch (r.tag()) {
      case 1:
        r.read_bytes(rec.key, "key");
        break;
      case 2:
        r.read_bytes(rec.value, "value");
        break;
      case 5:
        // Read as bytes: a peer's odd time text is no reason to drop its record.
        r.read_bytes(time, "timeReceived");
        break;
      case kPublisherTag:
        r.read_bytes(publisher, "publisher");
        break;
      case kTtlTag:
        r.read_uint32(ttl, "ttl");
        // Records that the field was present, since a ttl of 0 would otherwise look the same as
        // none.
        have_ttl = true;
        break;
      default:
        r.skip();
    }
  }
  if (r.failed()) return r.error();
  rec.time_received.assign(time.begin(), time.end());
  if (!publisher.empty()) {
    // A publisher that does not parse is left unset and the record is still returned.
    if (auto p = PeerId::from_bytes(publisher)) rec.publisher = std::move(*p);
  }
  if (have_ttl) rec.ttl_seconds = ttl;
  return rec;
}

}  // namespace

std::string_view message_type_name(MessageType type) {
  switch (type) {
    case MessageType::kPutValue:
      return "PUT_VALUE";
    case MessageType::kGetValue:
      return "GET_VALUE";
    case MessageType::kAddProvider:
      return "ADD_PROVIDER";
    case MessageType::kGetProviders:
      return "GET_PROVIDERS";
    case MessageType::kFindNode:
      return "FIND_NODE";
    case MessageType::kPing:
      return "PING";
  }
  return "UNKNOWN";
}

Bytes encode_message(const Message& message) {
  MessageFields f{message, {}, {}, {}};
  if (message.record) {
    const auto& rec = *message.record;
    // An absent publisher becomes empty bytes, which decode_record also takes as absent.
    RecordFields rf{rec, rec.publisher ? rec.publisher->to_bytes() : Bytes()};
    f.record = quorbelle::wire::proto::encode_record(rf);
  }
  f.closer.reserve(message.closer_peers.size());
  for (const auto& p : message.closer_peers) f.closer.push_back(encode_peer(p));
  f.providers.reserve(message.provider_peers.size());
  for (const auto& p : message.provider_peers) f.providers.push_back(encode_peer(p));
  return quorbelle::wire::proto::encode_record(f);
}

Result<Message> decode_message(ByteView body) {
  ProtoReader r(body, "Message");
  Message m;
  std::int32_t type = 0;
  while (r.next()) {
    switch (r.tag()) {
      case 1:
        r.read_int32(type, "type");
        break;
      case 2:
        r.read_bytes(m.key, "key");
        break;
      case 3: {
        Bytes nested;
        r.read_bytes(nested, "record");
        // This break leaves only the switch, so a half-read body is never parsed; the check after
        // the loop returns the error.
        if (r.failed()) break;
        auto rec = decode_record(nested);
        if (!rec) return rec.error();
        // A repeated record field replaces the earlier record whole; the two are not merged.
        m.record = std::move(*rec);
        break;
      }
      case 8:
      case 9: {
        const bool closer = r.tag() == 8;
        Bytes nested;
        r.read_bytes(nested, closer ? "closerPeers" : "providerPeers");
        if (r.failed()) break;
        auto peer = decode_peer(nested);
        if (!peer) return peer.error();
        if (*peer) (closer ? m.closer_peers : m.provider_peers).push_back(std::move(**peer));
        break;
      }
      default:
        r.skip();
    }
  }
  if (r.failed()) return r.error();
  // The upper bound is the last enumerator, so 5 passes and 6 is refused; a type added after kPing
  // must move it. A message without a type field keeps the initial 0 and decodes as kPutValue.
  if (type < 0 || type > static_cast<std::int32_t>(MessageType::kPing)) {
    return Error(ErrorCode::kInvalidData, "kademlia: unknown message type " + std::to_string(type));
  }
  m.type = static_cast<MessageType>(type);
  return m;
}

// The coroutine owns its message, but the stream is a reference the caller must keep alive until
// the task ends.
quorbelle::io::Task<Status> write_message(quorbelle::io::AsyncStream& stream, Message message) {
  Bytes body = encode_message(message);
  // The limit covers the body without its length prefix: 16384 bytes pass, 16385 fail before
  // anything is written.
  if (body.size() > kMaxMessageSize) co_return Error(ErrorCode::kInvalidArgument, "kademlia message too large");
  co_return co_await quorbelle::io::write_length_prefixed(stream, std::move(body));
}

quorbelle::io::Task<Result<Message>> read_message(quorbelle::io::AsyncStream& stream) {
  auto body = co_await quorbelle::io::read_length_prefixed(stream, kMaxMessageSize, "kademlia message");
  if (!body) co_return body.error();
  co_return decode_message(*body);
}

}  // namespace p2p::kad
