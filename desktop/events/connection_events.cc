// Connections opened and closed, the bootstrap servers among them, what a new
// connection is used for, failed dials and the relay-circuit fallback.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/log/log.h"
#include "desktop/network/catch_up_driver.h"
#include "core/runtime/runtime.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/events/collections.h"
#include "desktop/events/net_events.h"
#include "desktop/events/sync_events.h"
#include "desktop/network/peer_classification.h"
#include "desktop/state/notfound_park.h"
#include "p2p/swarm/swarm.h"

namespace quorbelle::events {

namespace {

using Counted = network::ConnectionRecord::Counted;

// A routing table this full is bootstrapped once per interval, a thinner one at
// every connection.
constexpr Duration kDhtBootstrapInterval = std::chrono::seconds(1800);
constexpr std::size_t kThinRoutingTable = 10;
constexpr std::size_t kSavedLineShown = 60;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool in_set(state::Locked<state::StringSet>& set, const std::string& text) {
  return set.with([&](const state::StringSet& s) { return s.count(text) != 0; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// The text before the first occurrence of `marker` (all of it without one).
std::string cut_before(std::string_view text, std::string_view marker) {
  return std::string(text.substr(0, std::min(text.find(marker), text.size())));
}

std::string first_chars(std::string_view text, std::size_t n) {
  // Addresses are ASCII; a cut inside a multi-byte character cannot happen.
  return std::string(text.substr(0, std::min(n, text.size())));
}

void lower_counter(std::uint32_t& counter) {
  if (counter > 0) --counter;
}

void uncount(ui::NetworkStatus& status, Counted counted) {
  if (counted == Counted::kDirect) lower_counter(status.direct_connections);
  if (counted == Counted::kRelay) lower_counter(status.relay_connections);
}

// The address the peer was reached at (the dialled one, or the one it came from).
const p2p::Multiaddr& reached_address(const p2p::ConnectedPoint& endpoint) { return endpoint.remote_address(); }

// A record of the live bootstrap address, and the prune of the bootstrap list to
// the servers that are alive, off the loop and in this order.
runtime::Task<void> save_and_prune_bootstrap(std::filesystem::path data_dir, std::optional<std::string> save_line,
                                             std::vector<std::string> live_ids, std::vector<std::string> failed_ids) {
  if (save_line) {
    co_await runtime::spawn_blocking([&] {
      discovery::remember_bootstrap_address(data_dir / discovery::kBootstrapNodesFile, *save_line);
      discovery::remember_bootstrap_address(data_dir / discovery::kBootstrapKnownAliveFile, *save_line);
    });
    log::info(kTarget, "[BOOTSTRAP] Saved live bootstrap: {}", first_chars(*save_line, kSavedLineShown));
  }
  auto kept = co_await runtime::spawn_blocking([&] {
    return discovery::edit_list_file(data_dir / discovery::kBootstrapNodesFile, [&](std::vector<std::string> lines) {
      return prune_bootstrap_lines(lines, live_ids, failed_ids);
    });
  });
  if (kept) log::info(kTarget, "[BOOTSTRAP] Pruned bootstrap_nodes.txt: {} live entries", kept->size());
}

runtime::Task<void> purge_ghost_identity_task(std::filesystem::path known_peers, std::string peer_id) {
  co_await runtime::spawn_blocking([&] { discovery::purge_ghost_identity(known_peers, peer_id); });
}

const p2p::Multiaddr& wrong_peer_address(const p2p::DialError& error) {
  static const p2p::Multiaddr kNone;
  if (!error.endpoint) return kNone;
  return error.endpoint->remote_address();
}

}  // namespace

std::string_view connection_kind(std::string_view remote) {
  if (contains(remote, "/p2p-circuit/")) return "RELAY";
  if (remote.size() >= 5 && (remote.starts_with("/ip4/") || remote.starts_with("/ip6/"))) return "DIRECT";
  return "RELAY";
}

std::vector<std::string> prune_bootstrap_lines(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& live_ids,
                                               const std::vector<std::string>& failed_ids) {
  auto names_any = [](const std::string& line, const std::vector<std::string>& ids) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !id.empty() && contains(line, id); });
  };
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    const bool live = names_any(line, live_ids);
    // Only a line whose server is known to have gone is dropped.
    const bool failed = contains(line, "/p2p/") && names_any(line, failed_ids);
    if (live || !failed) kept.push_back(line);
  }
  return kept;
}

