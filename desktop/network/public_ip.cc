/*
 * Learns the node's public IPv4 address by asking echo services one after another until one
 * answers with a well-formed address. The list comes from an environment value or else from the
 * settings with built-in defaults, and each answer must pass a strict dotted-decimal check.
 * Failures along the way only move on to the next service; if none helps, the result is empty and
 * a warning is logged.
 */
#include "desktop/network/public_ip.h"

#include <cctype>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"

namespace quorbelle::network {

namespace {

constexpr std::string_view kTarget = "quorbelle_desktop";

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// One octet in dotted decimal: 1 to 3 digits, no leading zero, at most 255.
bool octet(std::string_view part) {
  // Three digits at most also keep `value` at 999 or below, so it cannot overflow.
  if (part.empty() || part.size() > 3) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  unsigned value = 0;
  for (char ch : part) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value <= 255;
}

}  // namespace

std::vector<std::string> ip_echo_urls(store::Store& store, const char* env) {
  std::vector<std::string> urls;
  // A given value replaces the settings entirely, even when it is empty: "a, ,b" gives two urls,
  // "" gives none, and then nothing is asked.
  if (env != nullptr) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      if (!item.empty()) urls.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return urls;
  }
  for (std::size_t i = 0; i < std::size(kIpEchoSettings); ++i) {
    auto value = store.settings().get_config(kIpEchoSettings[i]);
    // A failed read, a missing value and a blank one all fall back to the default at the same
    // index, so the two arrays must stay aligned.
    const bool set = value && *value && !trim(**value).empty();
    urls.emplace_back(set ? std::string(trim(**value)) : std::string(kDefaultIpEchoUrls[i]));
  }
  return urls;
}

platform::HttpLimits ip_echo_limits() {
  platform::HttpLimits limits;
  limits.headers = std::chrono::seconds(5);
  limits.total = std::chrono::seconds(15);
  limits.max_body = 4096;
  return limits;
}

std::optional<std::string> parse_public_ipv4(std::string_view body) {
  const std::string_view text = trim(body);
  if (text.size() > 15) return std::nullopt;
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = rest.find('.');
    // The first three parts need a dot after them and the last must have none: "1.2.3" fails at
    // the third part, "1.2.3.4.5" at the fourth.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    if (!octet(rest.substr(0, dot))) return std::nullopt;
    rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  return std::string(text);
}

runtime::Task<std::optional<std::string>> discover_public_ip(std::vector<std::string> urls,
                                                             platform::HttpLimits limits) {
  std::optional<std::string> found;
  auto client = platform::HttpClient::create(limits);
  if (client) {
    for (const std::string& url : urls) {
      // The request blocks, so it runs off the coroutine. Capturing by reference works because the
      // coroutine waits here, keeping `client` and `url` alive.
      auto answered = co_await runtime::spawn_blocking([&] { return (*client)->get(url); });
      if (!answered || answered->body_error) continue;
      found = parse_public_ipv4(answered->body);
      if (found) break;
    }
  }
  if (found) {
    log::info(kTarget, "[NAT] Discovered public IP: {}", *found);
  } else {
    log::warn(kTarget, "[NAT] Could not discover public IP — DCUtR hole punching may not work");
  }
  co_return found;
}

}  // namespace quorbelle::network
