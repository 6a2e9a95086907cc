#pragma once
// Plain HTTP(S) GET and POST through libcurl, bounded in time and in body size. Only http
// and https are spoken, redirects included. The call blocks its thread: run it on
// the blocking pool.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quorbelle::desktop::platform {

struct HttpLimits {
  // Connecting, sending, and receiving the answer and its body, all together.
  std::chrono::milliseconds total = std::chrono::seconds(15);
  // When set, the status line and headers must have arrived by then (counted from
  // the start, like `total`); a server that accepts and stays silent is given up
  // early while a slow body still has until `total`.
  std::optional<std::chrono::milliseconds> headers;
  // A body longer than this is not read to its end.
  std::size_t max_body = 64u << 20;
  // When set, every address the client is about to connect to (the first
  // request's and each redirect's, after name resolution) must pass; a refused
  // one fails the request like a refused connection. For hosts strangers name.
  std::function<bool(std::string_view ip)> address_allowed;
};

struct HttpResponse {
  long status = 0;
  // The status as people read it: "404 Not Found".
  std::string status_text;
  // Only for statuses 200 to 299: the whole body, or why it could not be read
  // whole (cut short, over the limit, out of time).
  std::string body;
  std::optional<Error> body_error;
  // The "Content-Type" header of the final answer as it came, without the
  // blanks around it; none when the answer had no such header.
  std::optional<std::string> content_type;

  bool is_success() const { return status >= 200 && status <= 299; }
};

// One reusable client (a libcurl easy handle). Not for two threads at once.
class HttpClient {
 public:
  // Fails when libcurl cannot make a handle.
  static Result<std::unique_ptr<HttpClient>> create(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The answer once its status line arrived; an error when none did (no
  // connection, refused, time limit, a scheme other than http or https).
  Result<HttpResponse> get(const std::string& url);
  // The same for a POST of `body` with the given content type.
  Result<HttpResponse> post(const std::string& url, std::string_view body, std::string_view content_type);

 private:
  Result<HttpResponse> perform(const std::string& url, const std::string_view* post_body,
                               std::string_view content_type);
  HttpClient(void* handle, HttpLimits limits) : handle_(handle), limits_(limits) {}
  void* handle_;
  HttpLimits limits_;
};

// "404 Not Found", or the bare number when the code has no common name.
std::string http_status_text(long status);

// The address (IPv4 or IPv6 text, as connected) of a host a stranger named: never
// unspecified, link-local, multicast or broadcast; loopback only with
// `allow_loopback`; private, shared (100.64/10) and unique-local only with
// `allow_private`. An IPv4-mapped IPv6 address is judged as its IPv4 address.
bool admissible_remote_address(std::string_view ip, bool allow_loopback, bool allow_private);

// Whether VIVUZUROZU_ALLOW_LOOPBACK is set: nodes and fakes on one machine (tests).
bool loopback_allowed_by_environment();

// Whether a host a stranger named may resolve to a private address (the user's
// setting, read at start; off until then).
void set_private_hosts_allowed(bool allowed);
bool private_hosts_allowed();

// The filter for every connection of a request to `url` whose host a stranger may
// have named (a nerve's, and wherever its answers redirect): the address passes
// admissible_remote_address, loopback as the environment allows and private
// addresses as the user allows, or it is the very address `url` names literally
// (an IP, or "localhost" for the loopback ones). So a nerve listed at a LAN or
// loopback address is still reached there, but no answer redirects the request to
// another such host, and no name is resolved into one.
std::function<bool(std::string_view ip)> remote_host_filter(std::string_view url);

}  // namespace quorbelle::desktop::platform
