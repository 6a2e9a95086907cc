#include "desktop/network/connection_strategies.h"

#include <algorithm>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/log/log.h"
#include "desktop/discovery/address_classification.h"
#include "p2p/swarm/swarm.h"

namespace quorbelle::network {

namespace {

constexpr const char* kLogTarget = "quorbelle_desktop::network";

std::uint32_t saturating_add(std::uint32_t value) { return value == UINT32_MAX ? value : value + 1; }

bool is_per_peer_strategy(std::string_view name) {
  return name.starts_with("DIRECT → ") || name.starts_with("RELAY → ");
}

// Elapsed whole seconds from `then` to `now`; a `then` in the future counts as 0.
std::int64_t whole_seconds_since(TimePoint then, TimePoint now) {
  if (now <= then) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

void set_strategy_status(ui::NetworkStatus& network, std::string_view name, std::string_view status,
                         std::string_view detail) {
  auto& list = network.strategies;
  for (auto& entry : list) {
    if (entry.name == name) {
      entry.status = std::string(status);
      entry.detail = std::string(detail);
      return;
    }
  }
  // One entry per peer and connection kind met would grow without end on a node
  // that runs for weeks; the oldest such entry is the least interesting one.
  if (list.size() >= kMaxStrategies) {
    auto oldest = std::find_if(list.begin(), list.end(), [](const auto& e) { return is_per_peer_strategy(e.name); });
    if (oldest != list.end()) list.erase(oldest);
  }
  list.push_back(ui::StrategyStatus{std::string(name), std::string(status), std::string(detail)});
}

bool PeerHealth::should_evict(TimePoint now) {
  consecutive_failures = saturating_add(consecutive_failures);
  bool burst = false;
  const bool window_over = !window_start || (now > *window_start && now - *window_start > kWindow);
  if (window_over) {
    window_start = now;
    window_failures = 1;
  } else {
    window_failures = saturating_add(window_failures);
    burst = window_failures >= kBurstLimit;
  }
  if (consecutive_failures < kConsecutiveLimit && !burst) return false;
  if (backoff_until && now < *backoff_until) return false;
  const std::uint32_t k = evictions;
  evictions = saturating_add(evictions);
  const Duration backoff = k <= 3 ? Duration(std::chrono::seconds(300) * (1 << k)) : Duration(std::chrono::seconds(3600));
  backoff_until = now + backoff;
  return true;
}

void PeerHealth::on_connected(TimePoint now) {
  window_start.reset();
  consecutive_failures = 0;
  window_failures = 0;
  if (!backoff_until || *backoff_until <= now) {
    backoff_until.reset();
    evictions = 0;
  }
}

CapPlan plan_connection_cap(const PeerConnectionLabels& connections, unsigned limit, TimePoint now) {
  const std::size_t cap = limit == 0 ? 1 : limit;
  if (connections.size() <= cap) return {};
  struct Ranked {
    ConnectionId id;
    int rank;
    bool lower_peer_dialed;
    bool tcp;
    TimePoint opened;
    std::optional<TimePoint> last_alive;
    std::string id_text;
    bool together = false;  // opened with the newest of its rank
    bool proven = false;    // answered a ping since then
  };
  std::vector<Ranked> eligible;
  for (const auto& [id, record] : connections) {
    if (whole_seconds_since(record.opened, now) < 8) continue;
    int rank = 0;
    if (std::string_view(record.label).starts_with("DIRECT:")) {
      rank = 1 + (discovery::is_private_addr(std::string_view(record.label).substr(7)) ? 1 : 0);
    }
    const bool tcp = record.label.find("/tcp/") != std::string::npos;
    eligible.push_back(
        Ranked{id, rank, record.lower_peer_dialed, tcp, record.opened, record.last_alive, std::to_string(id)});
  }
  if (eligible.size() <= cap) return {};
  // Connections opened this close together may come up in either order at the two
  // ends (both ends dialled at once); between them only what both ends see alike
  // decides.
  constexpr Duration kTogether = std::chrono::seconds(2);
  for (auto& c : eligible) {
    TimePoint newest = c.opened;
    for (const auto& o : eligible) {
      if (o.rank == c.rank) newest = std::max(newest, o.opened);
    }
    c.together = c.opened + kTogether >= newest;
    // A connection to a peer that restarted (or whose machine vanished) answers
    // no ping after the new one opened.
    c.proven = c.last_alive && *c.last_alive >= (c.together ? c.opened : newest);
  }
  // Which of the connections opened together answered a ping first differs from
  // end to end (each end pings on timers of its own), so an answer proves the
  // whole group: otherwise one end kept the one it heard from and the other end
  // another, and between them they closed every connection.
  for (auto& c : eligible) {
    if (!c.together || c.proven) continue;
    for (const auto& o : eligible) {
      if (o.rank == c.rank && o.together && o.proven) c.proven = true;
    }
  }
  std::sort(eligible.begin(), eligible.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.proven != b.proven) return a.proven;
    if (a.together != b.together) return a.together;
    if (a.together) {
      // Among equal ranks, what both ends see alike; last the id's decimal text,
      // greater first (so 9 before 12 before 1).
      if (a.lower_peer_dialed != b.lower_peer_dialed) return a.lower_peer_dialed;
      if (a.tcp != b.tcp) return a.tcp;
      if (a.opened != b.opened) return a.opened < b.opened;
    } else if (a.opened != b.opened) {
      return a.opened > b.opened;
    }
    return a.id_text > b.id_text;
  });
  CapPlan plan;
  for (std::size_t i = 0; i < eligible.size(); ++i) (i < cap ? plan.keep : plan.close).push_back(eligible[i].id);
  return plan;
}

void enforce_connection_cap(p2p::Swarm& swarm, const PeerConnectionLabels& connections, const PeerId& peer,
                            unsigned limit, TimePoint now) {
  auto plan = plan_connection_cap(connections, limit, now);
  std::size_t closed = 0;
  for (auto id : plan.close) {
    // One carrying an exchange (a request awaiting its answer, on either end)
    // stays until it ends: a later pass closes it by the same ranking, which both
    // ends still agree on. Closing it now would fail the exchange.
    if (swarm.carries_exchange(id)) {
      log::debug(kLogTarget, "Sparing duplicate connection ConnectionId({}) to {} until its exchange ends", id,
                 short_peer_id(peer));
      continue;
    }
    // Gone meanwhile: nothing to close.
    if (swarm.close_connection(id)) ++closed;
  }
  if (closed == 0) return;
  std::vector<std::string> kept;
  for (auto id : plan.keep) kept.push_back(fmt::format("ConnectionId({})", id));
  log::info(kLogTarget, "[DEDUP] Closed {} duplicate connection(s) to {}, keeping [{}]", closed, short_peer_id(peer),
            fmt::join(kept, ", "));
}

std::string short_peer_id(const PeerId& peer) {
  std::string text = peer.to_base58();
  if (text.size() <= 16) return text;
  return text.substr(0, 8) + "..." + text.substr(text.size() - 6);
}

std::optional<MultiaddrParts> multiaddr_ip_and_transport(const p2p::Multiaddr& address) {
  std::optional<std::string> ip;
  std::optional<std::pair<std::string, std::uint16_t>> transport;
  for (const auto& component : address.components()) {
    switch (component.code) {
      case p2p::proto::kIp4:
      case p2p::proto::kIp6:
        ip = component.value_text();
        break;
      case p2p::proto::kTcp:
      case p2p::proto::kUdp: {
        if (component.value.size() != 2) break;  // the parser never makes one, but a port is two bytes
        auto port = static_cast<std::uint16_t>((component.value[0] << 8) | component.value[1]);
        transport.emplace(component.code == p2p::proto::kTcp ? "tcp" : "udp", port);
        break;
      }
      default:
        break;
    }
  }
  if (!ip || !transport) return std::nullopt;
  return MultiaddrParts{std::move(*ip), transport->first, transport->second};
}

}  // namespace quorbelle::network
