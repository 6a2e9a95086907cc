#pragma once
// The address under which the internet sees this node, learnt once per start from
// IP-echo services over HTTPS (a plain GET answered with the caller's address).
// Hole punching needs it behind a home router, where every listener is private.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/task.h"
#include "desktop/platform/http_client.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::network {

namespace platform = quorbelle::desktop::platform;

// The three services, asked in this order; each is a setting of its own with the
// default beside it (an absent or empty setting gives the default).
inline constexpr std::string_view kIpEchoSettings[] = {"network:ip_echo_1", "network:ip_echo_2", "network:ip_echo_3"};
inline constexpr std::string_view kDefaultIpEchoUrls[] = {
    "https://api.ipify.org",
    "https://ifconfig.me/ip",
    "https://icanhazip.com",
};
// Replaces the three settings for one process: a comma-separated list, the empty
// text asking none (for test runs and machines that must not reach the internet).
inline constexpr const char* kIpEchoUrlsEnvVar = "QUORBELLE_IP_ECHO_URLS";

// The services from the environment variable (its value `env`, null when unset),
// else from the settings, each absent or empty setting giving its default.
std::vector<std::string> ip_echo_urls(store::Store& store, const char* env);

// Per service: 5 s for the status line and headers, 10 s more for the body.
platform::HttpLimits ip_echo_limits();

// The trimmed text when it is a dotted IPv4 address (at most 15 characters).
std::optional<std::string> parse_public_ipv4(std::string_view body);

// Asks the services one after another (the transfers run on the blocking pool) and
// keeps the first plausible answer; logs the outcome.
runtime::Task<std::optional<std::string>> discover_public_ip(std::vector<std::string> urls,
                                                             platform::HttpLimits limits = ip_echo_limits());

}  // namespace quorbelle::network
