// How reachable the node is and how it reaches others: peers found by mDNS on the
// LAN, relay reservations and circuits, hole punching, the AutoNAT verdict, ping
// health of connections, and the node's listen addresses and dials.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/log/log.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/events/net_events.h"
#include "desktop/network/peer_classification.h"
#include "p2p/swarm/swarm.h"

namespace quorbelle::events {

namespace {

// Counted per connection, not per peer. Any successful ping resets the count, so fail, fail,
// success, fail leaves it at 1.
constexpr std::uint32_t kHalfDeadPings = 3;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Only the bool leaves the `with` call, so no reference into the set outlives it. The answer is a
// snapshot, and the set may change afterwards.
bool in_set(state::Locked<state::StringSet>& set, const std::string& text) {
  return set.with([&](const state::StringSet& s) { return s.count(text) != 0; });
}

void set_strategy(HandlerContext& c, std::string_view name, std::string_view status, std::string_view detail) {
  c.loop.network_status->with([&](ui::NetworkStatus& s) { network::set_strategy_status(s, name, status, detail); });
}

// The number after the first `marker` up to the next "/" (or the end).
std::optional<std::uint16_t> port_after(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  // Without a further "/", find gives npos, and the min turns that into the whole rest. For
  // "/tcp/4001/p2p/X" and the marker "/tcp/" the rest is "4001/p2p/X", cut here to "4001".
  rest = rest.substr(0, std::min(rest.find('/'), rest.size()));
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // The whole segment must be a number that fits 16 bits. "70000" fails with out of range, "40a"
  // stops before its end, and an empty segment has no digits. All of them give nullopt instead of
  // a partial port.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return port;
}

// Stores `port` in an empty cell; true when it did.
bool capture(state::Locked<std::optional<std::uint16_t>>& cell, std::uint16_t port) {
  // The test and the store happen within one `with` call, so the first port wins and a later
  // listen address cannot replace it.
  return cell.with([&](std::optional<std::uint16_t>& value) {
    if (value) return false;
    value = port;
    return true;
  });
}

}  // namespace

// ---- mDNS

void handle_mdns_event(const p2p::mdns::Event& event, HandlerContext& c) {
  auto& loop = c.loop;
  if (event.kind == p2p::mdns::Event::Kind::kExpired) {
    // The set is keyed by peer id alone, so the address in each pair plays no part. Expiry touches
    // only this set: connections and addresses already given to Kademlia stay as they are.
    c.shared.mdns_peers->with([&](state::StringSet& s) {
      for (const auto& [peer, address] : event.peers) s.erase(peer.to_base58());
    });
    return;
  }
  // The peers in the order the event names them first, with their usable addresses.
  std::vector<std::pair<PeerId, std::vector<p2p::Multiaddr>>> dials;
  for (const auto& pair : event.peers) {
    const PeerId& peer = pair.first;
    const p2p::Multiaddr& address = pair.second;
    const std::string text = peer.to_base58();
    const bool known = in_set(*loop.network.bootstrap_peer_ids, text) || in_set(*loop.network.nerve_peer_ids, text) ||
                       in_set(*loop.network.desktop_peer_ids, text);
    // This comes before the circuit check below, so a known peer's relayed addresses reach
    // Kademlia too. Peers in none of the three sets are still dialed but never added here.
    if (known) (void)loop.node.behaviour.kademlia->add_address(peer, address);
    // A relayed address is no LAN path. A peer named only with such addresses gets no entry in
    // `dials` and is not dialed, yet it still joins mdns_peers at the end.
    if (contains(address.to_string(), "p2p-circuit")) continue;
    // A linear search over a vector keeps the order in which the event first names the peers,
    // which a map keyed by peer would lose.
    auto it = std::find_if(dials.begin(), dials.end(), [&](const auto& d) { return d.first == peer; });
    if (it == dials.end()) {
      dials.emplace_back(peer, std::vector<p2p::Multiaddr>{});
      // emplace_back may reallocate the vector, so the iterator has to be taken again before it is
      // used below.
      it = std::prev(dials.end());
    }
    it->second.push_back(address);
  }
  for (auto& [peer, addresses] : dials) {
    const std::string text = peer.to_base58();
    // Only a definite kYes skips the dial. Any other answer, such as for a peer reached just
    // through a relay, goes on to try the LAN addresses.
    if (network::has_direct_connection(loop.peers.peer_connections.find(peer)) == network::Answer::kYes) {
      log::debug(kTarget, "[mDNS] Rediscovered LAN peer {}, already direct — skipping dial", text);
      continue;
    }
    log::info(kTarget, "[mDNS] Discovered LAN peer {}, dialing direct ({} addrs)", text, addresses.size());
    p2p::DialOpts opts;
    opts.peer = peer;
    opts.addresses = addresses;
    // The peer may already be connected over a relay, so the dial must not depend on its being
    // disconnected. Together with the flag below, this keeps the attempt to the addresses mDNS
    // just gave.
    opts.condition = p2p::PeerCondition::kAlways;
    opts.extend_addresses_through_behaviour = false;
    auto dialled = loop.node.swarm->dial(std::move(opts));
    // An error here means only that the dial could not be started. It is logged and the loop goes
    // on to the next peer.
    if (!dialled) log::warn(kTarget, "[mDNS] LAN dial dispatch failed for {}: {}", text, dialled.error().to_string());
  }
  c.shared.mdns_peers->with([&](state::StringSet& s) {
    for (const auto& [peer, address] : event.peers) s.insert(peer.to_base58());
  });
}

// ---- relay client and hole punching

void handle_relay_client_event(const p2p::relay::ClientEvent& event, HandlerContext& c) {
  log::info(kTarget, "RELAY CLIENT: {}", p2p::relay::to_string(event));
  if (std::holds_alternative<p2p::relay::ReservationReqAccepted>(event)) {
    c.loop.network_status->with([&](ui::NetworkStatus& s) {
      s.relay_active = true;
      // A reservation accepted while circuits have already been counted must not make the node
      // look as if it only held a reservation.
      s.relay_reservation_only = s.relay_peer_circuits == 0;
      network::set_strategy_status(s, "Circuit Relay v2", "ok", "Reserva activa (esperando peers)");
    });
    return;
  }
  // The reservation case has returned above, so whatever is not an inbound circuit is reported as
  // an outbound one. A new event alternative would land there too.
  const bool inbound = std::holds_alternative<p2p::relay::InboundCircuitEstablished>(event);
  c.loop.network_status->with([&](ui::NetworkStatus& s) {
    // The count stops at its maximum. Wrapping to 0 would make the next accepted reservation set
    // relay_reservation_only again.
    if (s.relay_peer_circuits < UINT32_MAX) ++s.relay_peer_circuits;
    s.relay_reservation_only = false;
    network::set_strategy_status(s, "Circuit Relay v2", "ok",
                                 inbound ? "Activo - peer conectado via relay" : "Activo - conectado a peer via relay");
  });
}

void handle_dcutr_event(const p2p::dcutr::Event& event, HandlerContext& c) {
  log::info(kTarget, "DCUTR (hole punch): {}", event.to_string());
  // A null pointer means the result holds no Failure, which is treated as success below.
  const auto* failure = std::get_if<p2p::dcutr::Failure>(&event.result);
  c.loop.network_status->with([&](ui::NetworkStatus& s) {
    s.hole_punch_attempted = true;
    if (!failure) {
      s.hole_punch_success = true;
      s.hole_punch_failed = false;
      s.hole_punch_detail = "Conexion directa establecida via hole punching";
      network::set_strategy_status(s, "Hole Punching (DCUtR)", "ok", "Conexion directa establecida");
      return;
    }
    // hole_punch_success is left as it was, so a success followed by a failure leaves both flags
    // true. A success, in contrast, clears hole_punch_failed.
    s.hole_punch_failed = true;
    std::string sentence;
    if (failure->kind == p2p::dcutr::Failure::Kind::kAttemptsExceeded) {
      // This searches the text that handle_autonat_event stores: "Peer cerrado (NAT)" selects the
      // first sentence, "Peer abierto" or anything else the second. Rewording that status without
      // changing this test would silently change the choice.
      sentence = contains(s.nat_status, "cerrado")
                     ? "Ambos peers cerrados (NAT). 3 intentos fallidos. Comunicacion via relay."
                     : "3 intentos fallidos. El peer remoto puede tener NAT restrictivo.";
    } else {
      sentence = "Hole punching fallido. Usando relay como respaldo.";
    }
    s.hole_punch_detail = sentence;
    network::set_strategy_status(s, "Hole Punching (DCUtR)", "fail", sentence);
  });
}

// ---- AutoNAT and ping

void handle_autonat_event(const p2p::autonat::Event& event, HandlerContext& c) {
  if (const auto* inbound = std::get_if<p2p::autonat::InboundProbe>(&event)) {
    log::info(kTarget, "AutoNAT inbound probe: {}", inbound->to_string());
    return;
  }
  if (const auto* outbound = std::get_if<p2p::autonat::OutboundProbe>(&event)) {
    // Probes repeat every half minute; one that comes out as the last of its
    // kind did (no server to ask, the same server's same answer) is no news.
    const std::string outcome =
        fmt::format("{} {} {} {}", static_cast<int>(outbound->failure), static_cast<int>(outbound->status),
                    outbound->peer ? outbound->peer->to_base58() : std::string(),
                    outbound->address ? outbound->address->to_string() : std::string());
    // The key holds the probe kind, so each kind is compared with its own last outcome. With one
    // shared key, two alternating kinds would look like news every time.
    const bool news =
        c.loop.peers.told.changed(fmt::format("autonat probe {}", static_cast<int>(outbound->kind)), outcome);
    log::log(news ? log::Level::kInfo : log::Level::kDebug, kTarget, "AutoNAT outbound probe: {}",
             outbound->to_string());
    // Only the strategy entry changes. nat_status keeps its last verdict, which handle_dcutr_event
    // reads.
    set_strategy(c, "AutoNAT", "pending", "Detectando NAT...");
    return;
  }
  // Both probe alternatives have returned by now. std::get throws for any alternative other than
  // StatusChanged, so a new one needs its own branch above.
  const auto& changed = std::get<p2p::autonat::StatusChanged>(event);
  log::info(kTarget, "AutoNAT STATUS CHANGED: {} -> {}", changed.old_status.to_string(), changed.new_status.to_string());
  using Kind = p2p::autonat::NatStatus::Kind;
  // A status that is neither public nor private falls through both branches, leaving the previous
  // texts in place.
  if (changed.new_status.kind == Kind::kPublic) {
    c.loop.network_status->with([&](ui::NetworkStatus& s) {
      s.nat_status = "Peer abierto";
      network::set_strategy_status(s, "AutoNAT", "ok", "Peer abierto - acepta conexiones directas");
    });
  } else if (changed.new_status.kind == Kind::kPrivate) {
    c.loop.network_status->with([&](ui::NetworkStatus& s) {
      s.nat_status = "Peer cerrado (NAT)";
      network::set_strategy_status(s, "AutoNAT", "fail", "Peer cerrado - detras de NAT");
    });
  }
}

void handle_ping_event(const p2p::ping::Event& event, HandlerContext& c) {
  auto& failures = c.loop.peers.ping_failures;
  if (!event.failure) {
    failures.erase(event.connection_id);
    // What the duplicate-connection cap keeps a live connection by.
    if (auto* connections = c.loop.peers.peer_connections.find_mut(event.peer)) {
      // Both lookups only find, never insert, so a ping result for a connection no longer tracked
      // does not bring back its entry.
      if (auto it = connections->find(event.connection_id); it != connections->end()) {
        it->second.last_alive = c.loop.clock.now();
      }
    }
    return;
  }
  // Only a bootstrap connection is watched: it is what the relay hangs on. Another
  // peer's dead connection gives way to its newer one (the duplicate cap keeps the
  // connection that answers) and ends at the transport's idle limit; closing it
  // here would pre-empt the storage supervisor, whose own heartbeat closes a stalled
  // storage peer's connection and redials it in address order.
  if (!in_set(*c.loop.network.bootstrap_peer_ids, event.peer.to_base58())) return;
  // operator[] starts a missing entry at 0, so the first failure counts as 1 and the third reaches
  // the limit.
  const std::uint32_t count = ++failures[event.connection_id];
  if (count < kHalfDeadPings) return;
  log::warn(kTarget, "Closing half-dead bootstrap connection [conn=ConnectionId({})] to peer {} after {} consecutive ping failures",
            event.connection_id, event.peer.to_base58(), count);
  (void)c.loop.node.swarm->close_connection(event.connection_id);
  // Dropping the count lets a late failure on the closing connection start again at 1 instead of
  // asking for another close at once.
  failures.erase(event.connection_id);
}

// ---- listen addresses and dials

void handle_new_listen_addr(const p2p::NewListenAddr& event, HandlerContext& c) {
  auto& loop = c.loop;
  const std::string a = event.address.to_string();
  // 1, 2.
  log::info(kTarget, "Listening on: {}", a);
  (void)emit_text(c, "new-listener", a);
  // 3. The IP-stack summary only moves forward.
  const bool v4 = a.starts_with("/ip4/") && !contains(a, "/ip4/127.") && !contains(a, "/ip4/0.0.0.0");
  const bool v6 = a.starts_with("/ip6/") && !contains(a, "/ip6/::1/") && !contains(a, "/ip6/fe80:");
  if (v4 || v6) {
    loop.network_status->with([&](ui::NetworkStatus& s) {
      // The exact text "Detectando..." marks the undecided state. From there an IPv4 address gives
      // "IPv4", a later IPv6 one gives "IPv4 + IPv6", and nothing here changes it after that.
      if (s.ip_stack == "Detectando...") {
        s.ip_stack = v4 ? "IPv4" : "IPv6";
      } else if ((s.ip_stack == "IPv4" && v6) || (s.ip_stack == "IPv6" && v4)) {
        s.ip_stack = "IPv4 + IPv6";
      }
    });
  }
  // 4, 5. The node's own ports, once each.
  if (contains(a, "/tcp/") && !contains(a, "/p2p-circuit")) {
    // The TCP port in a circuit address belongs to the relay, so capturing it would map the wrong
    // port.
    if (auto port = port_after(a, "/tcp/"); port && capture(*c.shared.upnp_tcp_port, *port)) {
      log::info(kTarget, "[UPnP] Captured TCP port: {}", *port);
    }
  }
  if (contains(a, "/udp/") && contains(a, "/quic-v1")) {
    if (auto port = port_after(a, "/udp/"); port && capture(*c.shared.upnp_udp_port, *port)) {
      log::info(kTarget, "[UPnP] Captured UDP port: {}", *port);
    }
  }
  // 6. The port mapping starts once, with whichever address completes the pair.
  const bool both = c.shared.upnp_tcp_port->get().has_value() && c.shared.upnp_udp_port->get().has_value();
  // The order of the operands matters: exchange runs only once both ports are known. Swapped, the
  // first address would use up the flag and the mapping would never start.
  if (both && !c.shared.upnp_started->exchange(true)) {
    const std::uint16_t tcp = *c.shared.upnp_tcp_port->get();
    const std::uint16_t udp = *c.shared.upnp_udp_port->get();
    // The callback may be empty. The started flag is already set by then, so the message in the
    // other branch also appears just once.
    if (c.shared.start_upnp) {
      c.shared.start_upnp(UpnpStart{tcp, udp, loop.node.swarm->local_peer_id()});
      log::info(kTarget, "[UPnP] Spawned port mapping task (TCP={}, UDP={})", tcp, udp);
    } else {
      log::info(kTarget, "[UPnP] upnp_port_mapping_task not in this build (TCP={}, UDP={})", tcp, udp);
    }
  }
  // 7. Behind a router that forwards the ports, the public form of a private
  // listen address is where peers reach the node.
  if (!loop.public_ip || !discovery::is_private_addr(a) || !a.starts_with("/ip4/")) return;
  // Skips the five characters of "/ip4/", leaving the host and what follows. With listen address
  // "/ip4/H/tcp/4001" and public address P, r is "H/tcp/4001", its tail from `at` is "/tcp/4001",
  // and the result is "/ip4/P/tcp/4001".
  const std::string_view r = std::string_view(a).substr(5);
  if (auto at = r.find("/tcp/"); at != std::string_view::npos) {
    if (auto address = p2p::Multiaddr::from_string(fmt::format("/ip4/{}{}", *loop.public_ip, r.substr(at)))) {
      log::info(kTarget, "[NAT] Added public TCP address: {}", address->to_string());
      loop.node.swarm->add_external_address(*address);
    }
  }
  // A UDP address counts only when "/quic-v1" follows the port part. The tail is copied whole, so
  // that suffix survives in the public form.
  if (auto at = r.find("/udp/"); at != std::string_view::npos && contains(r.substr(at), "/quic-v1")) {
    if (auto address = p2p::Multiaddr::from_string(fmt::format("/ip4/{}{}", *loop.public_ip, r.substr(at)))) {
      log::info(kTarget, "[NAT] Added public QUIC address: {}", address->to_string());
      loop.node.swarm->add_external_address(*address);
    }
  }
}

void handle_listener_closed(const p2p::ListenerClosed& event, HandlerContext& c) {
  // Entries are matched by listener id, the mapped value, and the erase does nothing for a
  // listener that is not a relay circuit.
  std::erase_if(c.loop.peers.circuit_listeners, [&](const auto& entry) { return entry.second == event.listener_id; });
}

void handle_listener_error(const p2p::ListenerError& event, HandlerContext& c) {
  auto& listeners = c.loop.peers.circuit_listeners;
  auto it = std::find_if(listeners.begin(), listeners.end(),
                         [&](const auto& entry) { return entry.second == event.listener_id; });
  // Errors from listeners other than the tracked circuit ones end here, and those listeners are
  // not removed.
  if (it == listeners.end()) return;
  // The log line reads it->first, so it has to come before the erase, which invalidates the
  // iterator.
  log::debug(kTarget, "Relay circuit listener {} failed: {}", it->first, event.error.message());
  // The entry goes before the listener is removed, so a later ListenerClosed for the same id finds
  // nothing left to erase.
  listeners.erase(it);
  (void)c.loop.node.swarm->remove_listener(event.listener_id);
}

void handle_dialing(const p2p::Dialing& event, HandlerContext&) {
  // A dial may start without a known peer id, so the peer is optional and goes through
  // optional_text.
  log::info(kTarget, "Dialing peer: {}", p2p::optional_text(event.peer));
}

}  // namespace quorbelle::events
