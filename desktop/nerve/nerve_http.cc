/*
 * Turns nerve lines into base addresses, builds request URLs on them and performs the GETs. The
 * blocking path is fetch, which http_get hands to counted_blocking so that coroutines can await
 * it; nerve_group_name is built on that. A separate blocking call, probe, reduces an exchange to
 * two flags and drops the error text. Both create a client per request, with an address filter
 * made from the very URL they request, so nothing is shared between requests.
 */
#include "desktop/nerve/nerve_http.h"

#include <fmt/format.h>

#include "core/base/bytes.h"
#include "core/base/encoding.h"
#include "core/wire/nerve_messages.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/platform/http_client.h"

namespace quorbelle::desktop::nerve {

// The result is a view into the caller's text, which must outlive it.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string nerve_base_address(std::string_view line) {
  if (line.size() >= 4 && line.starts_with("http")) return std::string(without_trailing_slashes(line));
  return fmt::format("http://{}", line);
}

std::vector<std::string> nerve_endpoints(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  for (const std::string& line : discovery::read_list_file(data_dir / kNerveNodesFile)) {
    out.push_back(nerve_base_address(line));
  }
  return out;
}

bool is_acceptable_nerve_line(std::string_view line) {
  for (const char c : line) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and be
    // refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  if (const auto scheme_end = line.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = line.substr(0, scheme_end);
    return scheme == "http" || scheme == "https";
  }
  // No "://": a host, with a port after its ":" if any ("javascript:..." is not one).
  if (line.starts_with('[')) return true;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view port = line.substr(colon + 1, line.find('/', colon) - colon - 1);
  return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Works byte by byte, so "/" becomes "%2F" and a two-byte UTF-8 character becomes two escapes. The
// unsigned value keeps both table indexes within 0 to 15.
std::string url_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string group_request_url(std::string_view base, std::string_view group_id) {
  return fmt::format("{}/group?id={}", base, url_component(group_id));
}

std::string messages_request_url(std::string_view base, std::string_view group_id, std::int64_t after, int limit) {
  return fmt::format("{}/messages?group_id={}&after={}&limit={}", base, url_component(group_id), after, limit);
}

// Succeeds only with a success status and a body read without error, so a partly read body is
// never returned as text. A failed request keeps its own error code; the other failures become
// kIo.
Result<std::string> fetch(const std::string& url, GetLimits limits) {
  auto client = platform::HttpClient::create({.total = limits.total,
                                              .max_body = limits.max_body,
                                              .address_allowed = platform::remote_host_filter(url)});
  if (!client) return Error(ErrorCode::kIo, fmt::format("HTTP client error: {}", client.error().message()));
  auto response = (*client)->get(url);
  if (!response) {
    return Error(response.error().code(), fmt::format("HTTP request failed: {}", response.error().message()));
  }
  if (!response->is_success()) return Error(ErrorCode::kIo, fmt::format("HTTP {}", response->status_text));
  if (response->body_error) {
    return Error(ErrorCode::kIo, fmt::format("Failed to read response: {}", response->body_error->message()));
  }
  return std::move(response->body);
}

ProbeResult probe(const std::string& url, std::chrono::milliseconds limit) {
  auto client = platform::HttpClient::create(
      {.total = limit, .max_body = kSmallBodyLimit, .address_allowed = platform::remote_host_filter(url)});
  if (!client) return {};
  auto response = (*client)->get(url);
  if (!response) return {};
  // An error status such as 404 counts as answered but not alive, as does a success whose body
  // could not be read.
  return {.alive = response->is_success() && !response->body_error, .answered = true};
}

runtime::Task<Result<std::string>> http_get(std::string url, GetLimits limits) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such a capture twice.
  auto request = [url, limits]() -> Result<std::string> { return fetch(url, limits); };
  Result<std::string> answer = co_await commands::counted_blocking(std::move(request));
  co_return answer;
}

// Asks the bases one after another and stops at the first non-empty name. A failed request, an
// unreadable answer or an empty name moves on to the next base, and a malformed group id returns
// before any request is made.
runtime::Task<std::optional<std::string>> nerve_group_name(std::vector<std::string> bases,
                                                           std::string group_id) {
  if (!is_lower_hex_id(group_id)) co_return std::nullopt;
  for (const std::string& base : bases) {
    auto body = co_await http_get(group_request_url(base, group_id), {.max_body = kSmallBodyLimit});
    if (!body) continue;
    auto name = wire::json_name_field(as_bytes(*body));
    if (name && !name->empty()) co_return name;
  }
  co_return std::nullopt;
}

}  // namespace quorbelle::desktop::nerve
