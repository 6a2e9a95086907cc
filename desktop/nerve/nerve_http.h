#pragma once
// The nerves' HTTP interface, client side. A nerve is an always-on helper node
// outside this program; whatever it answers is an outside text. Only http and
// https are spoken (redirects included) and every answer body is bounded by what
// its path may hold: a refused connection, a status outside 200 to 299, a time-out
// or an unusable body is "no answer" from that nerve.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/task.h"

namespace quorbelle::desktop::nerve {

inline constexpr std::string_view kNerveNodesFile = "nerve_nodes.txt";
// Each request through http_get has this long, connecting and reading included.
inline constexpr std::chrono::seconds kNerveRequestLimit{15};
// "/health", "/version" and "/group" answer a few bytes; "/directory" and
// "/messages" lists.
inline constexpr std::size_t kSmallBodyLimit = 64u << 10;
inline constexpr std::size_t kLargeBodyLimit = 16u << 20;
// At most this many messages are asked of a nerve by the join's catch-up.
inline constexpr int kNerveHistoryLimit = 1000;

// The base address of a line of "nerve_nodes.txt": a line of at least four bytes
// that begins with "http" (case-sensitive, so "https" too) loses every trailing
// "/"; any other line gets "http://" put in front, unchanged.
std::string nerve_base_address(std::string_view line);
// The text without any "/" at its end.
std::string_view without_trailing_slashes(std::string_view text);
// The base addresses of the lines of "nerve_nodes.txt" in the data folder, in
// file order; none when the file is missing.
std::vector<std::string> nerve_endpoints(const std::filesystem::path& data_dir);

// Whether a line the user gives may name a nerve: no control character (a line
// break would make two lines of it), and either no scheme (host and port) or
// http:// or https://.
bool is_acceptable_nerve_line(std::string_view line);

// Percent-encodes everything but the unreserved characters of a URL.
std::string url_component(std::string_view text);
// "{base}/group?id={id}" and "{base}/messages?group_id={id}&after={after}&limit={limit}",
// the id percent-encoded (a well-formed group id is unchanged by it).
std::string group_request_url(std::string_view base, std::string_view group_id);
std::string messages_request_url(std::string_view base, std::string_view group_id, std::int64_t after = 0,
                                 int limit = kNerveHistoryLimit);

struct GetLimits {
  std::chrono::milliseconds total = kNerveRequestLimit;
  std::size_t max_body = kLargeBodyLimit;
};

// One blocking GET: the body of a 2xx answer, or "HTTP client error: {}", "HTTP
// request failed: {}", "HTTP {}" (the status) or "Failed to read response: {}".
Result<std::string> fetch(const std::string& url, GetLimits limits = {});
// The same on the blocking pool.
runtime::Task<Result<std::string>> http_get(std::string url, GetLimits limits = {});

// A health probe: alive for a 2xx answer whose body arrived whole within `limit`;
// answered whenever an HTTP status came back at all (the nerve was reached, so the
// network is up even when the nerve is not well).
struct ProbeResult {
  bool alive = false;
  bool answered = false;
};
ProbeResult probe(const std::string& url, std::chrono::milliseconds limit);

// Asks the nerves one after the other for the group's name; the first
// non-empty "name" wins. Nothing is asked for an id that is not a group id
// (64 lower-case hex characters): such text has no place in a nerve's URL.
runtime::Task<std::optional<std::string>> nerve_group_name(std::vector<std::string> bases,
                                                           std::string group_id);

}  // namespace quorbelle::desktop::nerve
