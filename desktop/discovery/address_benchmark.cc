// The three address predicates over a million address texts beside a bare loop
// that looks for the same fixed substrings with std::string_view::find over the
// same texts, in the same run; the ratio is the predicates' time over the bare
// loop's (goal: at most 2). Built with the tree, never run by CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop/discovery/address_classification.h"

namespace {

using Clock = std::chrono::steady_clock;

double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// A mix like identify and discovery produce: public and private IPv4 over TCP and
// QUIC, IPv6 of several kinds, DNS names, relayed addresses.
std::vector<std::string> make_texts(std::size_t n) {
  std::mt19937 rng(7);
  const std::string peer = "/p2p/12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq";
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = rng() % 256, b = rng() % 256, c = rng() % 256;
    switch (rng() % 8) {
      case 0: out.push_back(fmt::format("/ip4/{}.{}.{}.{}/tcp/4001{}", a, b, c, i % 256, peer)); break;
      case 1: out.push_back(fmt::format("/ip4/192.168.{}.{}/udp/4001/quic-v1{}", b, c, peer)); break;
      case 2: out.push_back(fmt::format("/ip4/172.{}.{}.1/tcp/4001{}", b % 40, c, peer)); break;
      case 3: out.push_back(fmt::format("/ip6/2a01:4f8:{:x}:{:x}::1/tcp/4001{}", a, b, peer)); break;
      case 4: out.push_back(fmt::format("/ip6/fe80::{:x}:{:x}/udp/4001/quic-v1{}", a, b, peer)); break;
      case 5: out.push_back(fmt::format("/dns4/node{}.example.org/tcp/4001{}", a, peer)); break;
      case 6: out.push_back(fmt::format("/ip4/{}.{}.{}.9/tcp/4001{}/p2p-circuit{}", a, b, c, peer, peer)); break;
      default: out.push_back(fmt::format("/ip4/10.{}.{}.{}/tcp/4001{}", a, b, c, peer)); break;
    }
  }
  return out;
}

}  // namespace

int main() {
  using namespace quorbelle::discovery;
  const auto texts = make_texts(1'000'000);
  // The substrings the three predicates look for, as one bare loop would.
  static constexpr std::string_view kParts[] = {
      "/ip4/127.", "/ip4/10.", "/ip4/172.", "/ip4/192.168.", "/ip4/0.0.0.0", "/ip6/::1/", "/ip6/fe80:",
      "/ip6/",     "/ip6/fc",  "/ip6/fd",   "/ip6/2001:0:",  "/ip6/2002:"};
  std::size_t sink = 0;
  const double bare = best_of(5, [&] {
    for (const auto& t : texts) {
      const std::string_view v = t;
      for (std::string_view p : kParts) sink += v.find(p) != std::string_view::npos;
    }
  });
  const double predicates = best_of(5, [&] {
    for (const auto& t : texts) {
      sink += is_private_addr(t);
      sink += is_lan_addr(t);
      sink += is_non_global_ipv6(t);
    }
  });
  std::printf("address predicates, 1,000,000 texts: %.1f ms; bare find loop: %.1f ms; ratio %.2f (goal <= 2)\n",
              predicates * 1e3, bare * 1e3, predicates / bare);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