// ---- connection established

void handle_connection_established(const p2p::ConnectionEstablished& e, HandlerContext& c) {
  auto& loop = c.loop;
  p2p::Swarm& swarm = *loop.node.swarm;
  const std::string peer_text = e.peer.to_base58();

  // 1. A peer dropped for speaking another protocol comes back only as a server.
  if (loop.peers.filtered_peers.contains(e.peer) && !in_set(*loop.network.bootstrap_peer_ids, peer_text)) {
    (void)swarm.close_connection(e.connection_id);
    return;
  }
  // 2, 3.
  c.shared.connected_peers->with([&](state::PeerIdSet& s) { s.insert(e.peer); });
  state::unpark_cid(peer_text);
  // 4. The failure counts start again; a back-off still running survives.
  const TimePoint now = loop.clock.now();
  loop.peer_health.with([&](network::PeerHealthTable& t) {
    if (network::PeerHealth* h = t.find(e.peer)) h->on_connected(now);
  });
  // 5.
  const std::string direction = e.endpoint.is_dialer() ? "outbound" : "inbound";
  const std::string remote = reached_address(e.endpoint).to_string();
  const std::string_view kind = connection_kind(remote);
  log::info(kTarget, "CONNECTION OK [{}] [{}] [conn={}]: peer {} via {} (total to peer: {})", direction, kind,
            e.connection_id, peer_text, remote, e.num_established);
  // 6.
  (void)loop.peers.peer_connections.on_established(e.peer, e.connection_id, reached_address(e.endpoint), now,
                                                   network::lower_peer_dialed(e, swarm.local_peer_id()));
  // Where the peer listens, to save it under, identify tells (step 6 below).
  if (!e.endpoint.is_dialer() && kind == "DIRECT") {
    if (auto* connections = loop.peers.peer_connections.find_mut(e.peer)) {
      if (auto it = connections->find(e.connection_id); it != connections->end()) {
        it->second.listen_address_pending = true;
      }
    }
  }
  // 7.
  const bool bootstrap = in_set(*loop.network.bootstrap_peer_ids, peer_text);
  if (const auto* connections = loop.peers.peer_connections.find(e.peer)) {
    const network::PeerConnectionLabels copy = *connections;
    network::enforce_connection_cap(swarm, copy, e.peer, bootstrap ? 2 : 1, now);
  }
  // 8.
  if (bootstrap) {
    track_bootstrap_connect(e.peer, remote, kind, c);
  } else {
    const Counted counted = kind == "RELAY" ? Counted::kRelay : Counted::kDirect;
    loop.network_status->with([&](ui::NetworkStatus& s) {
      if (counted == Counted::kRelay) {
        ++s.relay_connections;
        s.relay_active = true;
      } else {
        ++s.direct_connections;
      }
    });
    if (auto* connections = loop.peers.peer_connections.find_mut(e.peer)) {
      if (auto it = connections->find(e.connection_id); it != connections->end()) it->second.counted = counted;
    }
  }
  // 9.
  const std::string name = fmt::format("{} → {}", kind, network::short_peer_id(e.peer));
  const std::string detail = fmt::format("[{}] {}", direction, remote);
  loop.network_status->with([&](ui::NetworkStatus& s) { network::set_strategy_status(s, name, "ok", detail); });
  // A further connection while an older one is open is most often the peer back
  // from a restart (or from a link that went away) that closed nothing here: what
  // it said meanwhile is asked of it as at a first connection, since its
  // subscriptions, already known, bring no news of it.
  if (e.num_established > 1) {
    loop.peers.history_catch_up.probe_again(e.peer, runtime::unix_seconds(), loop.clock.now());
    network::drive_catch_up(loop);
  }
  // 10.
  follow_up_new_connection(e.peer, remote, kind, bootstrap, e.endpoint.is_dialer(), c);
}

