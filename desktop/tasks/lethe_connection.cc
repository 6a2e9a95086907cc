// The Vezuz connection supervisor and its heartbeat probe (see lethe_connection.h).
#include "desktop/tasks/lethe_connection.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/encoding.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/network/loop_context.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::tasks {
namespace {

using runtime::Task;
using runtime::TimePoint;
using state::PeerId;

// Only the variable's presence and valid UTF-8 count, not its content: an empty value or "0"
// allows loopback too.
bool loopback_allowed() {
  const char* value = std::getenv(p2p::tcp::kAllowLoopbackEnv);
  return value != nullptr && is_valid_utf8(value);
}

// Truncates to full seconds (14.9 s gives 14). A negative span gives 0, since the unsigned cast
// would otherwise turn it into a huge wait.
std::uint64_t whole_secs(runtime::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Stops at the maximum: wrapping to 0 would make a long-failing peer look fresh.
std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }


}  // namespace

std::chrono::seconds supervisor_backoff(std::uint32_t attempts) {
  static constexpr std::int64_t kWaits[] = {0, 15, 45, 120, 300, 600};
  // The clamp keeps the index inside the six entries: 99 attempts read entry 5, 600 s.
  return std::chrono::seconds(kWaits[std::min<std::uint32_t>(attempts, 5)]);
}

std::vector<p2p::Multiaddr> rank_dial_addresses(const wire::LethePeer& peer,
                                                const std::unordered_set<PeerId>& relays) {
  std::vector<std::pair<int, p2p::Multiaddr>> taken;
  const bool loopback = loopback_allowed();
  for (const std::string& text : peer.multiaddrs) {
    auto parsed = p2p::Multiaddr::from_string(text);
    if (!parsed) continue;
    // Stays -1 for an address that fits no class, which drops it below.
    int rank = -1;
    // Tested first, because a circuit's text also holds the relay's own IP and would otherwise be
    // classed by that.
    if (text.find("/p2p-circuit") != std::string::npos) {
      if (discovery::is_direct_or_trusted_relay(text, relays)) rank = 2;
    } else if (discovery::is_lan_addr(text)) {
      rank = 0;
    } else if (loopback && parsed->is_loopback()) {
      rank = 0;
    } else if (!discovery::is_private_addr(text)) {
      rank = 1;
    }
    if (rank < 0) continue;
    // The dial names the peer, so the handshake proves who answers.
    auto named = parsed->with_p2p(peer.peer_id);
    if (!named) continue;
    taken.emplace_back(rank, std::move(*named));
  }
  // Compares ranks alone; the stable sort is what keeps the registry's order within a rank.
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<p2p::Multiaddr> out;
  out.reserve(taken.size());
  for (auto& t : taken) out.push_back(std::move(t.second));
  return out;
}

LetheConnectionSupervisor::LetheConnectionSupervisor(ConnectionInputs inputs) : in_(std::move(inputs)) {}

