// Identify: which peers belong to the application, which are desktop users, the
// LAN upgrade, the node's own external addresses, the relay servers and the nerves.
#include <algorithm>
#include <charconv>
#include <set>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/lethe/registry.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/events/collections.h"
#include "desktop/events/net_events.h"
#include "desktop/network/peer_classification.h"
#include "p2p/swarm/swarm.h"

namespace quorbelle::events {

namespace {

constexpr std::string_view kDesktopAgent = "quorbelle-desktop";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool in_set(state::Locked<state::StringSet>& set, const std::string& text) {
  return set.with([&](const state::StringSet& s) { return s.count(text) != 0; });
}

template <class T, class F>
std::string bracketed(const std::vector<T>& items, F text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text(items[i]);
  }
  return out + "]";
}

std::string cut_before(std::string_view text, std::string_view marker) {
  return std::string(text.substr(0, std::min(text.find(marker), text.size())));
}

std::size_t count_pieces(std::string_view text, std::string_view separator) {
  std::size_t pieces = 1;
  for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + separator.size())) {
    ++pieces;
  }
  return pieces;
}

// ---- step 3: admission

bool admit(const PeerId& peer, const p2p::identify::Info& info, HandlerContext& c) {
  const bool bootstrap = in_set(*c.loop.network.bootstrap_peer_ids, peer.to_base58());
  if (contains(info.protocol_version, "qrbl3") || bootstrap) return true;
  log::debug(kTarget, "[FILTER] Dropping non-quorbelle peer {} (protocol_version={}, agent={})", peer.to_base58(),
             info.protocol_version, info.agent_version);
  (void)c.loop.node.behaviour.kademlia->remove_peer(peer);
  (void)c.loop.node.swarm->disconnect_peer_id(peer);
  c.loop.peers.filtered_peers.insert(peer);
  return false;
}

// ---- step 4: desktop users

void note_desktop_user(const PeerId& peer, const p2p::identify::Info& info, HandlerContext& c) {
  if (!is_desktop_agent(info.agent_version)) return;
  const bool added = c.loop.network.desktop_peer_ids->with(
      [&](state::StringSet& s) { return s.insert(peer.to_base58()).second; });
  if (added) c.shared.desktop_users_changed->store(true);
}

// ---- step 4b: where a peer that dialled in listens

// The transport of a plain TCP or QUIC address ("tcp", "quic"): nothing for one
// with other layers (WebSocket, relay) on it.
std::optional<std::string_view> plain_transport(const p2p::Multiaddr& address) {
  std::optional<std::string_view> transport;
  bool udp = false;
  for (const p2p::Component& part : address.components()) {
    switch (part.code) {
      case p2p::proto::kIp4:
      case p2p::proto::kIp6:
      case p2p::proto::kP2p:
        break;
      case p2p::proto::kTcp:
        transport = "tcp";
        break;
      case p2p::proto::kUdp:
        udp = true;
        break;
      case p2p::proto::kQuicV1:
        if (udp) transport = "quic";
        break;
      default:
        return std::nullopt;
    }
  }
  return transport;
}

// Once per inbound connection: the peer's listen address on the IP and transport
// it came by goes to the known-peers file in place of the passing port it dialled
// from, so that this node can dial it after either end restarts.
void save_listen_address(const PeerId& peer, p2p::ConnectionId id, const p2p::identify::Info& info, HandlerContext& c) {
  auto* connections = c.loop.peers.peer_connections.find_mut(peer);
  if (!connections) return;
  auto it = connections->find(id);
  if (it == connections->end() || !it->second.listen_address_pending) return;
  it->second.listen_address_pending = false;
  if (in_set(*c.loop.network.bootstrap_peer_ids, peer.to_base58())) return;
  constexpr std::string_view kDirect = "DIRECT:";
  const std::string_view label = it->second.label;
  if (!label.starts_with(kDirect)) return;
  const auto came = p2p::Multiaddr::from_string(std::string(label.substr(kDirect.size())));
  const auto from = came ? network::multiaddr_ip_and_transport(*came) : std::nullopt;
  const auto by = came ? plain_transport(*came) : std::nullopt;
  if (!from || !by) return;
  for (const auto& address : info.listen_addrs) {
    const auto at = network::multiaddr_ip_and_transport(address);
    if (!at || at->ip != from->ip || plain_transport(address) != by) continue;
    std::string text = address.to_string();
    if (discovery::is_private_addr(text)) return;
    spawn_task(c, network::persist_peer_after_connect(std::move(text), c.loop.data_dir, c.loop.network, peer));
    return;
  }
}