// ---- connection closed

void handle_connection_closed(const p2p::ConnectionClosed& e, HandlerContext& c) {
  auto& loop = c.loop;
  const std::uint32_t remaining = e.num_established;
  // 1.
  log::info(kTarget, "CONNECTION CLOSED [conn={}]: peer {} cause: {} (remaining to peer: {})", e.connection_id,
            e.peer.to_base58(), p2p::optional_text(e.cause), remaining);
  // 2.
  if (remaining == 0) c.shared.connected_peers->with([&](state::PeerIdSet& s) { s.erase(e.peer); });
  // 3. The counter this connection raised falls with it.
  auto record = loop.peers.peer_connections.take(e.peer, e.connection_id);
  if (record && record->counted != Counted::kNone) {
    loop.network_status->with([&](ui::NetworkStatus& s) { uncount(s, record->counted); });
  }
  // 4, 5.
  loop.peers.ping_failures.erase(e.connection_id);
  if (remaining == 0) loop.peers.media_timeouts.erase(e.peer);
  // The peer's next connection asks its groups again: what was said in between.
  if (remaining == 0) {
    loop.peers.history_catch_up.peer_gone(e.peer, runtime::unix_seconds());
    network::drive_catch_up(loop);
  }
  // 6.
  if (remaining != 0) return;
  const std::string peer_text = e.peer.to_base58();
  // 7.
  if (in_set(*loop.network.bootstrap_peer_ids, peer_text)) {
    track_bootstrap_disconnect(e.peer, c);
  } else {
    loop.peers.relay_dial_attempted_at.forget(e.peer);
  }
  // 8.
  const bool was_desktop =
      loop.network.desktop_peer_ids->with([&](state::StringSet& s) { return s.erase(peer_text) != 0; });
  if (was_desktop) c.shared.desktop_users_changed->store(true);
  // 9. Only when the registry is free: the loop never waits for it.
  if (auto guard = c.shared.lethe_registry->try_lock()) {
    const std::size_t before = (**guard).size();
    (**guard).erase(e.peer);
    const std::size_t after = (**guard).size();
    if (after != before) {
      log::info(kTarget, "[LETHE] Drained offline Vezuz {} from registry on ConnectionClosed ({} → {} entries)",
                network::short_peer_id(e.peer), before, after);
    }
  }
}

// ---- bootstrap servers

void track_bootstrap_connect(const PeerId& peer, const std::string& remote, std::string_view kind, HandlerContext& c) {
  auto& loop = c.loop;
  const std::string peer_text = peer.to_base58();
  // 1. The line to save; the files are written off the loop, below.
  std::optional<std::string> save_line;
  if (kind == "DIRECT" && !contains(remote, "/p2p-circuit")) {
    std::string line = cut_before(remote, "/p2p/") + "/p2p/" + peer_text;
    if (!discovery::is_private_addr(line)) save_line = std::move(line);
  }
  // 2 to 5, under the status lock: no file is touched and no name looked up here.
  std::vector<std::string> live_ids;
  std::vector<std::string> failed_ids;
  bool matched = true;
  loop.network_status->with([&](ui::NetworkStatus& s) {
    s.relay_active = true;
    auto& entries = s.bootstrap_entries;
    if (auto* entry = network::find_endpoint_by_peer_id(entries, peer_text)) {
      entry->status = "ok";
    } else {
      const std::string remote_head = cut_before(remote, "/p2p");
      ui::EndpointStatus* found = nullptr;
      for (auto& candidate : entries) {
        if (candidate.status != "fail" && candidate.status != "pending") continue;
        auto address = discovery::normalize_node_address(candidate.url, discovery::HostLookup::kNone);
        if (!address) continue;
        const std::string t = address->to_string();
        if (contains(remote, t) || contains(t, remote_head)) {
          found = &candidate;
          break;
        }
      }
      if (found) {
        found->status = "ok";
        found->peer_id = peer_text;
      } else {
        matched = false;
      }
    }
    live_ids = collect_live_bootstrap_ids(entries);
    for (const auto& entry : entries) {
      if (entry.peer_id && entry.status == "fail") failed_ids.push_back(*entry.peer_id);
    }
  });
  if (!matched) log::debug(kTarget, "Bootstrap peer {} connected but no matching entry found", peer_text);
  spawn_task(c, save_and_prune_bootstrap(loop.data_dir, std::move(save_line), std::move(live_ids),
                                          std::move(failed_ids)));
}

