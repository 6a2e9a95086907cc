/*
 * Turns addresses that hold names into IP addresses and dials these through a wrapped transport.
 * resolve works through a queue: an address with a name is looked up and its replacements go to
 * the back, while one without names moves to the result. dial_with tries that result in order
 * until one connects; addresses without names skip the resolver.
 */
#include "p2p/dns/dns_transport.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

namespace p2p::dns {

namespace {

using quorbelle::Error;
using quorbelle::ErrorCode;

constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

bool is_dns(std::uint32_t code) {
  return code == proto::kDns || code == proto::kDns4 || code == proto::kDns6 || code == proto::kDnsAddr;
}

std::vector<Component> splice(const std::vector<Component>& in, std::size_t at, const std::vector<Component>& with) {
  std::vector<Component> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), with.begin(), with.end());
  out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at + 1), in.end());
  return out;
}

// Compared from the back; an empty tail matches any address.
bool ends_with(const std::vector<Component>& whole, const std::vector<Component>& tail) {
  return whole.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

}  // namespace

bool has_dns_component(const Multiaddr& address) {
  return std::any_of(address.components().begin(), address.components().end(),
                     [](const Component& c) { return is_dns(c.code); });
}

Task<Result<std::vector<Multiaddr>>> resolve(Resolver& resolver, Multiaddr address) {
  std::string original = address.to_string();
  std::deque<Multiaddr> pending{std::move(address)};
  std::vector<Multiaddr> out;
  int lookups = 0;
  std::optional<Error> first_error;
  while (!pending.empty() && out.size() < kMaxResolved) {
    Multiaddr next = std::move(pending.front());
    pending.pop_front();
    const auto& parts = next.components();
    auto it = std::find_if(parts.begin(), parts.end(), [](const Component& c) { return is_dns(c.code); });
    if (it == parts.end()) {
      // Two names may lead to the same address; it is kept once, at its first place, so it is not
      // dialled twice.
      if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(std::move(next));
      continue;
    }
    // Stops the whole resolution, but addresses already in `out` are still returned.
    if (lookups >= kMaxLookups) break;
    std::size_t at = static_cast<std::size_t>(it - parts.begin());
    std::string name = it->value_text();
    if (it->code == proto::kDnsAddr) {
      ++lookups;
      auto texts = co_await resolver.lookup_txt("_dnsaddr." + name);
      if (!texts) {
        // A failed lookup does not end the resolution; its error is reported only if no address is
        // found at all.
        if (!first_error) first_error = texts.error();
        continue;
      }
      std::vector<Component> tail(parts.begin() + static_cast<std::ptrdiff_t>(at + 1), parts.end());
      for (const auto& text : *texts) {
        if (text.rfind(kDnsaddrPrefix, 0) != 0) continue;
        auto resolved = Multiaddr::from_string(std::string_view(text).substr(kDnsaddrPrefix.size()));
        if (!resolved || !ends_with(resolved->components(), tail)) continue;
        std::vector<Component> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(at));
        // The record already ends with the tail, so the tail is not added again. For
        // /dnsaddr/boot.test/p2p/Q the record's own /p2p/Q is the one that stays.
        head.insert(head.end(), resolved->components().begin(), resolved->components().end());
        pending.emplace_back(std::move(head));
      }
      continue;
    }
    std::vector<Family> families;
    // /dns passes both tests and asks for IPv4 first, then IPv6; /dns4 and /dns6 each pass one.
    if (it->code != proto::kDns6) families.push_back(Family::kV4);
    if (it->code != proto::kDns4) families.push_back(Family::kV6);
    for (auto family : families) {
      ++lookups;
      auto ips = co_await resolver.lookup_ip(name, family);
      if (!ips) {
        if (!first_error) first_error = ips.error();
        continue;
      }
      // Queued rather than put in `out`, because a later component may be a name too.
      for (const auto& ip : *ips) pending.emplace_back(splice(parts, at, {Component::ip(ip)}));
    }
  }
  if (out.empty()) {
    if (first_error) co_return *first_error;
    co_return Error(ErrorCode::kNotFound, "no address resolved for " + original);
  }
  co_return out;
}

Result<std::unique_ptr<TransportListener>> DnsTransport::listen(const Multiaddr& address,
                                                                std::uint64_t listener_id) {
  if (has_dns_component(address)) return multiaddr_not_supported(address);
  return inner_->listen(address, listener_id);
}

Task<Result<RawConnection>> DnsTransport::dial(const Multiaddr& address) { return dial_with(address, false); }

Task<Result<RawConnection>> DnsTransport::dial_from_new_port(const Multiaddr& address) {
  return dial_with(address, true);
}

Task<Result<RawConnection>> DnsTransport::dial_with(const Multiaddr& address, bool new_port) {
  auto inner_dial = [&](const Multiaddr& a) { return new_port ? inner_->dial_from_new_port(a) : inner_->dial(a); };
  if (!has_dns_component(address)) co_return co_await inner_dial(address);
  auto resolved = co_await resolve(*resolver_, address);
  // Not found stays not found; other resolver errors become kIo.
  if (!resolved) co_return Error(resolved.error().code() == ErrorCode::kNotFound ? ErrorCode::kNotFound : ErrorCode::kIo,
                                 "resolving " + address.to_string() + ": " + resolved.error().message());
  // Addresses the wrapped transport cannot dial (refused by its filter, say)
  // leave the dial unsupported only when every address was.
  std::optional<Error> failure;
  for (const auto& ip_address : *resolved) {
    auto raw = co_await inner_dial(ip_address);
    if (raw) co_return raw;
    // The first error other than kUnsupported sticks. Errors kUnsupported, kIo, kUnsupported in
    // turn give kIo.
    if (!failure || failure->code() == ErrorCode::kUnsupported) failure = raw.error();
  }
  // resolve succeeds only with at least one address, so after the loop `failure` is set.
  co_return *failure;
}

}  // namespace p2p::dns
