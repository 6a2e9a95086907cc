/*
 * Turns a Range field into byte positions and builds HTTP response heads as complete strings, each
 * ending in the blank line that closes the header section. parse_range_header reads the field,
 * resolve_range fits the result to a file size, and the positions it gives are what
 * head_file_range prints. Heads for stored files first pass the MIME type through
 * header_safe_mime, then derive the guard fields from that checked text. No mutable state is
 * shared, so apart from this data flow the functions can be called in any order.
 */
#include "core/media/server/http_head.h"

#include <limits>

#include <fmt/format.h>

#include "core/media/media_paths.h"

namespace quorbelle::media::server {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not a token, so a type with nothing before or after its slash fails in
// header_safe_mime. A second slash fails too, since '/' is not a tchar: "a/b/c" has the subtype
// "b/c".
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Digits only; saturates at the largest value instead of failing.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test is v * 10 + d > kMax, rearranged so that it cannot overflow itself. Once v is kMax
    // it stays there, but the loop goes on so that a later non-digit still rejects the text.
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
  }
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kConnectionClose = "Connection: close\r\n";
constexpr std::string_view kNoSniffSandbox = "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";

// The fields that keep a stored file from acting as a page of this origin.
std::string stored_file_guard(std::string_view safe_mime) {
  std::string out(kNoSniffSandbox);
  if (!shown_inline(safe_mime)) out += "Content-Disposition: attachment\r\n";
  return out;
}

// Who may read: the page, by CORS; and no other origin may embed the answer
// (an <img> or <video> of another site's page fails whatever it asked for).
std::string cors(std::string_view origin) {
  // Both fields are written or neither. The origin goes in as given, so is_valid_origin has to be
  // applied to it beforehand.
  if (origin.empty()) return {};
  return fmt::format("Access-Control-Allow-Origin: {}\r\nCross-Origin-Resource-Policy: same-origin\r\n", origin);
}

}  // namespace

std::optional<ByteRange> parse_range_header(std::string_view value) {
  value = trim_ows(value);
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || !iequals(value.substr(0, eq), "bytes")) return std::nullopt;
  std::string_view set = value.substr(eq + 1);
  // The list rule allows empty elements; more than one real range is a
  // multi-range request, which we answer whole.
  std::optional<std::string_view> only;
  while (true) {
    const auto comma = set.find(',');
    // Without a comma, substr takes the rest of the set, so the last element takes the same path
    // before the loop ends.
    std::string_view element = trim_ows(set.substr(0, comma));
    if (!element.empty()) {
      if (only) return std::nullopt;
      only = element;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!only) return std::nullopt;
  // Splitting at the first dash leaves any further dash in `last`, where parse_position rejects
  // it: "1-2-3" gives "1" and "2-3".
  const auto dash = only->find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = only->substr(0, dash);
  const std::string_view last = only->substr(dash + 1);
  ByteRange out;
  // A lone "-" also lands here and fails, because parse_position takes no empty text. For a real
  // suffix `start` stays 0, and resolve_range looks at `suffix` before it.
  if (first.empty()) {
    auto n = parse_position(last);
    if (!n) return std::nullopt;
    out.suffix = *n;
    return out;
  }
  auto start = parse_position(first);
  if (!start) return std::nullopt;
  out.start = *start;
  if (!last.empty()) {
    auto end = parse_position(last);
    // Two oversized positions both saturate, compare equal and pass; resolve_range then finds such
    // a start beyond the file.
    if (!end || *end < *start) return std::nullopt;
    out.end = *end;
  }
  return out;
}

ResolvedRange resolve_range(const std::optional<ByteRange>& range, std::uint64_t size) {
  using Kind = ResolvedRange::Kind;
  // Size 0 must be handled before the size - 1 below, which would wrap around. The result is
  // kWhole with first and last both 0, the same positions as a one-byte file, so callers have to
  // look at the size.
  if (!range || size == 0) return {Kind::kWhole, 0, size == 0 ? 0 : size - 1};
  if (range->suffix) {
    if (*range->suffix == 0) return {Kind::kUnsatisfiable};
    // Capping the suffix at the size keeps size - n from wrapping: of 1000 bytes, a suffix of 5000
    // gives 0-999 and one of 100 gives 900-999.
    const std::uint64_t n = std::min(*range->suffix, size);
    return {Kind::kPart, size - n, size - 1};
  }
  if (range->start >= size) return {Kind::kUnsatisfiable};
  const std::uint64_t last = range->end ? std::min(*range->end, size - 1) : size - 1;
  return {Kind::kPart, range->start, last};
}