void track_bootstrap_disconnect(const PeerId& peer, HandlerContext& c) {
  auto& loop = c.loop;
  const std::string peer_text = peer.to_base58();
  loop.network_status->with([&](ui::NetworkStatus& s) {
    for (auto& entry : s.bootstrap_entries) {
      if (entry.peer_id && *entry.peer_id == peer_text) entry.status = "fail";
    }
    if (!network::any_endpoint_ok(s.bootstrap_entries)) {
      s.relay_active = false;
      s.relay_connections = 0;
    }
    network::set_strategy_status(s, "Circuit Relay v2", "fail", "Desconectado - reconectando...");
  });
  log::info(kTarget, "Bootstrap disconnected, starting reconnect loop...");
  (void)network::start_redial_bootstrap_loop(c.shared.executor ? c.shared.executor : loop.node.swarm->get_executor(), loop.data_dir, loop.network_status,
                                             loop.network, loop.peers.redial_loops, peer_text);
}

// ---- a new connection's follow-ups

void follow_up_new_connection(const PeerId& peer, const std::string& remote, std::string_view kind, bool bootstrap,
                              bool dialled, HandlerContext& c) {
  auto& loop = c.loop;
  auto& kad = *loop.node.behaviour.kademlia;
  const std::string peer_text = peer.to_base58();
  const TimePoint now = loop.clock.now();

  // 1. Known application peers enter the routing table at the address we
  // dialled. A connection the peer dialled came from a passing port of its own,
  // which no dial reaches: identify tells where it listens.
  const bool known = in_set(*loop.network.bootstrap_peer_ids, peer_text) ||
                     in_set(*loop.network.nerve_peer_ids, peer_text) ||
                     in_set(*loop.network.desktop_peer_ids, peer_text);
  if (known && dialled) {
    if (auto address = p2p::Multiaddr::from_string(remote)) (void)kad.add_address(peer, *address);
  }
  // 2. A thin table is bootstrapped at every connection, a full one every 30 min.
  const std::size_t table_size = kad.routing_table_size();
  if (table_size == 0) {
    // Most connections come before identify has said what the peer is; the
    // routing table bootstraps by itself once its first peer enters.
    log::debug(kTarget, "Kademlia bootstrap waits for a first routing-table entry");
  } else if (table_size < kThinRoutingTable || now - loop.peers.last_kad_bootstrap >= kDhtBootstrapInterval) {
    auto started = kad.bootstrap();
    if (!started) {
      log::warn(kTarget, "Kademlia bootstrap failed: {}", started.error().message());
    } else {
      loop.peers.last_kad_bootstrap = now;
      log::info(kTarget, "Kademlia bootstrap triggered (table_size={}, throttled)", table_size);
    }
  }
  // 3. The desktop set first and on its own; then the two server sets, in the one
  // order in which they are ever held together.
  const std::size_t desktop = loop.network.desktop_peer_ids->with([](const state::StringSet& s) { return s.size(); });
  const auto connected = loop.node.swarm->connected_peers();
  std::size_t loose = 0;
  loop.network.bootstrap_peer_ids->with([&](const state::StringSet& servers) {
    loop.network.nerve_peer_ids->with([&](const state::StringSet& nerves) {
      for (const auto& p : connected) {
        const std::string text = p.to_base58();
        if (servers.count(text) == 0 && nerves.count(text) == 0) ++loose;
      }
    });
  });
  log::info(kTarget, "[PEERS] desktop_users={} loose_user_peers={} (loose excludes bootstrap+nerve only)", desktop,
            loose);
  // 4. Downloads that failed before may succeed from this peer.
  if (!bootstrap && !loop.peers.failed_media.empty()) {
    const auto cids = loop.peers.failed_media.cids();
    log::info(kTarget, "[MEDIA] Retrying {} failed media downloads from new peer {}", cids.size(), peer_text);
    for (const auto& cid : cids) {
      auto id = loop.node.behaviour.media_v1->send_request(peer, media::MediaV1Request{cid});
      loop.pending.media_v1.insert(id, cid, now);
    }
  }
  // 5. The peer's view of the directory, once per 300 s.
  if (loop.peers.dir_sync_requested_at.due(peer, now)) {
    spawn_task(c, network::request_directory_from_new_peer(loop.network, peer,
                                                           loop.network.clock().now() + network::kDirectoryRequestDelay));
  }
  // 6. A good direct public address of a user or nerve, for the next start. An
  // inbound connection came from a passing port of the peer's (TCP and QUIC dial
  // from sockets of their own), which no dial reaches after it: the peer's listen
  // address on that IP is saved instead once identify tells it.
  if (kind == "DIRECT" && dialled && !bootstrap && !discovery::is_private_addr(remote) &&
      !contains(remote, "/p2p-circuit")) {
    spawn_task(c, network::persist_peer_after_connect(remote, loop.data_dir, loop.network, peer));
  }
}

