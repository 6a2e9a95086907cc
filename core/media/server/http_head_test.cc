// Range header parsing and resolution as RFC 9110 reads them, the MIME and
// origin checks that guard the heads, and the exact head bytes.
#include <gtest/gtest.h>

#include "core/media/server/http_head.h"

namespace quorbelle::media::server {
namespace {

using Kind = ResolvedRange::Kind;

// Each row is compared through the defaulted operator==, so start, end and suffix all have to
// match. A row that wants nullopt stands for a field the server ignores, not for an error answer.
TEST(RangeHeader, ParsesOneRangeAndIgnoresWhatTheRfcLetsUsIgnore) {
  struct Case {
    const char* value;
    std::optional<ByteRange> want;
  };
  // The ByteRange initialisers follow the field order start, end, suffix. The row with twenty
  // nines exceeds 64 bits and shows the saturation. The "+5" row shows that a sign is not a digit,
  // and in the last row the text after the dash, "9\r\nX-Evil: 1", fails for the same reason.
  const Case cases[] = {
      {"bytes=100-", ByteRange{100, std::nullopt, std::nullopt}},
      {"bytes=0-99", ByteRange{0, 99, std::nullopt}},
      {"  bytes=5-9  ", ByteRange{5, 9, std::nullopt}},
      {"Bytes=0-1", ByteRange{0, 1, std::nullopt}},  // the unit is case-insensitive
      {"bytes=-500", ByteRange{0, std::nullopt, 500}},
      {"bytes=0-99,", ByteRange{0, 99, std::nullopt}},  // empty list elements are allowed
      {"bytes=99999999999999999999-", ByteRange{UINT64_MAX, std::nullopt, std::nullopt}},
      {"bytes=0-99,200-299", std::nullopt},  // several ranges: answered whole
      {"bytes=500-100", std::nullopt},       // first above last: invalid
      {"bytes=a-9", std::nullopt},
      {"bytes=+5-9", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=5", std::nullopt},
      {"bytes=", std::nullopt},
      {"items=0-9", std::nullopt},
      {"bytes=0-9\r\nX-Evil: 1", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the rest of the table run after a failure, and the streamed
  // value names the row.
  for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.value), c.want) << c.value;
}

// Runs the parser and the resolver together, as a request would, so a row also shows what an
// ignored field turns into.
TEST(RangeHeader, ResolvesAgainstAThousandByteFile) {
  struct Case {
    const char* value;  // nullptr: no Range field
    Kind kind;
    std::uint64_t first, last;
  };
  // "bytes=0-" covers the whole file yet stays kPart, since the client did ask for a range.
  // "bytes=-0" asks for no bytes and is unsatisfiable, while "bytes=5-2" is malformed and
  // therefore yields the whole file instead.
  const Case cases[] = {
      {nullptr, Kind::kWhole, 0, 999},
      {"bytes=0-", Kind::kPart, 0, 999},
      {"bytes=10-20", Kind::kPart, 10, 20},
      {"bytes=999-", Kind::kPart, 999, 999},
      {"bytes=990-5000", Kind::kPart, 990, 999},
      {"bytes=-100", Kind::kPart, 900, 999},
      {"bytes=-5000", Kind::kPart, 0, 999},
      {"bytes=1000-", Kind::kUnsatisfiable, 0, 0},
      {"bytes=5000-", Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", Kind::kUnsatisfiable, 0, 0},
      {"bytes=5-2", Kind::kWhole, 0, 999},  // invalid: ignored
  };
  for (const auto& c : cases) {
    std::optional<ByteRange> r = c.value ? parse_range_header(c.value) : std::nullopt;
    const ResolvedRange got = resolve_range(r, 1000);
    EXPECT_EQ(got.kind, c.kind) << (c.value ? c.value : "none");
    // An unsatisfiable result carries no positions, so the zeros in those rows are fillers and are
    // not compared.
    if (c.kind != Kind::kUnsatisfiable) {
      EXPECT_EQ(got.first, c.first) << (c.value ? c.value : "none");
      EXPECT_EQ(got.last, c.last) << (c.value ? c.value : "none");
    }
  }
}

// A rejected type is replaced as a whole by the default; no part of the input is kept or repaired.
TEST(HeadText, MimeTypesFromStoredTextAreTokensOrNothing) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The rows with line breaks cover both checks: the first break sits in the subtype and fails as
  // a token character, the second sits in a parameter and fails the visible-ASCII scan. The last
  // row has UTF-8 bytes, which are no token characters either.
  const Case cases[] = {
      {"video/mp4", "video/mp4"},
      {"image/svg+xml", "image/svg+xml"},
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"video/mp4\r\nSet-Cookie: x=1", "application/octet-stream"},
      {"text/plain; a=\nb", "application/octet-stream"},
      {"video", "application/octet-stream"},
      {"/mp4", "application/octet-stream"},
      {"video/", "application/octet-stream"},
      {"vid eo/mp4", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"image/jp\xc3\xa9g", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_safe_mime(c.in), c.out) << c.in;
  // The guard fields must follow the replaced type, not the claimed one: "video/mp4" alone would
  // be inline, but the fallback type brings the attachment field. The empty origin also shows both
  // CORS fields left out.
  EXPECT_EQ(head_object("video/mp4\r\nX: y", 3, ""),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\nCache-Control: public, "
            "max-age=31536000, immutable\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nContent-Disposition: attachment\r\nConnection: close\r\n\r\n");
}

// Any scheme will do, as the app's own one shows. "*" fails because it has no "://", so the
// wildcard can never be named as an origin.
TEST(HeadText, OriginsAreCheckedBeforeTheyAreNamed) {
  EXPECT_TRUE(is_valid_origin("http://127.0.0.1:5173"));
  EXPECT_TRUE(is_valid_origin("quorbelle://app"));
  EXPECT_FALSE(is_valid_origin("*"));
  EXPECT_FALSE(is_valid_origin("http://a\r\nX: y"));
  EXPECT_FALSE(is_valid_origin("http://a b"));
  EXPECT_FALSE(is_valid_origin("http://"));
}

// Compares entire heads, including field order and the closing blank line, so adding or moving a
// field in a head function means changing the text here too.
TEST(HeadText, HeadsAreExactAndNameThePageOrigin) {
  const std::string o = "http://127.0.0.1:5173";
  struct Case {
    std::string got, want;
  };
  // The video and JPEG rows have no Content-Disposition because those types are inline, and the
  // playlist has none because its head never adds one. The 206 row pins the inclusive count: 10-20
  // gives Content-Length 11.
  const Case cases[] = {
      {head_not_found(o),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nAccess-Control-Allow-Origin: http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\n"
       "Connection: close\r\n\r\n"},
      {head_not_found(""), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {head_playlist(12, o),
       "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: 12\r\n"
       "Access-Control-Allow-Origin: http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n"},
      {head_cached_thumbnail(7, o),
       "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 7\r\nAccess-Control-Allow-Origin: "
       "http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\nCache-Control: public, max-age=31536000, immutable\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n"},
      {head_whole_file("video/mp4", 1000, kCacheImmutable, o),
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000\r\nAccess-Control-Allow-Origin: "
       "http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\nAccept-Ranges: bytes\r\nCache-Control: public, max-age=31536000, immutable\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n"},
      {head_file_range("video/mp4", 10, 20, 1000, kCacheNone, o),
       "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 11\r\nContent-Range: bytes "
       "10-20/1000\r\nAccess-Control-Allow-Origin: http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\nAccept-Ranges: bytes\r\nCache-Control: "
       "no-cache\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n"},
      {head_range_not_satisfiable(1000, o),
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nAccess-Control-Allow-Origin: "
       "http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace quorbelle::media::server