std::string header_safe_mime(std::string_view mime) {
  const auto semi = mime.find(';');
  const std::string_view essence = trim_ows(mime.substr(0, semi));
  const auto slash = essence.find('/');
  bool ok = slash != std::string_view::npos && is_token(essence.substr(0, slash)) &&
            is_token(essence.substr(slash + 1));
  if (ok && semi != std::string_view::npos) {
    // Parameters are checked by character only, not by grammar. This scan is what stops a CR or LF
    // placed after the semicolon, which the token checks do not look at.
    for (char c : mime.substr(semi)) {
      const auto u = static_cast<unsigned char>(c);
      if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) ok = false;
    }
  }
  if (!ok) return std::string(kDefaultMime);
  return std::string(mime);
}

bool is_valid_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep + 3 >= origin.size()) return false;
  for (char c : origin) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

bool shown_inline(std::string_view mime) {
  // Compares a lowercased copy because header_safe_mime keeps the case it was given: "IMAGE/PNG"
  // must still count as an image.
  std::string essence(trim_ows(mime.substr(0, mime.find(';'))));
  for (char& c : essence) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return essence.starts_with("image/") || essence.starts_with("video/") || essence.starts_with("audio/");
}

std::string head_not_found(std::string_view origin) {
  return fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}{}\r\n", cors(origin), kConnectionClose);
}

std::string head_debug_fetch_accepted(std::string_view origin) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n{}{}\r\n", cors(origin), kConnectionClose);
}

std::string head_object(std::string_view mime, std::uint64_t length, std::string_view origin) {
  const std::string safe = header_safe_mime(mime);
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Cache-Control: {}\r\n{}{}\r\n",
                     safe, length, cors(origin), kCacheImmutable, stored_file_guard(safe), kConnectionClose);
}

std::string head_cached_thumbnail(std::uint64_t length, std::string_view origin) {
  return head_object("image/jpeg", length, origin);
}

std::string head_playlist(std::uint64_t length, std::string_view origin) {
  // Uses the constant rather than stored_file_guard, which would add the attachment field because
  // this type is not image, video or audio.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: {}\r\n{}Cache-Control: "
      "no-cache\r\n{}{}\r\n",
      length, cors(origin), kNoSniffSandbox, kConnectionClose);
}

std::string head_whole_file(std::string_view mime, std::uint64_t length, std::string_view cache_control,
                            std::string_view origin) {
  const std::string safe = header_safe_mime(mime);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Accept-Ranges: bytes\r\nCache-Control: "
      "{}\r\n{}{}\r\n",
      safe, length, cors(origin), cache_control, stored_file_guard(safe), kConnectionClose);
}

std::string head_file_range(std::string_view mime, std::uint64_t first, std::uint64_t last, std::uint64_t total,
                            std::string_view cache_control, std::string_view origin) {
  const std::string safe = header_safe_mime(mime);
  // `last` is inclusive, hence the + 1: 10-20 is 11 bytes. Callers must pass first <= last, or the
  // unsigned subtraction wraps.
  return fmt::format(
      "HTTP/1.1 206 Partial Content\r\nContent-Type: {}\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n{}"
      "Accept-Ranges: bytes\r\nCache-Control: {}\r\n{}{}\r\n",
      safe, last - first + 1, first, last, total, cors(origin), cache_control, stored_file_guard(safe),
      kConnectionClose);
}

std::string head_range_not_satisfiable(std::uint64_t total, std::string_view origin) {
  return fmt::format(
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n{}Content-Length: 0\r\n{}\r\n", total,
      cors(origin), kConnectionClose);
}

}  // namespace quorbelle::media::server