// ---- failed connections

void handle_incoming_connection_error(const p2p::IncomingConnectionError& e, HandlerContext&) {
  // The dialler's to mend (or the end of a duplicate of simultaneous dials);
  // nothing this node did or can do.
  log::info(kTarget, "CONNECTION FAILED [inbound]: from {} error: {}", e.send_back_addr.to_string(), e.error.message());
}

void handle_outgoing_connection_error(const p2p::OutgoingConnectionError& e, HandlerContext& c) {
  auto& loop = c.loop;
  using Kind = p2p::DialError::Kind;
  const p2p::DialError& error = e.error;

  // A. The address answered as another identity: it is not the peer's any more.
  if (error.kind == Kind::kWrongPeerId) {
    if (!e.peer) return;
    const p2p::Multiaddr& address = wrong_peer_address(error);
    log::info(kTarget, "[GHOST] {} respondió como {} en {} — purgando identidad fantasma",
              network::short_peer_id(*e.peer), error.obtained ? network::short_peer_id(*error.obtained) : "?",
              address.to_string());
    (void)loop.node.behaviour.kademlia->remove_address(*e.peer, address);
    if (auto guard = c.shared.lethe_registry->try_lock()) (**guard).erase(*e.peer);
    spawn_task(c, purge_ghost_identity_task(loop.data_dir / discovery::kKnownPeersFile, e.peer->to_base58()));
    return;
  }
  // B.
  if (error.kind == Kind::kDenied) {
    log::debug(kTarget, "Dial deferred by connection cap: peer {} (will retry when slot frees)",
               p2p::optional_text(e.peer));
    return;
  }
  // C.
  const std::string text = error.to_string();
  log::warn(kTarget, "CONNECTION FAILED [outbound]: peer {} error: {}", p2p::optional_text(e.peer), text);
  const std::string name = fmt::format("DIRECT → {}", e.peer ? network::short_peer_id(*e.peer) : std::string("?"));
  loop.network_status->with([&](ui::NetworkStatus& s) { network::set_strategy_status(s, name, "fail", text); });
  if (!e.peer) return;
  const PeerId& peer = *e.peer;
  const std::string short_id = network::short_peer_id(peer);
  const bool bootstrap = in_set(*loop.network.bootstrap_peer_ids, peer.to_base58());
  const TimePoint now = loop.clock.now();
  auto& kad = *loop.node.behaviour.kademlia;

  // 4. A peer that keeps failing leaves the routing table, once per back-off.
  if (!bootstrap) {
    bool evict = false;
    network::PeerHealth after;
    loop.peer_health.with([&](network::PeerHealthTable& t) {
      network::PeerHealth& health = t.get_or_create(peer, now);
      evict = health.should_evict(now);
      after = health;
    });
    if (evict) {
      (void)kad.remove_peer(peer);
      log::info(kTarget, "[HEALTH] Peer {} marcado muerto (gen {}, consec {}, ventana {}) — evictado de la routing table",
                short_id, after.evictions, after.consecutive_failures, after.window_failures);
    }
  }
  // 5 to 7.
  const std::string t = lower(text);
  const bool transport = error.kind == Kind::kTransport;
  if (transport && contains(t, "no reservation")) {
    for (const auto& [address, cause] : error.transport_errors) {
      if (!address.has(p2p::proto::kP2pCircuit)) continue;
      (void)kad.remove_address(peer, address);
      log::info(kTarget, "Pruned stale circuit address for {}: {}", short_id, address.to_string());
    }
  }
  if (transport) {
    for (const auto& [address, cause] : error.transport_errors) {
      if (address.has(p2p::proto::kP2pCircuit)) continue;
      const std::string why = lower(cause.message());
      if (!contains(why, "refused") && !contains(why, "unreachable") && !contains(why, "no route")) continue;
      (void)kad.remove_address(peer, address);
      log::info(kTarget, "[ADDR-PRUNE] Dirección muerta de {} podada: {}", short_id, address.to_string());
    }
  }
  // 8. No circuit to the peer: no fallback through one for 5 minutes.
  const bool circuit_failure = (transport && network::has_circuit_addr(error.transport_errors)) ||
                               contains(t, "reservation") || contains(t, "circuit");
  if (circuit_failure && !bootstrap) {
    if (loop.peers.circuit_deny_until.deny(peer, now)) {
      log::info(kTarget, "[CIRCUIT-DENY] {} sin ruta de circuito (destino sin reserva) — backoff 5min", short_id);
    }
  }
  // 9.
  try_relay_fallback(peer, c);
}