// One round over all supervised peers. The order matters: fresh traffic clears misses before
// zombies are picked, and zombies leave the connected set before the dials. states_ and probes_
// have no lock, so passes must not overlap; only heartbeats_ is shared with the running probes.
Task<void> LetheConnectionSupervisor::pass() {
  runtime::Clock& clock = in_.clock ? *in_.clock : in_.network.clock();
  last_dials_ = 0;

  // 1-3. The peers to supervise and their addresses.
  std::unordered_set<PeerId> relays;
  if (in_.relay_servers) relays = in_.relay_servers->get();
  const std::vector<wire::LethePeer> registry = co_await copy_registry_entries(*in_.registry);
  std::unordered_set<PeerId> targets;
  for (const auto& record : registry) {
    if (record.peer_id == in_.own) continue;
    auto ranked = rank_dial_addresses(record, relays);
    // A peer without a usable address gets no state, and one already known keeps its previous
    // list, so addrs is never empty.
    if (ranked.empty()) continue;
    targets.insert(record.peer_id);
    auto addrs = std::make_shared<const std::vector<p2p::Multiaddr>>(std::move(ranked));
    auto it = states_.find(record.peer_id);
    if (it == states_.end()) {
      // Zero attempts mean a zero wait, so a new peer is due for a dial in this same pass.
      states_.emplace(record.peer_id, LetheConnState{std::move(addrs), clock.now(), 0, 0});
    } else {
      it->second.addrs = std::move(addrs);
    }
  }
  // Tests states_ rather than targets: peers gone from the registry are still handled until step
  // 10 forgets them.
  if (states_.empty()) co_return;

  // 5. Who is connected now.
  const std::vector<PeerId> listed = co_await in_.network.get_connected_peers();
  std::unordered_set<PeerId> connected(listed.begin(), listed.end());
  const TimePoint now = clock.now();

  // 6. Recent traffic proves a peer alive whatever its probes said.
  std::vector<PeerId> alive;
  for (const auto& peer : connected) {
    if (states_.contains(peer) && in_.network.peer_seen_within(peer, kAliveWithin)) alive.push_back(peer);
  }
  if (!alive.empty()) {
    heartbeats_->with([&](auto& beats) {
      for (const auto& peer : alive) {
        auto& beat = beats[peer];
        beat.last_ok = now;
        beat.misses = 0;
      }
    });
  }

  // 7. Zombies: open connections whose last two probes went unanswered.
  std::vector<PeerId> zombies;
  // Only collects under the lock; closing has to await, which must not happen while the heartbeats
  // are held.
  heartbeats_->with([&](auto& beats) {
    for (const auto& peer : connected) {
      if (!states_.contains(peer)) continue;
      auto it = beats.find(peer);
      if (it != beats.end() && it->second.misses >= kZombieMisses) zombies.push_back(peer);
    }
  });
  for (const auto& peer : zombies) {
    log::info(kConnectionTarget, "[LETHE-CONN] conexi\u00f3n zombi a {} \u2014 cierro y reconecto por otro camino",
              peer.to_base58());
    co_await in_.network.close_zombie_connection(peer);
    // Counts as disconnected from here on, so the dial step below takes it up in this pass.
    connected.erase(peer);
    probes_.erase(peer);
    // Without this reset the new connection would inherit the old misses and could be closed as a
    // zombie at the next pass.
    heartbeats_->with([&](auto& beats) { beats[peer].misses = 0; });
    LetheConnState& st = states_.at(peer);
    // A peer seen connected has its cursor at 0, so this moves it to the second address; the dial
    // then leaves the cursor at 2. Zero attempts make that dial due at once.
    ++st.addr_cursor;
    st.attempts = 0;
    st.last_attempt = now;
  }

  // 8. Dials, with the back-off and a bound per pass.
  std::size_t dials = 0;
  for (auto& entry : states_) {
    const PeerId& peer = entry.first;
    LetheConnState& st = entry.second;
    if (connected.contains(peer)) {
      // Back to the best-ranked address and no wait, ready for the next time the connection drops.
      st.addr_cursor = 0;
      st.attempts = 0;
      continue;
    }
    bool dead = false;
    if (in_.peer_health) {
      in_.peer_health->with([&](network::PeerHealthTable& table) {
        const network::PeerHealth* health = table.find(peer);
        dead = health && health->backoff_until && *health->backoff_until > now;
      });
    }
    if (dead) continue;
    // The wait depends on the dials already made. After one dial it is 15 s, so with passes every
    // 10 s the second dial comes 20 s later.
    if (whole_secs(now - st.last_attempt) < static_cast<std::uint64_t>(supervisor_backoff(st.attempts).count())) {
      continue;
    }
    // Goes on instead of leaving the loop, since connected peers further on still need their
    // reset. A skipped peer keeps its attempts and last_attempt, so it stays due.
    if (dials >= kMaxDialsPerPass) continue;  // its turn comes at a later pass
    // The cursor only grows between resets and the list may change length, hence the modulo:
    // cursor 4 with 3 addresses picks index 1.
    const p2p::Multiaddr& addr = (*st.addrs)[st.addr_cursor % st.addrs->size()];
    // Named: other parts dial the same peer by its id at the same moment (a zombie
    // close re-dials at once), so the connection that comes up tells nothing of
    // which address this supervisor took.
    log::info(kConnectionTarget, "[LETHE-CONN] reconecto a {} por {}", peer.to_base58(), addr.to_string());
    co_await in_.network.kad_add_address(peer, addr);
    co_await in_.network.dial_address(addr);
    ++st.addr_cursor;
    st.last_attempt = now;
    // Counts every dial, whatever comes of it; a later pass that finds the peer connected sets it
    // back to 0.
    st.attempts = saturating_inc(st.attempts);
    ++dials;
  }
  last_dials_ = dials;

  // 9. A probe per connected peer at most every 15 s.
  const auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& [peer, st] : states_) {
    if (!connected.contains(peer)) continue;
    auto probed = probes_.find(peer);
    if (probed != probes_.end() && whole_secs(now - probed->second) < static_cast<std::uint64_t>(kProbeGap.count())) {
      continue;
    }
    // Noted at the start of the probe, so the gap runs from one start to the next.
    probes_[peer] = now;
    // Runs on its own so that the pass does not wait for the reply. Everything is handed over as
    // parameters, which the coroutine frame keeps; captures would die with the temporary lambda.
    // The clock is a plain pointer and must outlive the probe.
    runtime::spawn(executor, [](state::NetworkHandle network, PeerId p, std::shared_ptr<HeartbeatMap> beats,
                                std::shared_ptr<Registry> reg, runtime::Clock* c) -> Task<void> {
      (void)co_await lethe_heartbeat_probe(std::move(network), std::move(p), std::move(beats), std::move(reg), c);
    }(in_.network, peer, heartbeats_, in_.registry, &clock));
  }

  // 10. Peers gone from the registry are dropped after 12 fruitless dials, and
  // with them everything kept about their probes.
  std::vector<PeerId> forgotten;
  // Collected first, as erasing from states_ inside this loop would invalidate its iterator.
  // Starting from 0 attempts, the waits before 12 dials add up to 0+15+45+120+300+7*600 = 4680 s,
  // so a vanished peer is kept for at least 78 minutes.
  for (const auto& [peer, st] : states_) {
    if (!connected.contains(peer) && !targets.contains(peer) && st.attempts >= kForgetAfterAttempts) {
      forgotten.push_back(peer);
    }
  }
  if (!forgotten.empty()) {
    for (const auto& peer : forgotten) {
      states_.erase(peer);
      probes_.erase(peer);
    }
    heartbeats_->with([&](auto& beats) {
      for (const auto& peer : forgotten) beats.erase(peer);
    });
  }

  if (dials > 0) {
    log::info(kConnectionTarget, "[LETHE-CONN] {} Vezuz(s) de respaldo; {} dial(s) de reconexi\u00f3n esta pasada",
              states_.size(), dials);
  }
}