// ---- step 4c: the routing table

// A peer of the application enters the routing table at every address of it
// that a connection shows can be dialled: the listen address on the IP and
// transport that one of its direct connections came by (an inbound connection
// came from a passing port, where the peer does not listen). On a LAN this is
// the only way in at once: identify leaves private addresses out, and the
// connection and mDNS events come before identify has said what the peer is.
void enter_routing_table(const PeerId& peer, const p2p::identify::Info& info, HandlerContext& c) {
  const auto* connections = c.loop.peers.peer_connections.find(peer);
  if (!connections) return;
  constexpr std::string_view kDirect = "DIRECT:";
  std::vector<network::MultiaddrParts> reached;
  for (const auto& [id, record] : *connections) {
    const std::string_view label = record.label;
    if (!label.starts_with(kDirect)) continue;
    const auto came = p2p::Multiaddr::from_string(std::string(label.substr(kDirect.size())));
    if (!came || !plain_transport(*came)) continue;
    if (auto from = network::multiaddr_ip_and_transport(*came)) reached.push_back(std::move(*from));
  }
  for (const auto& address : info.listen_addrs) {
    if (!plain_transport(address)) continue;
    const auto at = network::multiaddr_ip_and_transport(address);
    if (!at) continue;
    const bool on_a_connection = std::any_of(reached.begin(), reached.end(), [&](const network::MultiaddrParts& r) {
      return r.ip == at->ip && r.transport == at->transport;
    });
    if (on_a_connection) (void)c.loop.node.behaviour.kademlia->add_address(peer, address);
  }
}

// ---- step 5: LAN upgrade

void lan_upgrade(const PeerId& peer, const p2p::identify::Info& info, HandlerContext& c) {
  if (in_set(*c.loop.network.bootstrap_peer_ids, peer.to_base58())) return;
  if (network::has_direct_lan_connection(c.loop.peers.peer_connections.find(peer)) == network::Answer::kYes) return;
  std::vector<p2p::Multiaddr> lan = collect_lan_addrs(info.listen_addrs);
  if (lan.empty()) return;
  const std::size_t count = lan.size();
  p2p::DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(lan);
  opts.condition = p2p::PeerCondition::kNotDialing;
  opts.extend_addresses_through_behaviour = false;
  auto dialled = c.loop.node.swarm->dial(std::move(opts));
  if (dialled) {
    log::info(kTarget, "[LAN-UPGRADE] Dialing {} LAN addr(s) of {} to bypass hairpin/relay", count,
              network::short_peer_id(peer));
  } else {
    log::debug(kTarget, "[LAN-UPGRADE] dial of {} skipped: {}", network::short_peer_id(peer),
               dialled.error().to_string());
  }
}

// ---- step 6: the Vezuz registry

// A desktop node is a user, never a storage peer: whatever still names it goes.
// The record's own id is checked as well as the key it is filed under, so an
// entry filed under another key that names this peer goes too.
void purge_desktop_from_registry(const PeerId& peer, HandlerContext& c) {
  auto guard = c.shared.lethe_registry->try_lock();
  if (!guard) return;
  state::LetheRegistry& registry = **guard;
  const std::size_t before = registry.size();
  std::erase_if(registry, [&](const auto& entry) { return entry.first == peer || entry.second.peer_id == peer; });
  const std::size_t after = registry.size();
  if (before != after) {
    log::info(kTarget,
              "[LETHE] Purged stale desktop {} from registry on Identify (persisted zombie cleanup, {} → {})",
              network::short_peer_id(peer), before, after);
  }
}

