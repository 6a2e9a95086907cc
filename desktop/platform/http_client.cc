/*
 * Runs blocking GET and POST requests on a libcurl handle and decides which addresses a request
 * may reach. Both verbs meet in perform, which resets the handle, hangs callbacks on it that share
 * one Transfer, runs it, and turns status, result code and flags into an HttpResponse or an Error.
 * The callbacks stop a transfer through their return value, so the reason is left in Transfer for
 * perform to read. The address half judges numeric IPs: remote_host_filter builds a predicate
 * that, once placed in HttpLimits, on_open_socket asks before it makes a socket.
 */
#include "desktop/platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

namespace quorbelle::desktop::platform {
namespace {

// State of one request. It lives on perform's stack, so the pointers the handle holds to it are
// good only until perform returns; the next call resets the handle before setting new ones.
// `headers_by` is empty when there is no headers limit or once a status has been seen.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool over_limit = false;
  std::optional<std::chrono::steady_clock::time_point> headers_by;
  bool headers_late = false;
  std::optional<std::string> content_type;
};

// Keeps the Content-Type of the last answer (a redirect's own headers are
// forgotten when the next status line comes).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->content_type.reset();
    return n;
  }
  // The colon is part of the name, so a longer header that merely starts with "content-type" does
  // not match. Header names are case-insensitive, hence the ASCII lowering below.
  constexpr std::string_view kName = "content-type:";
  if (line.size() < kName.size()) return n;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    const char c = line[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kName[i]) return n;
  }
  // What is left of "Content-Type: text/html \r\n" becomes "text/html": the line end has to go
  // first, or the blanks before it would not be at the back. If the header is repeated, the last
  // one wins.
  line.remove_prefix(kName.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  t->content_type = std::string(line);
  // libcurl takes any count other than the one it passed as a failure, so lines that are skipped
  // return `n` too.
  return n;
}

// libcurl calls this about once a second and on every read; it ends a transfer
// whose status line has not come by the headers' limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->headers_by) return 0;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) {
    // Any status disarms the limit, a redirect's included; from here on only the total time limit
    // applies, so a slow body is not cut off by this one.
    t->headers_by.reset();
    return 0;
  }
  if (std::chrono::steady_clock::now() < *t->headers_by) return 0;
  t->headers_late = true;
  // A nonzero return makes libcurl abort the transfer; `headers_late` lets perform report that as
  // a timeout and not as an I/O error.
  return 1;
}

// Takes the body of a successful answer, up to the limit; for any other status
// it stops the transfer at once (that body is never read).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return 0;
  const std::size_t n = size * count;
  // A chunk that would cross the limit is dropped whole: with a limit of 10 and 8 bytes held, 3
  // more give 11 and stop the transfer, while 2 more still fit. This also catches bodies whose
  // length was not announced.
  if (t->body.size() + n > t->max_body) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Opens the socket only for an address the caller allows.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  // `user` points at the client's own `limits_.address_allowed`, not at the Transfer. The check
  // sees the resolved address and not the host name, and CURL_SOCKET_BAD makes the connection
  // attempt fail.
  const auto* allowed = static_cast<const std::function<bool(std::string_view)>*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  } else if (address->family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  }
  if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr) return CURL_SOCKET_BAD;
  if (!(*allowed)(text)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

// Octets in written order. Loopback is settled by its own flag before the private ranges are
// looked at. The masks keep the top bits of the second octet: 172.31 gives 31 & 0xF0 = 16 and is
// private, 172.32 gives 32 and is not; 100.127 gives 127 & 0xC0 = 64 and is shared, 100.128 gives
// 128 and is not.
bool ipv4_allowed(const std::array<std::uint8_t, 4>& a, bool allow_loopback, bool allow_private) {
  if (a[0] == 0) return false;                                 // "this network", 0.0.0.0
  if (a[0] == 127) return allow_loopback;
  if (a[0] == 169 && a[1] == 254) return false;                // link-local
  if (a[0] >= 224) return false;                               // multicast, reserved, broadcast
  const bool is_private = a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
                          (a[0] == 100 && (a[1] & 0xC0) == 64);  // 100.64/10, carrier-grade NAT
  return !is_private || allow_private;
}

// Atomic, so the setting can be changed on one thread while requests on others read it.
std::atomic<bool> g_private_hosts_allowed{false};

// The address text as inet_ntop writes it, for a literal IPv4 or IPv6 address.
std::optional<std::string> canonical_ip(const std::string& text) {
  // Parsing and printing again gives one spelling per address, so plain string comparison works:
  // "0:0:0:0:0:0:0:1" and "::1" both come out as "::1".
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr) return out;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr) return out;
  return std::nullopt;
}