Task<void> run_lethe_connection_supervisor(ConnectionInputs inputs) {
  runtime::Clock& clock = inputs.clock ? *inputs.clock : inputs.network.clock();
  log::info(kConnectionTarget, "[LETHE-CONN] Supervisor de conexi\u00f3n al Vezuz iniciado (tick={}s)",
            kSupervisorTick.count());
  LetheConnectionSupervisor supervisor(std::move(inputs));
  Status slept = co_await clock.sleep(kSupervisorFirstDelay);
  if (!slept) co_return;
  TimePoint next = clock.now();
  for (;;) {
    slept = co_await clock.sleep_until(next);
    if (!slept) co_return;
    // A tick that comes late (after a pass that overran) runs at once; the ticks
    // missed meanwhile are skipped and the next one is back on the 10 s grid.
    const TimePoint now = clock.now();
    next += kSupervisorTick;
    // Moves next to the first grid point after now. With next at 20 s and now at 35 s, 15/10 gives
    // 1, plus 1 makes two ticks, so next becomes 40 s.
    if (next <= now) next += ((now - next) / kSupervisorTick + 1) * kSupervisorTick;
    co_await supervisor.pass();
  }
}

// Awaits the reply first, then updates the heartbeat under its lock, and only then awaits the
// registry's lock, so the two are never held together.
Task<bool> lethe_heartbeat_probe(state::NetworkHandle network, PeerId peer, std::shared_ptr<HeartbeatMap> heartbeats,
                                 std::shared_ptr<Registry> registry, runtime::Clock* clock) {
  const bool answered = co_await network.lethe_probe(peer);
  bool zombie = false;
  std::optional<std::uint64_t> since_ok;
  const TimePoint now = clock ? clock->now() : network.clock().now();
  heartbeats->with([&](auto& beats) {
    LetheHeartbeat& beat = beats[peer];
    if (answered) {
      beat.last_ok = now;
      beat.misses = 0;
      return;
    }
    beat.misses = saturating_inc(beat.misses);
    zombie = beat.misses >= kZombieMisses;
    // Stays empty for a peer that has never answered; the log line then shows "?".
    if (beat.last_ok) since_ok = whole_secs(now - *beat.last_ok);
  });
  // A first miss leaves the reachability as it was; the second in a row closes it, and one answer
  // opens it again.
  if (answered || zombie) {
    auto guard = co_await registry->lock();
    if (guard) {
      auto it = (**guard).find(peer);
      // A peer no longer listed is not added back; only its heartbeat changes.
      if (it != (**guard).end()) {
        it->second.reachability = answered ? wire::Reachability::kOpen : wire::Reachability::kClosed;
      }
    }
  }
  if (!answered) {
    log::info(kConnectionTarget, "[LETHE-CONN] latido perdido a {} (zombi={}, \u00faltimo OK hace {}s)",
              peer.to_base58(), zombie ? "true" : "false", since_ok ? std::to_string(*since_ok) : std::string("?"));
  }
  co_return answered;
}

}  // namespace quorbelle::desktop::tasks