// Files a storage peer that identified itself. What identify says of a peer is
// only where it listens: a known entry gets those addresses and a fresh
// last_seen, and keeps the shard assignment, capacities and reachability its
// announcements gave it (a width of 0 would make it look as if it held every
// CID). Only a new entry starts with width 0 and no prefixes.
void file_lethe_peer_from_identify(const PeerId& peer, const p2p::identify::Info& info, HandlerContext& c) {
  std::vector<std::string> addresses;
  const std::string suffix = "/p2p/" + peer.to_base58();
  for (const auto& address : info.listen_addrs) {
    if (addresses.size() >= lethe::kMaxPeerAddresses) break;
    addresses.push_back(address.to_string() + suffix);
  }
  const std::int64_t now = runtime::unix_seconds();
  const std::uint64_t last_seen = now < 0 ? 0 : static_cast<std::uint64_t>(now);

  auto guard = c.shared.lethe_registry->try_lock();
  if (!guard) {
    log::debug(kTarget, "[LETHE] Registry busy on Identify, Nostr upsert will follow");
    return;
  }
  std::size_t recorded = 0;
  {
    state::LetheRegistry& registry = **guard;
    auto known = registry.find(peer);
    if (known != registry.end()) {
      wire::LethePeer& entry = known->second;
      entry.multiaddrs = std::move(addresses);
      entry.last_seen = last_seen;
      lethe::bound_lethe_peer(entry);
      recorded = entry.multiaddrs.size();
    } else {
      wire::LethePeer entry{.peer_id = peer};
      entry.multiaddrs = std::move(addresses);
      entry.last_seen = last_seen;
      lethe::bound_lethe_peer(entry);
      recorded = entry.multiaddrs.size();
      // A full registry makes room by the entry seen longest ago.
      if (registry.size() >= lethe::kMaxRegistryEntries) {
        auto oldest = std::min_element(registry.begin(), registry.end(), [](const auto& a, const auto& b) {
          return a.second.last_seen < b.second.last_seen;
        });
        registry.erase(oldest);
      }
      registry.emplace(peer, std::move(entry));
    }
  }
  log::info(kTarget, "[LETHE] Upserted Vezuz peer {} from Identify ({} addrs)", peer.to_base58(), recorded);
  guard.reset();

  // Everything that waited for a storage peer is asked of this one.
  std::vector<std::string> waiting;
  c.loop.network.lethe_waiting_cids->with([&](state::StringSet& set) {
    waiting.assign(set.begin(), set.end());
    set.clear();
  });
  if (waiting.empty()) return;
  log::info(kTarget, "[LETHE] Reactive dispatch: {} CIDs queued for V2 via newly discovered Vezuz {}", waiting.size(),
            peer.to_base58());
  for (std::string& cid : waiting) {
    c.loop.network.mark_media_requested(cid);
    (void)c.loop.network.download_queue.send(state::DownloadRequest{peer, std::move(cid)});
  }
}

void keep_lethe_registry(const PeerId& peer, const p2p::identify::Info& info, HandlerContext& c) {
  if (is_desktop_agent(info.agent_version)) {
    purge_desktop_from_registry(peer, c);
    return;
  }
  if (network::supports_lethe_query(info.protocols)) file_lethe_peer_from_identify(peer, info, c);
}

// ---- step 7: the observed address