// The addresses the host part of `url` names by itself: its literal IP, or both
// loopback addresses for "localhost"; none for any other name.
std::vector<std::string> literal_addresses(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = std::string(authority.substr(1, close - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  std::string lower;
  for (const char c : host) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "localhost") return {"127.0.0.1", "::1"};
  if (auto ip = canonical_ip(host)) return {*ip};
  return {};
}

// Must run before the first easy handle is made; call_once keeps clients created on several
// threads from initialising libcurl twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `detail` is the request's error buffer, which libcurl may leave empty; the general text for the
// code stands in then.
std::string curl_text(CURLcode code, const char* detail) {
  if (detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

}  // namespace

std::string http_status_text(long status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 410: reason = "Gone"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: return std::to_string(status);
  }
  return fmt::format("{} {}", status, reason);
}

bool admissible_remote_address(std::string_view ip, bool allow_loopback, bool allow_private) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::array<std::uint8_t, 4> a{};
    // in_addr holds network byte order, so byte 0 is the first written octet on any machine.
    std::memcpy(a.data(), &v4, 4);
    return ipv4_allowed(a, allow_loopback, allow_private);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const std::uint8_t* b = v6.s6_addr;
  const bool mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return ipv4_allowed({b[12], b[13], b[14], b[15]}, allow_loopback, allow_private);
  const bool zero_head = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && b[15] == 0) return false;  // ::
  if (zero_head && b[15] == 1) return allow_loopback;
  if (b[0] == 0xFF) return false;                        // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return allow_private;      // fc00::/7
  return true;
}

bool loopback_allowed_by_environment() { return std::getenv("VIVUZUROZU_ALLOW_LOOPBACK") != nullptr; }

void set_private_hosts_allowed(bool allowed) { g_private_hosts_allowed.store(allowed); }
bool private_hosts_allowed() { return g_private_hosts_allowed.load(); }

std::function<bool(std::string_view ip)> remote_host_filter(std::string_view url) {
  // Read once per request: the environment and the setting do not change under it.
  const bool loopback = loopback_allowed_by_environment();
  const bool priv = private_hosts_allowed();
  return [named = literal_addresses(url), loopback, priv](std::string_view ip) {
    if (admissible_remote_address(ip, loopback, priv)) return true;
    const auto canonical = canonical_ip(std::string(ip));
    return canonical && std::find(named.begin(), named.end(), *canonical) != named.end();
  };
}

Result<std::unique_ptr<HttpClient>> HttpClient::create(HttpLimits limits) {
  global_init();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return Error(ErrorCode::kIo, "curl_easy_init failed");
  return std::unique_ptr<HttpClient>(new HttpClient(handle, limits));
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Result<HttpResponse> HttpClient::get(const std::string& url) { return perform(url, nullptr, {}); }

Result<HttpResponse> HttpClient::post(const std::string& url, std::string_view body, std::string_view content_type) {
  return perform(url, &body, content_type);
}

Result<HttpResponse> HttpClient::perform(const std::string& url, const std::string_view* post_body,
                                         std::string_view content_type) {
  CURL* h = static_cast<CURL*>(handle_);
  // Clears what the last call set; without it a GET after a POST would keep the POST options and
  // pointers to buffers that are gone.
  curl_easy_reset(h);
  Transfer transfer{h, limits_.max_body, {}, false, std::nullopt, false, std::nullopt};
  if (limits_.headers) transfer.headers_by = std::chrono::steady_clock::now() + *limits_.headers;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Refuses a body whose announced length is already too large; on_body counts the bytes that
  // really come.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_slist* headers = nullptr;
  std::string content_type_line;
  if (post_body != nullptr) {
    // The body is sent as it is, from the caller's buffer, which outlives the call.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    // A redirected POST stays a POST rather than turning into a GET without body.
    curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    content_type_line = fmt::format("Content-Type: {}", content_type);
    headers = curl_slist_append(headers, content_type_line.c_str());
    // An empty value removes the header: libcurl may otherwise send "Expect: 100-continue" and
    // wait for the server before sending the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  if (limits_.address_allowed) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &limits_.address_allowed);
  }
  if (limits_.headers) {
    // Progress callbacks are off by default, so on_progress would not run without this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }

  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call, so it must let go of the list before the list is freed, and
  // below of `detail` before that leaves the stack.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (status == 0 && transfer.headers_late) {
    return Error(ErrorCode::kTimeout, fmt::format("no answer within {} ms", limits_.headers->count()));
  }
  if (status == 0) {
    const ErrorCode code = rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kIo;
    return Error(code, curl_text(rc, detail));
  }
  HttpResponse response;
  response.status = status;
  response.status_text = http_status_text(status);
  response.content_type = std::move(transfer.content_type);
  // For other statuses on_body has stopped the transfer itself, so `rc` may hold a write error
  // that means nothing here.
  if (!response.is_success()) return response;
  // Checked before the general case, since a stop by on_body reaches `rc` only as a write error.
  if (transfer.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    response.body_error = Error(ErrorCode::kResourceExhausted,
                                fmt::format("response body larger than {} bytes", limits_.max_body));
  } else if (rc != CURLE_OK) {
    response.body_error =
        Error(rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kIo, curl_text(rc, detail));
  } else {
    response.body = std::move(transfer.body);
  }
  return response;
}

}  // namespace quorbelle::desktop::platform
