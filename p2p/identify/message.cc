/*
 * Turns an Info into its protobuf body and back, and carries that body over a stream behind a
 * length prefix. write_info encodes before it writes; read_info checks the length against the
 * bound, reads the body and hands it to decode_info. The format is held by the two plain
 * functions, and the coroutines add only the framing.
 */
#include "p2p/identify/message.h"

#include <array>

#include "core/base/protobuf_fields.h"
#include "core/base/protobuf_writer.h"
#include "core/base/varint.h"

namespace p2p::identify {

using quorbelle::Bytes;
using quorbelle::ByteView;

namespace {

Error invalid(std::string what) { return Error(ErrorCode::kInvalidData, "identify: " + std::move(what)); }

void put_text(Bytes& out, std::uint32_t field, const std::string& text) {
  quorbelle::proto::append_bytes_field(out, field, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// The field numbers must stay equal to the cases in decode_info. Fields 1 and 4 are left out when
// their optional is empty.
Bytes encode_info(const Info& info) {
  Bytes out;
  if (info.public_key) quorbelle::proto::append_bytes_field(out, 1, info.public_key->encode());
  for (const auto& a : info.listen_addrs) quorbelle::proto::append_bytes_field(out, 2, a.to_bytes());
  for (const auto& p : info.protocols) put_text(out, 3, p);
  if (info.observed_addr) quorbelle::proto::append_bytes_field(out, 4, info.observed_addr->to_bytes());
  put_text(out, 5, info.protocol_version);
  put_text(out, 6, info.agent_version);
  return out;
}

Result<Info> decode_info(ByteView body) {
  Info info;
  quorbelle::proto::FieldReader fields(body, quorbelle::proto::FieldReader::Varints::kLenient);
  while (fields.next()) {
    const auto field = fields.number();
    ByteView value;
    // Wire types 0, 1 and 5 are stepped over before the field number is looked at, so field 5 sent
    // as a varint, for example, is ignored and not refused.
    switch (fields.wire_value()) {
      case 0:
        if (!fields.skip()) return invalid("bad varint");
        continue;
      case 1:
      case 5:
        if (!fields.skip()) return invalid("truncated field");
        continue;
      case 2:
        if (!fields.read_length_delimited(value)) {
          return invalid(fields.fault() == quorbelle::proto::FieldFault::kVarint ? "bad length" : "truncated field");
        }
        break;
      default:
        return invalid("unsupported wire type");
    }
    std::string text(value.begin(), value.end());
    // Fields 2 and 3 append on each occurrence; for the other known fields a later value replaces
    // an earlier one.
    switch (field) {
      case 1: {
        auto key = PublicKey::decode(value);
        if (!key) return invalid("bad public key: " + key.error().message());
        info.public_key = *key;
        break;
      }
      case 2:
        if (auto a = Multiaddr::from_bytes(value)) info.listen_addrs.push_back(std::move(*a));
        break;
      case 3:
        info.protocols.push_back(std::move(text));
        break;
      case 4:
        if (auto a = Multiaddr::from_bytes(value)) info.observed_addr = std::move(*a);
        break;
      case 5:
        info.protocol_version = std::move(text);
        break;
      case 6:
        info.agent_version = std::move(text);
        break;
      default:
        break;  // signed peer record and later fields
    }
  }
  // next() also returns false on an unreadable tag, so leaving the loop does not by itself prove
  // that the whole body was read.
  if (fields.failed()) return invalid("bad field tag");
  return info;
}

quorbelle::io::Task<Status> write_info(quorbelle::io::AsyncStream& stream, Info info) {
  co_return co_await quorbelle::io::write_length_prefixed(stream, encode_info(info));
}

quorbelle::io::Task<Result<Info>> read_info(quorbelle::io::AsyncStream& stream) {
  auto body = co_await quorbelle::io::read_length_prefixed(stream, kMaxMessageSize, "identify message");
  if (!body) co_return body.error();
  co_return decode_info(*body);
}

}  // namespace p2p::identify
