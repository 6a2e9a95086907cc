/*
 * Turns AutoNAT requests and answers into nested protobuf messages and back, and sends or reads
 * them on a stream with a length prefix. The outer message carries a type number and a body, a
 * dial in field 2 or a response in field 3. Decoding works inwards, picking the body that matches
 * the type before parsing it, while encoding builds the innermost part first. Unknown fields are
 * skipped at each level, and malformed input comes back as an error in the Result.
 */
#include "p2p/autonat/message.h"

#include "core/base/protobuf_writer.h"
#include "core/wire/protobuf.h"

namespace p2p::autonat {

namespace {

using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::wire::proto::ProtoReader;

constexpr std::uint64_t kTypeDial = 0;
constexpr std::uint64_t kTypeDialResponse = 1;

Error invalid(const std::string& what) { return Error(ErrorCode::kInvalidData, "autonat: " + what); }

using quorbelle::proto::append_bytes_field;
using quorbelle::proto::append_varint_field;

// A request without peer info or addresses still decodes, with those fields left empty, so the
// caller has to check for them. If the peer info is repeated, the last id wins and the addresses
// add up.
Result<Dial> decode_dial(ByteView body) {
  Dial dial;
  ProtoReader r(body, "Dial");
  while (r.next()) {
    if (r.tag() != 1) {
      r.skip();
      continue;
    }
    ByteView peer;
    r.read_view(peer, "peer");
    if (r.failed()) break;
    ProtoReader p(peer, "PeerInfo");
    while (p.next()) {
      ByteView value;
      switch (p.tag()) {
        case 1:
          p.read_view(value, "id");
          dial.peer_id.assign(value.begin(), value.end());
          break;
        case 2:
          p.read_view(value, "addrs");
          // This break leaves only the switch: addresses past the limit are read and dropped, and
          // a failed read is reported after the loop.
          if (p.failed() || dial.addresses.size() >= kMaxDialAddresses) break;
          // An address that does not parse is left out without failing the request, whereas
          // decode_response rejects its message for one.
          if (auto a = Multiaddr::from_bytes(value)) dial.addresses.push_back(std::move(*a));
          break;
        default:
          p.skip();
      }
    }
    if (p.failed()) return p.error();
  }
  if (r.failed()) return r.error();
  return dial;
}

Result<DialResponse> decode_response(ByteView body) {
  DialResponse response;
  // Kept optional to tell a missing status, which is an error, from an explicit 0, which is valid.
  std::optional<std::uint32_t> status;
  ProtoReader r(body, "DialResponse");
  while (r.next()) {
    switch (r.tag()) {
      case 1: {
        std::uint32_t v = 0;
        r.read_uint32(v, "status");
        status = v;
        break;
      }
      case 2:
        r.read_string(response.status_text, "statusText");
        break;
      case 3: {
        ByteView value;
        r.read_view(value, "addr");
        if (r.failed()) break;
        auto a = Multiaddr::from_bytes(value);
        if (!a) return invalid("bad address in response");
        response.address = std::move(*a);
        break;
      }
      default:
        r.skip();
    }
  }
  if (r.failed()) return r.error();
  if (!status) return invalid("response without status");
  // Checked before the cast so that a number outside this list, such as 102, becomes an error and
  // not an unnamed enum value.
  switch (*status) {
    case 0:
    case 100:
    case 101:
    case 200:
    case 300:
      response.status = static_cast<ResponseStatus>(*status);
      return response;
    default:
      return invalid("unknown response status");
  }
}

}  // namespace

Bytes encode_dial(const Dial& dial) {
  Bytes peer;
  append_bytes_field(peer, 1, dial.peer_id);
  for (const auto& a : dial.addresses) append_bytes_field(peer, 2, a.to_bytes());
  Bytes inner;
  append_bytes_field(inner, 1, peer);
  Bytes out;
  append_varint_field(out, 1, kTypeDial);
  append_bytes_field(out, 2, inner);
  return out;
}

Bytes encode_response(const DialResponse& response) {
  Bytes inner;
  // Written unconditionally, unlike the text and address, because decode_response rejects a
  // response without a status.
  append_varint_field(inner, 1, static_cast<std::uint32_t>(response.status));
  if (!response.status_text.empty()) {
    append_bytes_field(inner, 2,
              ByteView(reinterpret_cast<const std::uint8_t*>(response.status_text.data()), response.status_text.size()));
  }
  if (response.address) append_bytes_field(inner, 3, response.address->to_bytes());
  Bytes out;
  append_varint_field(out, 1, kTypeDialResponse);
  append_bytes_field(out, 3, inner);
  return out;
}

Result<Message> decode_message(ByteView body) {
  // Fields may come in any order, so they are collected first and the body is chosen after the
  // loop.
  std::optional<std::uint64_t> type;
  std::optional<ByteView> dial, response;
  ProtoReader r(body, "Message");
  while (r.next()) {
    ByteView value;
    switch (r.tag()) {
      case 1: {
        std::uint64_t v = 0;
        r.read_uint64(v, "type");
        type = v;
        break;
      }
      case 2:
        r.read_view(value, "dial");
        dial = value;
        break;
      case 3:
        r.read_view(value, "dialResponse");
        response = value;
        break;
      default:
        r.skip();
    }
  }
  if (r.failed()) return r.error();
  Message m;
  // An absent type does not count as 0: the empty optional matches neither constant. Type 0 with
  // only field 3 present also ends in the error below.
  if (type == kTypeDial && dial) {
    auto d = decode_dial(*dial);
    if (!d) return d.error();
    m.dial = std::move(*d);
    return m;
  }
  if (type == kTypeDialResponse && response) {
    auto decoded = decode_response(*response);
    if (!decoded) return decoded.error();
    m.response = std::move(*decoded);
    return m;
  }
  return invalid("message without a body of its type");
}

quorbelle::io::Task<quorbelle::Status> write_message(quorbelle::io::AsyncStream& stream, Bytes body) {
  co_return co_await quorbelle::io::write_length_prefixed(stream, std::move(body));
}

quorbelle::io::Task<Result<Message>> read_message(quorbelle::io::AsyncStream& stream) {
  auto body = co_await quorbelle::io::read_length_prefixed(stream, kMaxMessageSize, "autonat message");
  if (!body) co_return body.error();
  co_return decode_message(*body);
}

}  // namespace p2p::autonat
