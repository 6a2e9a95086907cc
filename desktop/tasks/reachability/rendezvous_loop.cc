/*
 * Dials again, at a fixed tick, the peers that ought to be connected and are not: those saved in
 * "known_peers.txt" and the targets received while running. The loop hands each received target to
 * on_target, runs pass when the tick is due, and otherwise sleeps until one of the two happens. A
 * pass drops connected and excluded peers, then dials saved peers first and targets after them
 * under one shared cap. fired notes every dial in backoff_, which backed_off reads later. Neither
 * backoff_ nor targets_ is locked here: the loop awaits each pass before it touches them again.
 */
#include "desktop/tasks/reachability/rendezvous_loop.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/select.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/discovery/peer_lists.h"

namespace quorbelle::desktop::tasks {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop::net_discovery";

}  // namespace

std::chrono::seconds rendezvous_backoff(std::uint32_t attempts) {
  static constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(0), std::chrono::seconds(60),
                                                    std::chrono::seconds(180), std::chrono::seconds(300),
                                                    std::chrono::seconds(600)};
  // Indexed by the dials made so far: after the first the wait is 60 s, after the fourth 600 s,
  // and from the fifth on 1800 s.
  return attempts < std::size(kWaits) ? kWaits[attempts] : std::chrono::seconds(1800);
}

// A peer without an entry, or whose wait ends exactly now, is not dead. The pointer from find is
// used only inside the callback.
bool is_peer_dead(state::Locked<network::PeerHealthTable>& table, runtime::TimePoint now, const crypto::PeerId& peer) {
  return table.with([&](network::PeerHealthTable& t) {
    const network::PeerHealth* health = t.find(peer);
    return health && health->backoff_until && *health->backoff_until > now;
  });
}

void Rendezvous::on_target(const crypto::PeerId& peer) {
  if (targets_.insert(peer).second) log::debug(kTarget, "[RENDEZVOUS] New target peer: {}", peer.to_base58());
  auto it = backoff_.find(peer);
  // A target named again after at most one dial may be tried in the next pass; from two dials on
  // it keeps its wait, so repeated naming cannot cancel the backoff.
  if (it != backoff_.end() && it->second.attempts <= 1) backoff_.erase(it);
}

// Passes come every 30 s, and a pass can start a few milliseconds earlier after
// its dial than the wait (a whole number of passes) would allow: a wait with less
// than this left is over, so that 60 s means two passes and not two or three by
// chance.
constexpr std::chrono::seconds kBackoffSlack{1};

bool Rendezvous::backed_off(const crypto::PeerId& peer, runtime::TimePoint now) const {
  auto it = backoff_.find(peer);
  if (it == backoff_.end()) return false;
  // With a 60 s wait, 30 s after the dial gives 31 < 60 and the peer waits; 59.5 s gives 60.5 and
  // it may be dialed.
  return now - it->second.last_attempt + kBackoffSlack < rendezvous_backoff(it->second.attempts);
}

void Rendezvous::fired(const crypto::PeerId& peer, runtime::TimePoint now) {
  DialBackoff& entry = backoff_[peer];
  entry.last_attempt = now;
  // Stops at the maximum, since wrapping to 0 would bring back a wait of 0 s.
  if (entry.attempts < UINT32_MAX) ++entry.attempts;
}

