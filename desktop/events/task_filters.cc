/*
 * Copies CIDs and replica counts out of shared state into lists that own their strings, so they
 * stay valid after the caller's lock is released, and turns candidate ports into dial addresses.
 */
#include "desktop/events/task_filters.h"

#include <fmt/format.h>

namespace quorbelle::events {

std::vector<std::string> collect_recent_cids(const state::CidInstantList& recent) {
  std::vector<std::string> out;
  out.reserve(recent.size());
  for (const auto& [cid, at] : recent) out.push_back(cid);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> collect_at_risk_cids(
    const std::unordered_map<std::string, state::HealthEntry>& health) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // Hash map iteration gives the pairs no dependable order.
  for (const auto& [cid, entry] : health) {
    // The bound is strict: 4 replicas is listed, 5 is not, and 0 is listed too.
    if (entry.replicas < kAtRiskReplicas) out.emplace_back(cid, entry.replicas);
  }
  return out;
}

std::vector<std::uint16_t> filter_probe_ports(const std::vector<std::uint16_t>& ports,
                                              std::optional<std::uint16_t> health_port) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t p : ports) {
    // The empty check must come first, since dereferencing an empty optional is undefined.
    if (!health_port || p != *health_port) out.push_back(p);
  }
  return out;
}

std::vector<p2p::Multiaddr> build_probe_dial_addrs(const std::vector<std::uint16_t>& ports, std::string_view host,
                                                   std::string_view peer_id) {
  std::vector<p2p::Multiaddr> out;
  for (std::uint16_t p : ports) {
    // Skipped ports make the result shorter than `ports`, so indexes may not match.
    if (auto a = p2p::Multiaddr::from_string(fmt::format("/ip4/{}/tcp/{}/p2p/{}", host, p, peer_id))) {
      out.push_back(std::move(*a));
    }
  }
  return out;
}

}  // namespace quorbelle::events
