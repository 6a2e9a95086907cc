/*
 * Turns media requests and answers into bytes on a stream and back, for both versions of the
 * protocol. Writers build the header fields in memory and hand them to one shared helper, which
 * sends header, then payload, then closes the writing half; v1 readers need that close, since the
 * last field has no length. Readers take the fields in wire order and return at the first failure,
 * and a length is checked or cut to its bound before its field is read. No state is kept between
 * calls, so a stream has to stand at the first byte of its message.
 */
#include "core/media/media_codecs.h"

#include <algorithm>

#include "core/base/encoding.h"
#include "core/media/media_paths.h"
#include "core/wire/framing.h"

namespace quorbelle::media {
namespace {

using io::AsyncStream;
using io::Task;

// Writes the lowest bytes of v, highest first: 0x0102 in 2 bytes gives 01 02, in 4 bytes 00 00 01
// 02. Bits above the width are dropped, so the value has to fit it.
void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The header fields go out in one write, then the payload in another: the same
// bytes in the same order as field by field, with fewer stream calls.
Task<Status> write_message(AsyncStream& stream, Bytes header, ByteView payload) {
  // The header is owned here, but the payload is only a view: the caller has to keep its bytes
  // alive until this task ends. The writers do so by awaiting it while the message sits in their
  // own frame.
  Status st = co_await stream.write_all(header);
  if (!st) co_return st;
  if (!payload.empty()) {
    st = co_await stream.write_all(payload);
    if (!st) co_return st;
  }
  co_return co_await stream.close_write();
}

// The whole string is made before the first byte arrives, so callers check the length first.
// Length 0 reads nothing and gives an empty text.
Task<Result<std::string>> read_text(AsyncStream& stream, std::size_t length, const char* not_utf8) {
  std::string text(length, '\0');
  if (length > 0) {
    Status st = co_await io::read_exact(
        stream, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!st) co_return st.error();
  }
  if (!is_valid_utf8(text)) co_return invalid_data(not_utf8);
  co_return text;
}

// Shared by both v2 request kinds. A length of exactly 256 passes the bound and then fails as no
// CID, which keeps the too-long error apart from the malformed one.
Task<Result<std::string>> read_requested_cid(AsyncStream& stream) {
  auto len = co_await wire::read_u16(stream);
  if (!len) co_return len.error();
  if (*len > MediaV2Codec::kMaxCid) co_return invalid_data("CID too long");
  auto cid = co_await read_text(stream, *len, "invalid CID utf8");
  if (!cid) co_return cid.error();
  if (!is_cid(*cid)) co_return invalid_data("invalid cid");
  co_return std::move(*cid);
}

}  // namespace

Task<Result<MediaV1Request>> MediaV1Codec::read_request(std::string_view, AsyncStream& stream) {
  // There is no length field, so the end of the stream ends the CID; an empty stream gives an
  // empty text and fails as an invalid CID.
  auto bytes = co_await io::read_to_end(stream, kMaxRequest, "cid");
  if (!bytes) co_return bytes.error();
  std::string cid(bytes->begin(), bytes->end());
  if (!is_valid_utf8(cid)) co_return invalid_data("invalid utf8");
  if (!is_cid(cid)) co_return invalid_data("invalid cid");
  co_return MediaV1Request{std::move(cid)};
}

Task<Result<MediaV1Response>> MediaV1Codec::read_response(std::string_view, AsyncStream& stream) {
  auto len = co_await wire::read_u32(stream);
  if (!len) co_return len.error();
  if (*len > kMaxMime) co_return invalid_data("mime type too long");
  auto mime = co_await read_text(stream, *len, "invalid mime");
  if (!mime) co_return mime.error();
  // The data has no length of its own: all that follows the MIME text belongs to it, and nothing
  // at all is a valid empty answer.
  auto data = co_await io::read_to_end(stream, kMaxData, "media v1 data");
  if (!data) co_return data.error();
  co_return MediaV1Response{std::move(*mime), std::move(*data)};
}

Task<Status> MediaV1Codec::write_request(std::string_view, AsyncStream& stream, MediaV1Request request) {
  co_return co_await write_message(stream, to_bytes(request.cid), {});
}

Task<Status> MediaV1Codec::write_response(std::string_view, AsyncStream& stream, MediaV1Response response) {
  Bytes header;
  put_be(header, response.mime.size(), 4);
  put_text(header, response.mime);
  co_return co_await write_message(stream, std::move(header), response.data);
}

Task<Result<MediaV2Request>> MediaV2Codec::read_request(std::string_view, AsyncStream& stream) {
  // The kind is judged only once the CID is in, so a bad CID fails first.
  auto kind = co_await wire::read_u8(stream);
  if (!kind) co_return kind.error();
  auto cid = co_await read_requested_cid(stream);
  if (!cid) co_return cid.error();
  if (*kind == 0) co_return MediaV2Request{MediaV2Request::Meta{std::move(*cid)}};
  if (*kind != 1) co_return invalid_data("unknown request type");
  auto offset = co_await wire::read_u64(stream);
  if (!offset) co_return offset.error();
  auto length = co_await wire::read_u32(stream);
  if (!length) co_return length.error();
  co_return MediaV2Request{MediaV2Request::Chunk{std::move(*cid), *offset, *length}};
}

Task<Result<MediaV2Response>> MediaV2Codec::read_response(std::string_view, AsyncStream& stream) {
  auto kind = co_await wire::read_u8(stream);
  if (!kind) co_return kind.error();
  switch (*kind) {
    case 0: {
      auto size = co_await wire::read_u64(stream);
      if (!size) co_return size.error();
      auto len = co_await wire::read_u16(stream);
      if (!len) co_return len.error();
      if (*len > kMaxMime) co_return invalid_data("mime too long");
      auto mime = co_await read_text(stream, *len, "invalid mime");
      if (!mime) co_return mime.error();
      // Older answers end here; a missing or unreadable last byte means false.
      std::uint8_t last = 0;
      // read_some is used because the end of the stream is an answer here, where read_exact would
      // fail.
      auto n = co_await stream.read_some(std::span<std::uint8_t>(&last, 1));
      const bool from_lethe = n && *n == 1 && last == 1;
      co_return MediaV2Response{MediaV2Response::Meta{*size, std::move(*mime), from_lethe}};
    }
    case 1: {
      auto offset = co_await wire::read_u64(stream);
      if (!offset) co_return offset.error();
      auto len = co_await wire::read_u32(stream);
      if (!len) co_return len.error();
      // The bound itself, 4,195,328 bytes, is accepted; one more is refused before the payload is
      // read.
      if (*len > kMaxChunk) co_return invalid_data("chunk too large");
      auto data = co_await wire::read_payload(stream, *len);
      if (!data) co_return data.error();
      co_return MediaV2Response{MediaV2Response::Chunk{*offset, std::move(*data)}};
    }
    case 2: {
      auto len = co_await wire::read_u16(stream);
      if (!len) co_return len.error();
      // The rest of a longer text stays unread; the stream is dropped after this.
      const std::size_t take = std::min<std::size_t>(*len, kMaxErrorText);
      std::string text(take, '\0');
      if (take > 0) {
        Status st = co_await io::read_exact(
            stream, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        if (!st) co_return st.error();
      }
      // A broken text is replaced, not refused, so the requester still learns that the other side
      // answered with an error.
      if (!is_valid_utf8(text)) text = "unknown error";
      co_return MediaV2Response{MediaV2Response::Error{std::move(text)}};
    }
    default:
      co_return invalid_data("unknown response type");
  }
}

Task<Status> MediaV2Codec::write_request(std::string_view, AsyncStream& stream, MediaV2Request request) {
  Bytes header;
  if (const auto* meta = std::get_if<MediaV2Request::Meta>(&request.kind)) {
    header.push_back(0);
    put_be(header, meta->cid.size(), 2);
    put_text(header, meta->cid);
  } else {
    const auto& chunk = std::get<MediaV2Request::Chunk>(request.kind);
    header.push_back(1);
    put_be(header, chunk.cid.size(), 2);
    put_text(header, chunk.cid);
    put_be(header, chunk.offset, 8);
    put_be(header, chunk.length, 4);
  }
  co_return co_await write_message(stream, std::move(header), {});
}

Task<Status> MediaV2Codec::write_response(std::string_view, AsyncStream& stream, MediaV2Response response) {
  Bytes header;
  // Stays empty except for a CHUNK, whose data is sent from the response itself, without being
  // copied into the header.
  ByteView payload;
  if (const auto* meta = std::get_if<MediaV2Response::Meta>(&response.kind)) {
    header.push_back(0);
    put_be(header, meta->size, 8);
    put_be(header, meta->mime.size(), 2);
    put_text(header, meta->mime);
    header.push_back(meta->from_lethe ? 1 : 0);
  } else if (const auto* chunk = std::get_if<MediaV2Response::Chunk>(&response.kind)) {
    header.push_back(1);
    put_be(header, chunk->offset, 8);
    put_be(header, chunk->data.size(), 4);
    payload = chunk->data;
  } else {
    const auto& error = std::get<MediaV2Response::Error>(response.kind);
    // Cut at a byte count, not at a character: the reader copes with a split one.
    const std::size_t take = std::min(error.message.size(), kMaxErrorText);
    header.push_back(2);
    // The length sent is that of the cut text: a message of 2,000 bytes goes out with 1,024 here,
    // in step with the bytes that follow.
    put_be(header, take, 2);
    put_text(header, std::string_view(error.message).substr(0, take));
  }
  co_return co_await write_message(stream, std::move(header), payload);
}

}  // namespace quorbelle::media