void take_observed_address(const PeerId& peer, const p2p::Multiaddr& observed, HandlerContext& c) {
  p2p::Swarm& swarm = *c.loop.node.swarm;
  const std::string text = observed.to_string();
  // A peer part before any circuit means the address names a peer, not us.
  if (count_pieces(cut_before(text, "/p2p-circuit"), "/p2p/") >= 2) {
    log::warn(kTarget, "Rejected malformed observed_addr from {}: {}", peer.to_base58(), text);
    return;
  }
  // A LAN view of the node is never announced.
  if (discovery::is_private_addr(text)) return;

  std::set<std::pair<std::string, std::uint16_t>> announced;
  for (const auto& external : swarm.external_addresses()) {
    if (auto parts = network::multiaddr_ip_and_transport(external)) announced.emplace(parts->transport, parts->port);
  }
  auto parts = network::multiaddr_ip_and_transport(observed);
  if (!parts) {
    log::info(kTarget, "Adding external address: {}", text);
    swarm.add_external_address(observed);
  } else if (announced.count({parts->transport, parts->port}) != 0) {
    // Every identify of every peer confirms it again; only a new one is news.
    const auto& known = swarm.external_addresses();
    const bool held = std::find(known.begin(), known.end(), observed) != known.end();
    log::log(held ? log::Level::kDebug : log::Level::kInfo, kTarget, "Adding external address (stable): {}", text);
    swarm.add_external_address(observed);
  } else {
    // A NAT mapping whose port changes replaces the older one instead of piling up.
    auto put = c.loop.peers.ephemeral_external_addrs.put(*parts, observed);
    if (put.replaced) {
      swarm.remove_external_address(*put.replaced);
      log::info(kTarget, "Replacing ephemeral external address {} -> {}", put.replaced->to_string(), text);
    } else if (put.added) {
      log::info(kTarget, "Adding external address (ephemeral): {}", text);
    }
    if (put.evicted) swarm.remove_external_address(*put.evicted);
    swarm.add_external_address(observed);
  }
  const std::string detail = "IP publica: " + text;
  c.loop.network_status->with(
      [&](ui::NetworkStatus& s) { network::set_strategy_status(s, "External Address", "ok", detail); });
}

// ---- step 8: routing-table addresses

void add_routable_addresses(const PeerId& peer, const p2p::identify::Info& info, HandlerContext& c) {
  for (const auto& address : info.listen_addrs) {
    const std::string text = address.to_string();
    if (discovery::is_private_addr(text) || discovery::is_non_global_ipv6(text)) continue;
    (void)c.loop.node.behaviour.kademlia->add_address(peer, address);
  }
}

// ---- step 9: relay servers

