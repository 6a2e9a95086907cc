#pragma once
// The nerves' HTTP interface as the group commands use it: the base address of
// each line of "nerve_nodes.txt", the group and messages requests, and the
// bounded GET they go through. A nerve is always-on helper node; whatever it
// answers is taken as an outside text: a refused connection, a status outside
// 200 to 299, a time-out or an unusable body is "no answer" from that nerve.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/task.h"

namespace quorbelle::desktop::commands {

inline constexpr std::string_view kNerveNodesFile = "nerve_nodes.txt";
// Each nerve request has this long, connecting and reading included.
inline constexpr std::chrono::seconds kNerveRequestLimit{15};
// At most this many messages are asked of a nerve in one catch-up.
inline constexpr int kNerveHistoryLimit = 1000;

// An entry that begins with "http" loses every trailing "/"; any other entry
// (host and port) gets "http://" put in front.
std::string nerve_base_address(std::string_view entry);
// The base addresses of the lines of "nerve_nodes.txt" in the data folder, in
// file order; none when the file is missing.
std::vector<std::string> nerve_endpoints(const std::filesystem::path& data_dir);

// Percent-encodes everything but the unreserved characters of a URL.
std::string url_component(std::string_view text);
// "{base}/group?id={id}" and "{base}/messages?group_id={id}&after=0&limit=1000",
// the id percent-encoded (a well-formed group id is unchanged by it).
std::string group_request_url(std::string_view base, std::string_view group_id);
std::string messages_request_url(std::string_view base, std::string_view group_id);

// One GET on the blocking pool within 15 s: the body of a 2xx answer, or
// "HTTP client error: {}", "HTTP request failed: {}", "HTTP {}" (the status) or
// "Failed to read response: {}".
runtime::Task<Result<std::string>> http_get(std::string url);

// Asks the nerves one after the other for the group's name; the first
// non-empty "name" wins. Nothing is asked for an id that is not a group id
// (64 lower-case hex characters): such text has no place in a nerve's URL.
runtime::Task<std::optional<std::string>> nerve_group_name(std::vector<std::string> bases,
                                                           std::string group_id);

}  // namespace quorbelle::desktop::commands
