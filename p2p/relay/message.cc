/*
 * Turns the relay protocol's hop and stop messages into protobuf bytes and back, and moves them
 * over a stream with a length prefix. Decoding takes two passes: read_fields collects the
 * top-level fields as views into the body, then the embedded records are decoded into values of
 * their own. The two message kinds share that code and differ in their field numbers, which each
 * encode function and its decode counterpart must agree on. Unknown fields are skipped, while a
 * missing required field or an unknown type or status fails the whole message.
 */
#include "p2p/relay/message.h"

#include "core/base/protobuf_writer.h"
#include "core/wire/protobuf.h"

namespace p2p::relay {

namespace {

using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::proto::append_bytes_field;
using quorbelle::proto::append_varint_field;
using quorbelle::wire::proto::ProtoReader;

// The code matters to callers: the client answers a stop request that failed with kInvalidData as
// malformed, and drops other failures silently.
Error invalid(const std::string& what) { return Error(ErrorCode::kInvalidData, "relay: " + what); }

// Lists the accepted numbers one by one, so that a number such as 205 is never cast to a Status. A
// new status has to be added here and in status_name.
std::optional<Status> to_status(std::uint32_t v) {
  switch (v) {
    case 0:
    case 100:
    case 200:
    case 201:
    case 202:
    case 203:
    case 204:
    case 400:
    case 401:
      return static_cast<Status>(v);
    default:
      return std::nullopt;
  }
}

// Lenient on purpose of the list, not the message: an address that does not parse is dropped and
// the rest are kept. Dropped ones do not count towards kMaxAddresses, and addresses beyond it are
// ignored without an error.
void keep_address(std::vector<Multiaddr>& out, ByteView bytes) {
  if (out.size() >= kMaxAddresses) return;
  if (auto a = Multiaddr::from_bytes(bytes)) out.push_back(std::move(*a));
}

// A repeated field is written as one entry for each address under the same number, so an empty
// list writes nothing.
void put_addresses(Bytes& out, std::uint32_t field, const std::vector<Multiaddr>& addresses) {
  for (const auto& a : addresses) append_bytes_field(out, field, a.to_bytes());
}

Bytes encode_peer(const Peer& peer) {
  Bytes out;
  append_bytes_field(out, 1, peer.id.to_bytes());
  put_addresses(out, 2, peer.addresses);
  return out;
}

// Unset limits are left out instead of written as zero, so the reader can tell an absent limit
// from a limit of zero.
Bytes encode_limit(const Limit& limit) {
  Bytes out;
  if (limit.duration) append_varint_field(out, 1, *limit.duration);
  if (limit.data) append_varint_field(out, 2, *limit.data);
  return out;
}

Bytes encode_reservation(const Reservation& r) {
  Bytes out;
  append_varint_field(out, 1, r.expire);
  put_addresses(out, 2, r.addresses);
  if (r.voucher) append_bytes_field(out, 3, *r.voucher);
  return out;
}

Result<Peer> decode_peer(ByteView body) {
  // Optional, so that a missing id and an empty one give different errors. If the field is
  // repeated, the last one counts.
  std::optional<ByteView> id;
  std::vector<Multiaddr> addresses;
  ProtoReader r(body, "Peer");
  while (r.next()) {
    ByteView value;
    switch (r.tag()) {
      case 1:
        r.read_view(value, "id");
        id = value;
        break;
      case 2:
        r.read_view(value, "addrs");
        // After a failed read the value must not be used; the loop then ends and the reader's
        // error is returned below.
        if (!r.failed()) keep_address(addresses, value);
        break;
      default:
        r.skip();
    }
  }
  // The reader's own error comes first, since a body cut short could otherwise be reported as
  // merely lacking an id.
  if (r.failed()) return r.error();
  if (!id) return invalid("peer without an id");
  auto peer = PeerId::from_bytes(*id);
  if (!peer) return invalid("peer with an invalid id");
  return Peer{std::move(*peer), std::move(addresses)};
}

// Both fields are optional, so an empty body is a valid Limit with neither set. The duration is
// read as 32 bits and the data as 64.
Result<Limit> decode_limit(ByteView body) {
  Limit limit;
  ProtoReader r(body, "Limit");
  while (r.next()) {
    switch (r.tag()) {
      case 1: {
        std::uint32_t v = 0;
        r.read_uint32(v, "duration");
        // Set even if the read failed, which does no harm because the check after the loop then
        // discards the whole limit.
        limit.duration = v;
        break;
      }
      case 2: {
        std::uint64_t v = 0;
        r.read_uint64(v, "data");
        limit.data = v;
        break;
      }
      default:
        r.skip();
    }
  }
  if (r.failed()) return r.error();
  return limit;
}

Result<Reservation> decode_reservation(ByteView body) {
  Reservation res;
  // Tracks presence apart from the value, because an expiry of zero is a number the relay may send
  // and is not the same as none.
  bool expire = false;
  ProtoReader r(body, "Reservation");
  while (r.next()) {
    ByteView value;
    switch (r.tag()) {
      case 1:
        r.read_uint64(res.expire, "expire");
        expire = true;
        break;
      case 2:
        r.read_view(value, "addrs");
        if (!r.failed()) keep_address(res.addresses, value);
        break;
      case 3:
        r.read_view(value, "voucher");
        // Copied, because the view points into the message body, which does not outlive the read.
        // The content is kept as it came, without being examined.
        res.voucher = Bytes(value.begin(), value.end());
        break;
      default:
        r.skip();
    }
  }
  if (r.failed()) return r.error();
  if (!expire) return invalid("reservation without an expiry");
  return res;
}

// The fields both messages share, read from their own field numbers.
struct Fields {
  std::optional<std::uint32_t> type;
  // Views into the body given to read_fields, so they are valid only while that buffer lives; the
  // decode functions use them up before returning.
  std::optional<ByteView> peer, reservation, limit;
  std::optional<std::uint32_t> status;
};

// Field 1 is the type in both messages; the caller supplies the other numbers, which is why this
// is a chain of comparisons and not a switch. A field that occurs twice keeps its last value.
Result<Fields> read_fields(ByteView body, const char* record, std::uint32_t peer_tag, std::uint32_t reservation_tag,
                           std::uint32_t limit_tag, std::uint32_t status_tag) {
  Fields f;
  ProtoReader r(body, record);
  while (r.next()) {
    const std::uint32_t tag = r.tag();
    ByteView value;
    std::uint32_t v = 0;
    if (tag == 1) {
      r.read_uint32(v, "type");
      f.type = v;
    } else if (tag == peer_tag) {
      r.read_view(value, "peer");
      f.peer = value;
    } else if (tag == reservation_tag) {
      r.read_view(value, "reservation");
      f.reservation = value;
    } else if (tag == limit_tag) {
      r.read_view(value, "limit");
      f.limit = value;
    } else if (tag == status_tag) {
      r.read_uint32(v, "status");
      f.status = v;
    } else {
      r.skip();
    }
  }
  if (r.failed()) return r.error();
  if (!f.type) return invalid(std::string(record) + " without a type");
  return f;
}

// Decodes the embedded records and the status every message may carry.
template <class Message>
quorbelle::Status fill_common(const Fields& f, Message& m) {
  if (f.peer) {
    auto peer = decode_peer(*f.peer);
    if (!peer) return peer.error();
    m.peer = std::move(*peer);
  }
  if (f.limit) {
    auto limit = decode_limit(*f.limit);
    if (!limit) return limit.error();
    m.limit = *limit;
  }
  if (f.status) {
    auto status = to_status(*f.status);
    if (!status) return invalid("unknown status " + std::to_string(*f.status));
    m.status = *status;
  }
  return {};
}

}  // namespace

std::string status_name(Status status) {
  // There is no default case, so compilers can warn when an enumerator is added without a name.
  // The line after the switch covers values outside the enumeration.
  switch (status) {
    case Status::kUnused:
      return "UNUSED";
    case Status::kOk:
      return "OK";
    case Status::kReservationRefused:
      return "RESERVATION_REFUSED";
    case Status::kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::kPermissionDenied:
      return "PERMISSION_DENIED";
    case Status::kConnectionFailed:
      return "CONNECTION_FAILED";
    case Status::kNoReservation:
      return "NO_RESERVATION";
    case Status::kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case Status::kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN";
}

// The type is written even when it is the zero value: proto2 readers need it.
Bytes encode(const HopMessage& m) {
  // These numbers must match the arguments decode_hop gives to read_fields: peer 2, reservation 3,
  // limit 4, status 5.
  Bytes out;
  append_varint_field(out, 1, static_cast<std::uint32_t>(m.type));
  if (m.peer) append_bytes_field(out, 2, encode_peer(*m.peer));
  if (m.reservation) append_bytes_field(out, 3, encode_reservation(*m.reservation));
  if (m.limit) append_bytes_field(out, 4, encode_limit(*m.limit));
  if (m.status) append_varint_field(out, 5, static_cast<std::uint32_t>(*m.status));
  return out;
}

Bytes encode(const StopMessage& m) {
  // Not the hop numbering: with no reservation in between, the limit is field 3 here and 4 there,
  // and the status 4 instead of 5.
  Bytes out;
  append_varint_field(out, 1, static_cast<std::uint32_t>(m.type));
  if (m.peer) append_bytes_field(out, 2, encode_peer(*m.peer));
  if (m.limit) append_bytes_field(out, 3, encode_limit(*m.limit));
  if (m.status) append_varint_field(out, 4, static_cast<std::uint32_t>(*m.status));
  return out;
}

Result<HopMessage> decode_hop(ByteView body) {
  auto f = read_fields(body, "HopMessage", 2, 3, 4, 5);
  if (!f) return f.error();
  // Checked before the cast, so that the message never holds a type outside the enumeration: 0 to
  // 2 pass and 3 is an error.
  if (*f->type > 2) return invalid("unknown HopMessage type " + std::to_string(*f->type));
  HopMessage m;
  m.type = static_cast<HopMessage::Type>(*f->type);
  if (f->reservation) {
    auto res = decode_reservation(*f->reservation);
    if (!res) return res.error();
    m.reservation = std::move(*res);
  }
  auto common = fill_common(*f, m);
  if (!common) return common.error();
  return m;
}

Result<StopMessage> decode_stop(ByteView body) {
  // StopMessage has no reservation: field 0 never occurs on the wire.
  auto f = read_fields(body, "StopMessage", 2, 0, 3, 4);
  if (!f) return f.error();
  if (*f->type > 1) return invalid("unknown StopMessage type " + std::to_string(*f->type));
  StopMessage m;
  m.type = static_cast<StopMessage::Type>(*f->type);
  auto common = fill_common(*f, m);
  if (!common) return common.error();
  return m;
}

// The body is taken by value, so the coroutine owns the bytes while the write is suspended.
quorbelle::io::Task<quorbelle::Status> write_message(quorbelle::io::AsyncStream& stream, Bytes body) {
  co_return co_await quorbelle::io::write_length_prefixed(stream, std::move(body));
}

quorbelle::io::Task<Result<HopMessage>> read_hop(quorbelle::io::AsyncStream& stream) {
  // The size limit is handed to the reader along with a name for its errors. The body stays in
  // this frame until decoding is done, which keeps the views into it valid.
  auto body = co_await quorbelle::io::read_length_prefixed(stream, kMaxMessageSize, "relay hop message");
  if (!body) co_return body.error();
  co_return decode_hop(*body);
}

quorbelle::io::Task<Result<StopMessage>> read_stop(quorbelle::io::AsyncStream& stream) {
  auto body = co_await quorbelle::io::read_length_prefixed(stream, kMaxMessageSize, "relay stop message");
  if (!body) co_return body.error();
  co_return decode_stop(*body);
}

}  // namespace p2p::relay
