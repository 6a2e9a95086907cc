/*
 * Decides whether an address may be dialled, from its text, its first IPv4 component and a
 * process-wide list of local subnets. A census of the host's interfaces fills that list. Dial
 * checks and copies take the list's mutex shared, and replacements take it exclusively.
 */
#include "p2p/tcp/dial_filter.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/log/log.h"

namespace p2p::tcp {

namespace {

std::shared_mutex g_subnets_mutex;
std::vector<Subnet> g_subnets;

// The variable's presence counts, not its meaning: "0" also allows loopback, while a value that is
// not valid UTF-8 counts as unset. It is read anew on each call.
bool loopback_allowed() {
  const char* value = std::getenv(kAllowLoopbackEnv);
  if (value == nullptr) return false;
  return quorbelle::is_valid_utf8(value);
}

std::uint32_t prefix_mask(unsigned prefix) {
  // Both ends are handled apart, because shifting a 32-bit value by 32 is undefined and a prefix
  // above 32 would wrap the subtraction. For 24, 1 << 8 is 256, less one is 0xFF, inverted
  // 0xFFFFFF00.
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return ~((std::uint32_t{1} << (32 - prefix)) - 1);
}

std::string subnet_text(const Subnet& s) {
  return fmt::format("{}.{}.{}.{}/{}", s.first >> 24, (s.first >> 16) & 0xFF, (s.first >> 8) & 0xFF, s.first & 0xFF,
                     std::popcount(s.second));
}

}  // namespace

bool dial_filter_allows(const Multiaddr& address) {
  // Searching the whole text also catches an IPv6 part that follows a DNS name or a relay hop.
  if (address.to_string().find("/ip6/") != std::string::npos) return false;
  const Component* ip4 = nullptr;
  for (const auto& c : address.components()) {
    if (c.code == proto::kIp4) {
      ip4 = &c;
      break;
    }
  }
  if (ip4 == nullptr || ip4->value.size() != 4) return true;
  const auto& b = ip4->value;
  if (b[0] == 127) return loopback_allowed();
  std::uint32_t ip = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  std::shared_lock lock(g_subnets_mutex);
  if (ip == 0) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  // The masks keep the fixed bits of the second byte. 100.100.x.x gives 100 & 0xC0 = 64 and is
  // private, 100.128.x.x gives 128 and is not; 172.20.x.x gives 16 and matches, 172.32.x.x gives
  // 32.
  bool is_private = b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                    (b[0] == 192 && b[1] == 168);
  if (!is_private) return true;
  if (g_subnets.empty()) return true;
  return std::any_of(g_subnets.begin(), g_subnets.end(),
                     [ip](const Subnet& s) { return (ip & s.second) == s.first; });
}

std::vector<Subnet> census_subnets(const std::vector<std::pair<std::uint32_t, unsigned>>& interfaces) {
  std::vector<Subnet> out;
  for (const auto& [ip, prefix] : interfaces) {
    if ((ip >> 24) == 127 || ip == 0 || (ip >> 16) == 0xA9FE) continue;
    std::uint32_t mask = prefix_mask(prefix);
    out.emplace_back(ip & mask, mask);
  }
  // `unique` removes only neighbours, so the sort must come first. It also makes later list
  // comparisons independent of the order in which interfaces were found.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Subnet> local_subnets() {
  std::shared_lock lock(g_subnets_mutex);
  return g_subnets;
}

bool replace_local_subnets(std::vector<Subnet> subnets) {
  std::unique_lock lock(g_subnets_mutex);
  if (subnets == g_subnets) return false;
  g_subnets = std::move(subnets);
  return true;
}

void census_local_subnets() {
  std::vector<std::pair<std::uint32_t, unsigned>> interfaces;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_netmask == nullptr) continue;
      auto ip = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
      auto mask = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
      interfaces.emplace_back(ip, static_cast<unsigned>(std::popcount(mask)));
    }
    ::freeifaddrs(list);
  }
  auto subnets = census_subnets(interfaces);
  // Taken only after the interfaces are read, so dial checks do not wait for that; comparing,
  // logging and replacing then happen under one lock.
  std::unique_lock lock(g_subnets_mutex);
  if (subnets == g_subnets) return;
  std::string text;
  for (const auto& s : subnets) {
    if (!text.empty()) text += ", ";
    text += subnet_text(s);
  }
  if (text.empty()) text = "<ninguna>";
  quorbelle::log::info("quorbelle::node",
                       "[NET] Censo de subredes locales: {} ({} interfaz/es) — sólo se dialan IPv4 privadas dentro de estas",
                       text, subnets.size());
  g_subnets = std::move(subnets);
}

}  // namespace p2p::tcp
