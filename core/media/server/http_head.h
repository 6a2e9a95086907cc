#pragma once
// The text side of the local media server: the Range header as RFC 9110 reads
// it, the response heads the server writes as fixed text, and the checks that
// keep stored text (MIME types, the page's origin) from forging a head.
//
// Pure functions without sockets, so every byte of a head can be tested alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorbelle::media::server {

// One "bytes" range: `start`-`end` (end inclusive, absent for "start-"), or the
// last `suffix` bytes ("-suffix").
struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  std::optional<std::uint64_t> suffix;
  bool operator==(const ByteRange&) const = default;
};

// The value of a Range field. Nothing when the field is to be ignored, as RFC
// 9110 lets a server do: another unit, a malformed range set, a first position
// above the last one, or several ranges (we never send multipart answers). The
// unit is compared without regard to case; a number too large for 64 bits is
// taken as the largest, which no file reaches.
std::optional<ByteRange> parse_range_header(std::string_view value);

// A range applied to a representation of `size` bytes (size > 0).
struct ResolvedRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
ResolvedRange resolve_range(const std::optional<ByteRange>& range, std::uint64_t size);

// `mime` when it is "type/subtype" of HTTP tokens, optionally followed by
// parameters of visible ASCII; else "application/octet-stream". No CR, LF or
// other control character of stored text ever reaches a head.
std::string header_safe_mime(std::string_view mime);
// True for an origin the server may name in Access-Control-Allow-Origin:
// "scheme://host[:port]" of visible ASCII without spaces.
bool is_valid_origin(std::string_view origin);

// Fixed responses. The CORS field names the page's origin; an empty origin
// leaves the field out. Every head says "Connection: close": the server answers
// one request per connection, and a client that reused the socket would lose
// its next request.
std::string head_not_found(std::string_view origin);
std::string head_debug_fetch_accepted(std::string_view origin);
inline constexpr std::string_view kHeadMethodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHeadBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHeadForbidden =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHeadServerError =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

inline constexpr std::string_view kCacheImmutable = "public, max-age=31536000, immutable";
inline constexpr std::string_view kCacheNone = "no-cache";

// Whether the page shows this type itself (images, video, audio); any other
// stored file is served as a download.
bool shown_inline(std::string_view mime);

// Heads with fields; `mime` passes through header_safe_mime. A stored file is a
// peer's bytes: its heads forbid sniffing and running it as a page at this
// origin ("Content-Security-Policy: sandbox"), and a type the page does not show
// itself is sent as an attachment.
std::string head_object(std::string_view mime, std::uint64_t length, std::string_view origin);
std::string head_cached_thumbnail(std::uint64_t length, std::string_view origin);
std::string head_playlist(std::uint64_t length, std::string_view origin);
// 200 of a whole file (complete or partial: the cache field tells them apart).
std::string head_whole_file(std::string_view mime, std::uint64_t length, std::string_view cache_control,
                            std::string_view origin);
// 206 of first..last of a file of `total` bytes.
std::string head_file_range(std::string_view mime, std::uint64_t first, std::uint64_t last, std::uint64_t total,
                            std::string_view cache_control, std::string_view origin);
// 416 with "Content-Range: bytes */total".
std::string head_range_not_satisfiable(std::uint64_t total, std::string_view origin);

}  // namespace quorbelle::media::server