runtime::Task<RendezvousPass> Rendezvous::pass() {
  RendezvousPass out;
  const std::vector<crypto::PeerId> connected_list = co_await in_.network.get_connected_peers();
  const std::unordered_set<crypto::PeerId> connected(connected_list.begin(), connected_list.end());
  out.connected = connected.size();

  // Peers the loop leaves to others: bootstrap and relay servers, nerves and the
  // Vezuz storage peers.
  std::unordered_set<crypto::PeerId> excluded;
  for (const auto* texts : {&in_.network.bootstrap_peer_ids, &in_.network.nerve_peer_ids}) {
    for (const std::string& text : (*texts)->get()) {
      if (auto peer = crypto::PeerId::from_text(text)) excluded.insert(*peer);
    }
  }
  if (in_.lethe_registry) {
    auto guard = co_await in_.lethe_registry->lock();
    // If the lock is not obtained, the pass goes on without these exclusions.
    if (guard) {
      for (const auto& [peer, record] : **guard) excluded.insert(peer);
    }
  }

  const runtime::TimePoint now = in_.clock->now();
  // A connection clears the dial count, so a peer that drops later is dialed again without a wait.
  std::erase_if(backoff_, [&](const auto& e) { return connected.contains(e.first); });
  auto dead = [&](const crypto::PeerId& peer) { return in_.peer_health && is_peer_dead(*in_.peer_health, now, peer); };

  const std::filesystem::path known = in_.data_dir / "known_peers.txt";
  // Read anew in each pass, so changes to the file count from the next one.
  const std::vector<std::string> saved =
      co_await runtime::spawn_blocking([&known] { return discovery::load_known_peers(known); });
  out.saved = saved.size();
  for (const std::string& address : saved) {
    if (out.fired >= kRendezvousDialsPerPass) break;
    const std::optional<crypto::PeerId> peer = discovery::peer_id_from_multiaddr(address);
    if (!peer || connected.contains(*peer) || excluded.contains(*peer)) continue;
    if (dead(*peer)) {
      ++out.skipped_dead;
      continue;
    }
    // This also keeps a peer with several saved addresses to one dial per pass: after the first,
    // its last attempt is now, and 0 + 1 s is below the 60 s wait.
    if (backed_off(*peer, now)) {
      ++out.skipped_backoff;
      continue;
    }
    // A host name in a saved line is looked up off the runtime's threads.
    std::optional<p2p::Multiaddr> addr =
        co_await runtime::spawn_blocking([&address] { return discovery::normalize_node_address(address); });
    // An address that cannot be used takes nothing from the cap and leaves no backoff, so it is
    // tried again in the next pass.
    if (!addr) continue;
    co_await in_.network.dial_address(std::move(*addr));
    ++out.fired;
    fired(*peer, now);
  }

  // A target stays in the set until it is connected or excluded, however many dials that takes.
  std::erase_if(targets_, [&](const crypto::PeerId& p) { return connected.contains(p) || excluded.contains(p); });
  out.targets = targets_.size();
  // The set must not change while a dial suspends this walk; on_target runs only between passes.
  for (const crypto::PeerId& peer : targets_) {
    if (out.fired >= kRendezvousDialsPerPass) break;
    if (dead(peer)) {
      ++out.skipped_dead;
      continue;
    }
    if (backed_off(peer, now)) {
      ++out.skipped_backoff;
      continue;
    }
    co_await in_.network.dial_peer(peer);
    ++out.fired;
    fired(peer, now);
  }

  // Forgets peers not dialed for a long time, so the table does not keep every peer ever tried.
  std::erase_if(backoff_, [&](const auto& e) { return now - e.second.last_attempt >= kRendezvousForget; });
  out.tracked = backoff_.size();
  if (out.fired != 0 || out.skipped_backoff != 0 || out.skipped_dead != 0) {
    log::info(kTarget,
              "[RENDEZVOUS] Tick: {} connected, {} saved known, {} runtime targets \u2192 fired {} dials ({} skipped by "
              "backoff, {} skipped dead, {} tracked peers)",
              out.connected, out.saved, out.targets, out.fired, out.skipped_backoff, out.skipped_dead, out.tracked);
  }
  co_return out;
}

runtime::Task<void> run_rendezvous_loop(RendezvousInputs inputs) {
  using namespace boost::asio::experimental::awaitable_operators;
  log::info(kTarget, "[RENDEZVOUS] Peer rendezvous loop started (tick={}s)", kRendezvousTick.count());
  Rendezvous rendezvous(inputs);
  runtime::Clock& clock = *inputs.clock;
  (void)co_await clock.sleep(kRendezvousDelay);
  // The first pass is due as soon as the start delay is over.
  runtime::TimePoint next_tick = clock.now();
  bool targets_open = inputs.targets.has_value();
  for (;;) {
    // Waiting targets are all taken in before the tick is looked at, so a pass sees them. Once the
    // channel is closed, only the clock wakes the loop.
    if (targets_open) {
      auto target = inputs.targets->try_recv();
      if (target) {
        rendezvous.on_target(*target);
        continue;
      }
      if (target.error().code() == ErrorCode::kClosed) targets_open = false;
    }
    // With a 30 s tick due at 100 s, a pass ending at 105 s puts the next at 130 s; one ending at
    // 140 s is followed at once by a single pass.
    if (clock.now() >= next_tick) {
      (void)co_await rendezvous.pass();
      // A pass that ran late does not fire the missed ticks in a burst.
      next_tick = std::max(next_tick + kRendezvousTick, clock.now());
      continue;
    }
    // Whichever comes first, a target or the tick, ends the wait, and the loop then looks at both
    // again.
    if (targets_open) {
      (void)co_await (inputs.targets->wait_ready() || clock.sleep_until(next_tick));
    } else {
      Status slept = co_await clock.sleep_until(next_tick);
      if (!slept && slept.error().code() == ErrorCode::kCancelled) co_return;
    }
  }
}

}  // namespace quorbelle::desktop::tasks
