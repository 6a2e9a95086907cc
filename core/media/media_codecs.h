#pragma once
// The two media transfer protocols, one request and one answer per stream, each
// side closing its writing half after its message. Integers are big-endian.
//
// media v1 ("/qrbl3/media/1.0.0"): the request is the CID text filling the stream;
// the answer is u32 MIME length (at most 256), the MIME text, then the file bytes up
// to the end of the stream. MIME length 0 and no bytes means "not available".
//
// media v2 ("/qrbl3/media/2.0.0"):
//   request  kind u8 (0 META, 1 CHUNK), u16 CID length (at most 256), CID,
//            CHUNK only: u64 offset, u32 length
//   answer   0 META:  u64 size, u16 MIME length (at most 256), MIME, u8 from_lethe
//                     (a META ending before that byte reads as from_lethe false)
//            1 CHUNK: u64 offset, u32 data length (at most 4 MiB + 1 KiB), data
//            2 error: u16 text length, text (written cut to 1,024 bytes; a cut that
//                     is not UTF-8 reads as "unknown error")
//
// Only the readers enforce bounds, each before the field's buffer is made. The
// readers also refuse a requested CID that is not 64 lower-case hex digits
// ("invalid cid"), so a request can never name a path. Errors are kInvalidData
// with the texts below; a stream that ends inside a field is kUnexpectedEof.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"

namespace quorbelle::media {

inline constexpr std::string_view kMediaV1Protocol = "/qrbl3/media/1.0.0";
inline constexpr std::string_view kMediaV2Protocol = "/qrbl3/media/2.0.0";

struct MediaV1Request {
  std::string cid;
  bool operator==(const MediaV1Request&) const = default;
};

struct MediaV1Response {
  std::string mime;
  Bytes data;
  bool operator==(const MediaV1Response&) const = default;
};

struct MediaV2Request {
  struct Meta {
    std::string cid;
    bool operator==(const Meta&) const = default;
  };
  struct Chunk {
    std::string cid;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool operator==(const Chunk&) const = default;
  };
  std::variant<Meta, Chunk> kind;
  bool operator==(const MediaV2Request&) const = default;
};

// The error text of a media v2 answer for an HLS object that its holder is
// cutting again from the video it holds: there within seconds, so worth asking
// for again soon. It names neither "not found" nor a time-out, so a requester
// that does not know it takes it as any passing error.
inline constexpr std::string_view kMediaV2BeingPrepared = "busy: being prepared, ask again";

struct MediaV2Response {
  struct Meta {
    std::uint64_t size = 0;
    std::string mime;
    bool from_lethe = false;
    bool operator==(const Meta&) const = default;
  };
  struct Chunk {
    std::uint64_t offset = 0;
    Bytes data;
    bool operator==(const Chunk&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Meta, Chunk, Error> kind;
  bool operator==(const MediaV2Response&) const = default;
};

// The bytes an answer holds, as the budget of answers in flight counts them.
inline std::size_t answer_size(const MediaV1Response& r) { return r.mime.size() + r.data.size(); }
inline std::size_t answer_size(const MediaV2Response& r) {
  if (const auto* chunk = std::get_if<MediaV2Response::Chunk>(&r.kind)) return chunk->data.size();
  if (const auto* meta = std::get_if<MediaV2Response::Meta>(&r.kind)) return meta->mime.size();
  return std::get<MediaV2Response::Error>(r.kind).message.size();
}

struct MediaV1Codec {
  static constexpr std::uint32_t kMaxMime = 256;
  // A request longer than this cannot be a CID ("cid too large").
  static constexpr std::size_t kMaxRequest = 256;
  // The file bytes of one answer ("media v1 data too large"); whole-file answers
  // are for small files, larger ones travel in media v2 chunks.
  static constexpr std::size_t kMaxData = 256u << 20;

  // "cid too large", "invalid utf8", "invalid cid".
  static io::Task<Result<MediaV1Request>> read_request(std::string_view protocol, io::AsyncStream& stream);
  // "mime type too long", "invalid mime", "media v1 data too large".
  static io::Task<Result<MediaV1Response>> read_response(std::string_view protocol, io::AsyncStream& stream);
  // Writers take their message by value: the awaitable starts lazily.
  static io::Task<Status> write_request(std::string_view protocol, io::AsyncStream& stream, MediaV1Request request);
  static io::Task<Status> write_response(std::string_view protocol, io::AsyncStream& stream,
                                         MediaV1Response response);
};

struct MediaV2Codec {
  static constexpr std::uint16_t kMaxCid = 256;
  static constexpr std::uint16_t kMaxMime = 256;
  static constexpr std::uint32_t kMaxChunk = 4'195'328;
  static constexpr std::size_t kMaxErrorText = 1024;

  // "CID too long", "invalid CID utf8", "invalid cid", "unknown request type".
  static io::Task<Result<MediaV2Request>> read_request(std::string_view protocol, io::AsyncStream& stream);
  // "unknown response type", "mime too long", "invalid mime", "chunk too large".
  static io::Task<Result<MediaV2Response>> read_response(std::string_view protocol, io::AsyncStream& stream);
  static io::Task<Status> write_request(std::string_view protocol, io::AsyncStream& stream, MediaV2Request request);
  static io::Task<Status> write_response(std::string_view protocol, io::AsyncStream& stream,
                                         MediaV2Response response);
};

}  // namespace quorbelle::media