void take_relay_server(const PeerId& peer, const p2p::identify::Info& info, HandlerContext& c) {
  auto& loop = c.loop;
  const std::string peer_text = peer.to_base58();
  log::info(kTarget, "Peer {} detected as BOOTSTRAP/RELAY server", peer_text);
  (void)loop.network.bootstrap_peer_ids->with([&](state::StringSet& s) { return s.insert(peer_text).second; });

  std::size_t next = 0;
  auto shown = network::next_non_local_addr(info.listen_addrs, &next);
  const std::string url = shown ? shown->to_string() : peer_text;
  // The server's connections counted as connections to users until now; they stop
  // counting, each taking back what it added.
  using Counted = network::ConnectionRecord::Counted;
  std::vector<Counted> uncounted;
  if (auto* connections = loop.peers.peer_connections.find_mut(peer)) {
    for (auto& [id, record] : *connections) {
      if (record.counted != Counted::kNone) uncounted.push_back(record.counted);
      record.counted = Counted::kNone;
    }
  }
  loop.network_status->with([&](ui::NetworkStatus& s) {
    for (Counted counted : uncounted) {
      auto& counter = counted == Counted::kDirect ? s.direct_connections : s.relay_connections;
      if (counter > 0) --counter;
    }
    s.relay_active = true;
    s.relay_reservation_only = s.relay_peer_circuits == 0;
    if (auto* entry = network::find_server_endpoint(s.bootstrap_entries, peer_text, url)) {
      entry->status = "ok";
      entry->peer_id = peer_text;
    } else {
      s.bootstrap_entries.push_back(ui::EndpointStatus{url, "ok", peer_text});
    }
    network::set_strategy_status(s, "Circuit Relay v2", "ok", "Conectado a relay server");
  });

  next = 0;
  auto public_tcp = network::next_public_tcp_addr(info.listen_addrs, &next);
  if (!public_tcp) {
    log::warn(kTarget, "No public address found for relay server {}", peer_text);
    return;
  }
  const std::string base = cut_before(public_tcp->to_string(), "/p2p/");
  loop.peers.relay_server_info = network::RelayServerInfo{peer, base};
  log::info(kTarget, "Saved relay server info: peer={}, base={}", peer_text, base);

  const std::string circuit_text = fmt::format("{}/p2p/{}/p2p-circuit", base, peer_text);
  auto circuit = p2p::Multiaddr::from_string(circuit_text);
  if (!circuit) {
    log::warn(kTarget, "Failed to listen on relay circuit: {}", circuit.error().message());
    return;
  }
  // Each listen holds a reservation of its own: a server that identifies again
  // (every minute, and on every new connection) gets no second one.
  if (loop.peers.circuit_listeners.count(circuit_text) != 0) return;
  log::info(kTarget, "Listening on relay circuit: {}", circuit_text);
  auto listener = loop.node.swarm->listen_on(*circuit);
  if (!listener) {
    const std::string why = listener.error().message();
    log::warn(kTarget, "Failed to listen on relay circuit: {}", why);
    loop.network_status->with(
        [&](ui::NetworkStatus& s) { network::set_strategy_status(s, "Relay Reservation", "fail", why); });
    return;
  }
  loop.peers.circuit_listeners.emplace(circuit_text, *listener);
  log::info(kTarget, "Relay circuit listener registered");
  loop.network_status->with(
      [&](ui::NetworkStatus& s) { network::set_strategy_status(s, "Relay Reservation", "ok", "Escuchando via relay"); });
}

// ---- step 10: nerves

