/*
 * Converts the handshake payload struct to protobuf bytes and back, building and parsing the
 * fields by hand. Decoding runs one field walker twice: over the outer message and, from inside
 * its visitor, over each embedded extensions message. The walker handles framing, while the
 * visitors decide which fields to store. The first error from either level stops both walks and
 * becomes the result of the decode.
 */
#include "p2p/noise/payload.h"

#include "core/base/protobuf_fields.h"
#include "core/base/protobuf_writer.h"
#include "core/base/varint.h"

namespace p2p::noise {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::invalid_data;
using quorbelle::Result;

namespace {

// The bytes member borrows from the input and stays empty for the other wire types, so a visitor
// must copy what it keeps.
struct Field {
  std::uint64_t number;
  unsigned wire;
  ByteView bytes;  // for length-delimited fields
};

// Walks the fields of one message; `visit` returns an error to stop with it.
template <class Visit>
quorbelle::Status walk(ByteView in, const char* what, Visit&& visit) {
  auto bad = [&](const char* why) { return invalid_data(std::string("noise payload: ") + what + ": " + why); };
  quorbelle::proto::FieldReader fields(in, quorbelle::proto::FieldReader::Varints::kLenient);
  while (fields.next()) {
    Field f{fields.number(), fields.wire_value(), {}};
    if (f.number == 0) return bad("field number 0");
    switch (f.wire) {
      case 0:
        if (!fields.skip()) return bad("truncated varint");
        break;
      case 1:
        if (!fields.skip()) return bad("truncated fixed64");
        break;
      case 5:
        if (!fields.skip()) return bad("truncated fixed32");
        break;
      case 2:
        if (!fields.read_length_delimited(f.bytes)) {
          return bad(fields.fault() == quorbelle::proto::FieldFault::kVarint ? "truncated length"
                                                                             : "length past the end");
        }
        break;
      default:
        return bad("unsupported wire type");
    }
    // The value has been consumed by now, so a visitor can ignore an unknown field by returning
    // success.
    if (auto st = visit(f); !st) return st;
  }
  // The loop ends both at the end of the input and on a broken tag; this check tells them apart.
  if (fields.failed()) return bad("truncated tag");
  return {};
}

}  // namespace

Bytes encode_payload(const HandshakePayload& payload) {
  Bytes out;
  quorbelle::proto::append_bytes_field(out, 1, payload.identity_key);
  quorbelle::proto::append_bytes_field(out, 2, payload.identity_sig);
  // Certificate hashes alone also produce the extensions field, and the peer then decodes a muxer
  // list that is present but empty.
  if (payload.stream_muxers || !payload.webtransport_certhashes.empty()) {
    Bytes ext;
    for (const auto& h : payload.webtransport_certhashes) quorbelle::proto::append_bytes_field(ext, 1, h);
    if (payload.stream_muxers) {
      for (const auto& m : *payload.stream_muxers) quorbelle::proto::append_bytes_field(ext, 2, quorbelle::as_bytes(m));
    }
    quorbelle::proto::append_bytes_field(out, 4, ext);
  }
  return out;
}

Result<HandshakePayload> decode_payload(ByteView bytes) {
  HandshakePayload p;
  auto wrong_type = invalid_data("noise payload: wrong wire type for a known field");
  auto st = walk(bytes, "handshake payload", [&](const Field& f) -> quorbelle::Status {
    // Only known fields have a fixed wire type. Tag 0x08 is field 1 with wire type 0, so it is
    // refused, while 0x38 is field 7 and passes.
    if (f.number == 1 || f.number == 2 || f.number == 4) {
      if (f.wire != 2) return wrong_type;
    }
    if (f.number == 1) {
      // Assigning rather than appending makes the last occurrence win when the field repeats.
      p.identity_key.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 2) {
      p.identity_sig.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 4) {
      // Repeated occurrences of an embedded message merge, as protobuf readers do.
      if (!p.stream_muxers) p.stream_muxers.emplace();
      return walk(f.bytes, "extensions", [&](const Field& e) -> quorbelle::Status {
        if ((e.number == 1 || e.number == 2) && e.wire != 2) return wrong_type;
        if (e.number == 1 || e.number == 2) {
          // Both lists share one limit, which also spans repeated extensions messages because the
          // lists outlive each nested walk. With 31 entries stored the next is accepted; with 32
          // it is refused.
          if (p.stream_muxers->size() + p.webtransport_certhashes.size() >= kMaxExtensionEntries) {
            return invalid_data("noise payload: too many extension entries");
          }
        }
        if (e.number == 1) p.webtransport_certhashes.emplace_back(e.bytes.begin(), e.bytes.end());
        if (e.number == 2) p.stream_muxers->emplace_back(quorbelle::as_chars(e.bytes));
        return {};
      });
    }
    return {};
  });
  if (!st) return st.error();
  return p;
}

}  // namespace p2p::noise
