/*
 * Turns HolePunch messages into protobuf bytes and back, and moves them over a stream with a
 * length in front. Writing encodes the whole body first; reading takes one bounded body and hands
 * it to decode, which judges the type only once the fields are read, so fields may come in any
 * order.
 */
#include "p2p/dcutr/message.h"

#include <optional>

#include "core/base/protobuf_writer.h"
#include "core/wire/protobuf.h"

namespace p2p::dcutr {

Bytes encode(const HolePunch& message) {
  Bytes out;
  quorbelle::proto::append_varint_field(out, 1, static_cast<std::uint32_t>(message.type));
  for (const auto& a : message.addresses) quorbelle::proto::append_bytes_field(out, 2, a.to_bytes());
  return out;
}

Result<HolePunch> decode(ByteView body) {
  HolePunch m;
  std::optional<std::uint32_t> type;
  quorbelle::wire::proto::ProtoReader r(body, "HolePunch");
  while (r.next()) {
    switch (r.tag()) {
      case 1: {
        std::uint32_t v = 0;
        r.read_uint32(v, "type");
        // A repeated type field overwrites the earlier one, so the last value counts.
        type = v;
        break;
      }
      case 2: {
        ByteView value;
        r.read_view(value, "ObsAddrs");
        // Past the bound, further addresses are still read off the body but not kept, so a long
        // list does not make the message fail.
        if (r.failed() || m.addresses.size() >= kMaxAddresses) break;
        if (auto a = Multiaddr::from_bytes(value)) m.addresses.push_back(std::move(*a));
        break;
      }
      default:
        r.skip();
    }
  }
  if (r.failed()) return r.error();
  if (!type) return quorbelle::Error(quorbelle::ErrorCode::kInvalidData, "dcutr: message without a type");
  // Checked before the cast below, so m.type holds only a declared enumerator.
  if (*type != 100 && *type != 300) {
    return quorbelle::Error(quorbelle::ErrorCode::kInvalidData, "dcutr: unknown message type " + std::to_string(*type));
  }
  m.type = static_cast<HolePunch::Type>(*type);
  return m;
}

quorbelle::io::Task<quorbelle::Status> write_message(quorbelle::io::AsyncStream& stream, HolePunch message) {
  co_return co_await quorbelle::io::write_length_prefixed(stream, encode(message));
}

quorbelle::io::Task<Result<HolePunch>> read_message(quorbelle::io::AsyncStream& stream) {
  auto body = co_await quorbelle::io::read_length_prefixed(stream, kMaxMessageSize, "dcutr message");
  if (!body) co_return body.error();
  co_return decode(*body);
}

}  // namespace p2p::dcutr