// Resolves `host` (an IP address text stands for itself) and starts the search for
// the nerve's HTTP interface only when the host is where the nerve is connected
// from: a nerve's announcement must not make the node probe someone else's host.
runtime::Task<void> scan_nerve_host(std::string host, std::string nerve, std::set<std::string> connected_ips,
                                    std::function<void(NerveScanStart)> start) {
  auto resolved = co_await runtime::spawn_blocking([&] {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto literal = boost::asio::ip::make_address(host, ec);
    if (!ec) {
      out.push_back(literal.to_string());
      return out;
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec) return out;
    for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
    return out;
  });
  const bool here = std::any_of(resolved.begin(), resolved.end(),
                                [&](const std::string& ip) { return connected_ips.count(ip) != 0; });
  if (!here) co_return;
  if (!start) {
    log::debug(kTarget, "[IDENTIFY] nerve API scan not in this build (nerve {} at {})", nerve, host);
    co_return;
  }
  start(NerveScanStart{std::move(host), std::move(nerve)});
}

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : "None";
}
std::string optional_number(const std::optional<std::uint16_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Whether the peer is one of this node's nerves: its entry in the list of known
// nerves names an HTTP interface that "nerve_nodes.txt" holds, which only the
// user and the Nostr admission checks write (the interface search only finds the
// port of a host a line names). Offering the nerve-sync protocol alone makes no
// nerve, nor does an interface on the peer's own address: any peer can offer the
// one and run the other, and a nerve's history pages are taken as the group's
// whole history.
runtime::Task<bool> admitted_nerve(const std::string& peer_text, HandlerContext& c) {
  std::string url;
  {
    auto guard = co_await c.shared.nerve_infos->lock();
    if (!guard) co_return false;
    for (const state::NerveEntry& n : **guard) {
      if (n.peer_id == peer_text && !n.http_url.empty()) url = n.http_url;
    }
  }
  if (url.empty()) co_return false;
  const std::filesystem::path path = c.loop.data_dir / discovery::kNerveNodesFile;
  auto read = [path] { return discovery::read_list_file(path); };
  const std::vector<std::string> listed = co_await runtime::spawn_blocking(std::move(read));
  co_return std::find(listed.begin(), listed.end(), url) != listed.end();
}

runtime::Task<void> take_nerve(PeerId peer, std::string agent_version, HandlerContext& c) {
  auto& loop = c.loop;
  const std::string peer_text = peer.to_base58();
  if (in_set(*loop.network.nerve_peer_ids, peer_text)) co_return;
  const bool admitted = co_await admitted_nerve(peer_text, c);
  // 1. Once per nerve, and not past the bound.
  enum class Taken { kKnown, kFull, kNew, kCandidate };
  const Taken taken = loop.network.nerve_peer_ids->with([&](state::StringSet& s) {
    if (s.count(peer_text) != 0) return Taken::kKnown;
    if (s.size() >= kMaxKnownNerves) return Taken::kFull;
    if (!admitted) return Taken::kCandidate;
    s.insert(peer_text);
    return Taken::kNew;
  });
  if (taken == Taken::kKnown) co_return;
  if (taken == Taken::kFull) {
    log::warn(kTarget, "[IDENTIFY] Peer {} offers nerve-sync but {} nerves are known already; not taken in", peer_text,
              kMaxKnownNerves);
    co_return;
  }
  // A peer offering the protocol is listed and its interface looked for once, so
  // that it can be admitted; until then it is no nerve.
  const bool first_sight = loop.peers.nerve_candidates.size() < kMaxKnownNerves &&
                           loop.peers.nerve_candidates.insert(peer).second;
  if (taken == Taken::kCandidate) {
    if (!first_sight) co_return;
    log::info(kTarget, "[IDENTIFY] Peer {} offers nerve-sync; not a nerve of this node until admitted", peer_text);
  } else {
    // 2, 3.
    log::info(kTarget, "[IDENTIFY] Peer {} detected as NERVE (has nerve-sync protocol)", peer_text);
    const std::optional<std::string> group = c.shared.active_group->get();
    // 4. The request goes through the loop's own command channel: it is handed to a
    // task, as waiting here for room in that channel would wait on the loop itself.
    if (group) {
      const std::int64_t latest = c.shared.store ? c.shared.store->messages().latest_message_timestamp(*group) : 0;
      const std::uint64_t after_ts = latest < 0 ? 0 : static_cast<std::uint64_t>(latest);
      log::info(kTarget, "[SYNC] Nerve {} identified; requesting history for active group {} after_ts={}", peer_text,
                group->substr(0, 8), after_ts);
      spawn_task(c, [](state::NetworkHandle network, PeerId nerve, std::string group_id,
                        std::uint64_t after) -> runtime::Task<void> {
                       co_await network.request_sync_page(std::move(nerve), std::move(group_id), after);
                     }(loop.network, peer, *group, after_ts));
    }
    // A nerve holds every group's history: the joined groups whose gap is open
    // may be filled from it when no member is connected.
    std::vector<std::string> open = loop.peers.history_catch_up.open_gaps();
    if (!open.empty()) {
      state::NetworkCommand sync{state::NetworkCommand::SyncGroupsFromPeer{peer, std::move(open)}};
      const Status sent = loop.network.command_tx.try_send(std::move(sync));
      if (!sent) log::warn(kTarget, "[SYNC] Gaps not offered to nerve {}: {}", peer_text, sent.error().message());
    }
    // A candidate admitted since it was first seen was listed and searched then.
    if (!first_sight) co_return;
  }
  // 5, 6.
  const NerveDetails details = parse_nerve_agent(agent_version);
  if (details.hostname) {
    log::info(kTarget, "[IDENTIFY] Nerve {} agent_version: {} (hostname={}, api_port={})", peer_text, agent_version,
              optional_quoted(details.hostname), optional_number(details.api_port));
  }
  // 7.
  {
    auto guard = co_await c.shared.nerve_infos->lock();
    if (guard) {
      auto& infos = **guard;
      const bool listed =
          std::any_of(infos.begin(), infos.end(), [&](const state::NerveEntry& n) { return n.peer_id == peer_text; });
      if (!listed) {
        state::NerveEntry info;
        info.peer_id = peer_text;
        infos.push_back(std::move(info));
      }
    }
  }
  // 8.
  (void)emit(c, "nerve-discovered", "1");
  // 9.
  if (!details.hostname) co_return;
  std::set<std::string> connected_ips;
  if (const auto* connections = loop.peers.peer_connections.find(peer)) {
    for (const auto& [id, record] : *connections) {
      std::string_view label = record.label;
      if (!label.starts_with("DIRECT:")) continue;
      auto address = p2p::Multiaddr::from_string(label.substr(7));
      if (!address) continue;
      if (auto parts = network::multiaddr_ip_and_transport(*address)) connected_ips.insert(parts->ip);
    }
  }
  spawn_task(c, scan_nerve_host(*details.hostname, peer_text, std::move(connected_ips), c.shared.start_nerve_scan));
}

}  // namespace