// ---- the relay-circuit fallback

void try_relay_fallback(const PeerId& peer, HandlerContext& c) {
  auto& loop = c.loop;
  const std::string peer_text = peer.to_base58();
  const TimePoint now = loop.clock.now();
  // 1, 2. Each set on its own.
  if (in_set(*loop.network.bootstrap_peer_ids, peer_text)) return;
  if (!in_set(*loop.network.desktop_peer_ids, peer_text)) return;
  const bool health_backoff = loop.peer_health.with([&](network::PeerHealthTable& t) {
    const network::PeerHealth* h = t.find(peer);
    return h && h->backoff_until && *h->backoff_until > now;
  });
  if (health_backoff || loop.peers.circuit_deny_until.denied(peer, now)) return;
  // 3, 4.
  if (loop.peers.relay_dial_attempted_at.recent(peer, now)) {
    log::debug(kTarget, "Already tried relay dial for {}, skipping", peer_text);
    return;
  }
  if (!loop.peers.relay_server_info) {
    log::debug(kTarget, "No relay server info available for fallback dial for {}", network::short_peer_id(peer));
    return;
  }
  // 5 to 8.
  const auto& relay = *loop.peers.relay_server_info;
  const std::string circuit = fmt::format("{}/p2p/{}/p2p-circuit/p2p/{}", relay.base, relay.peer.to_base58(), peer_text);
  log::info(kTarget, "Direct dial failed for {}, trying relay circuit: {}", peer_text, circuit);
  loop.peers.relay_dial_attempted_at.mark(peer, now);
  auto address = p2p::Multiaddr::from_string(circuit);
  if (!address) return;
  const std::string name = fmt::format("RELAY → {}", network::short_peer_id(peer));
  auto dialled = loop.node.swarm->dial(p2p::DialOpts::address(*address));
  if (!dialled) {
    const std::string why = dialled.error().to_string();
    log::warn(kTarget, "Relay circuit dial failed for {}: {}", peer_text, why);
    loop.network_status->with([&](ui::NetworkStatus& s) { network::set_strategy_status(s, name, "fail", why); });
    return;
  }
  log::info(kTarget, "Relay circuit dial initiated for {}", peer_text);
  loop.network_status->with(
      [&](ui::NetworkStatus& s) { network::set_strategy_status(s, name, "pending", "Conectando via relay..."); });
}

}  // namespace quorbelle::events