bool is_desktop_agent(std::string_view agent_version) { return agent_version.starts_with(kDesktopAgent); }

NerveDetails parse_nerve_agent(std::string_view agent) {
  NerveDetails out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = agent.find('|', start);
    std::string_view piece = agent.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (piece.size() >= 9) {
      const std::string_view key = piece.substr(0, 9);
      const std::string_view rest = piece.substr(9);
      if (key == "hostname=") {
        out.hostname = std::string(rest);
      } else if (key == "api_port=") {
        std::string_view digits = rest.starts_with('+') ? rest.substr(1) : rest;
        std::uint16_t port = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
          out.api_port = port;
        } else {
          out.api_port.reset();
        }
      }
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

runtime::Task<void> handle_identify_event(p2p::identify::Event event, HandlerContext& c) {
  auto* received = std::get_if<p2p::identify::Received>(&event);
  if (!received) co_return;
  const PeerId peer = received->peer_id;
  const p2p::identify::Info& info = received->info;
  // 1, 2. A peer identifies again every minute on each connection: the answer
  // is news at info only when it differs from the last one told.
  const std::string protocols = bracketed(info.protocols, [](const std::string& p) { return p; });
  const std::string listen = bracketed(info.listen_addrs, [](const p2p::Multiaddr& a) { return a.to_string(); });
  const std::string observed = info.observed_addr ? info.observed_addr->to_string() : std::string();
  const log::Level level =
      c.loop.peers.told.changed("identify " + peer.to_base58(), protocols + ' ' + listen + ' ' + observed)
          ? log::Level::kInfo
          : log::Level::kDebug;
  log::log(level, kTarget, "Identify: peer {} protocols: {}, listen_addrs: {}", peer.to_base58(), protocols, listen);
  log::log(level, kTarget, "Identify observed_addr from {}: {}", peer.to_base58(), observed);
  // 3 to 5.
  if (!admit(peer, info, c)) co_return;
  note_desktop_user(peer, info, c);
  save_listen_address(peer, received->connection_id, info, c);
  enter_routing_table(peer, info, c);
  lan_upgrade(peer, info, c);
  // 6.
  keep_lethe_registry(peer, info, c);
  // 7 to 9.
  if (info.observed_addr) take_observed_address(peer, *info.observed_addr, c);
  add_routable_addresses(peer, info, c);
  if (network::supports_relay_hop(info.protocols)) take_relay_server(peer, info, c);
  // 10.
  if (network::supports_nerve_sync(info.protocols)) co_await take_nerve(peer, info.agent_version, c);
}

}  // namespace quorbelle::events
