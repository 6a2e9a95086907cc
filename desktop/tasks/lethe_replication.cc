// The replication loop and the presence cycle (see lethe_replication.h).
#include "desktop/tasks/lethe_replication.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "core/lethe/registry.h"
#include "core/log/log.h"
#include "core/media/maintenance_jobs.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "desktop/state/backup_push.h"

namespace quorbelle::desktop::tasks {
namespace {

using runtime::Task;
using runtime::TimePoint;
using state::PeerId;
using state::WatchedPiece;
using wire::LethePeer;

std::int64_t wall_millis(const ReplicationInputs& in) { return in.unix_millis ? in.unix_millis() : runtime::unix_millis(); }

std::uint64_t wall_secs(const ReplicationInputs& in) {
  const std::int64_t ms = wall_millis(in);
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

bool paused(const ReplicationInputs& in) {
  if (!in.ingest_pause_until_ms) return false;
  const std::int64_t ms = wall_millis(in);
  const std::uint64_t now = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return now < in.ingest_pause_until_ms->load();
}

std::string short_cid(std::string_view cid) { return std::string(cid.substr(0, 16)); }

bool older_than(TimePoint then, TimePoint now, runtime::Duration age) { return now - then >= age; }


// A HasCids answer as the peer meant it: one flag per CID, each 1 or 0. Anything
// else is no answer at all.
bool well_formed(const std::optional<Bytes>& flags, std::size_t asked) {
  if (!flags || flags->size() != asked) return false;
  return std::all_of(flags->begin(), flags->end(), [](std::uint8_t b) { return b <= 1; });
}

std::vector<std::vector<std::string>> chunks_of(const std::vector<std::string>& cids) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t at = 0; at < cids.size(); at += kReplicationChunk) {
    const std::size_t end = std::min(cids.size(), at + kReplicationChunk);
    out.emplace_back(cids.begin() + static_cast<std::ptrdiff_t>(at), cids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// Peer -> CIDs, peers in order of first use.
class PeerLists {
 public:
  void add(const PeerId& peer, const std::string& cid) {
    auto [it, fresh] = slot_.try_emplace(peer, lists_.size());
    if (fresh) lists_.emplace_back(peer, std::vector<std::string>{});
    lists_[it->second].second.push_back(cid);
  }
  std::vector<std::pair<PeerId, std::vector<std::string>>>& lists() { return lists_; }

 private:
  std::unordered_map<PeerId, std::size_t> slot_;
  std::vector<std::pair<PeerId, std::vector<std::string>>> lists_;
};

struct BacklogEntry {
  std::string cid;
  PeerId peer;
  std::uint64_t replicas = 0;
  std::uint64_t size = 0;
  bool own = false;
  std::string media_type;
};

void persist_in_background(std::vector<media::ConfirmationChange> changes, std::shared_ptr<store::Store> store,
                           std::uint64_t now, const runtime::Executor& executor) {
  runtime::spawn(executor, [](std::vector<media::ConfirmationChange> c, std::shared_ptr<store::Store> s,
                              std::uint64_t at) -> Task<void> {
    auto written = co_await media::run_media_job(
        [&] { media::write_lethe_confirmations_job(std::move(c), std::move(s), at); });
    (void)written;  // a failed write is made good at the pair's next confirmation
  }(std::move(changes), std::move(store), now));
}

Task<std::vector<std::pair<std::string, std::string>>> load_confirmations(std::shared_ptr<store::Store> store,
                                                                          std::uint64_t now) {
  auto job = co_await media::run_media_job([&] { return media::load_lethe_confirmations_job(store, now); });
  if (!job) co_return std::vector<std::pair<std::string, std::string>>{};
  co_return std::move(*job);
}

// The bytes of each own piece that lie here whole, ready for a storage peer to
// copy. The backup tray lists such a piece from then on, as waiting for a node
// while no storage peer holds it, and as being copied while a push of it runs;
// a piece no longer here leaves the map, for there is nothing left to copy.
void note_backup_bytes(state::NetworkHandle& network, const std::vector<WatchedPiece>& watched,
                       const std::unordered_map<std::string, std::uint64_t>& present, TimePoint now) {
  std::unordered_map<std::string, state::BackupBytes> ready;
  for (const WatchedPiece& p : watched) {
    if (!p.own) continue;
    auto it = present.find(p.cid);
    if (it != present.end()) ready.insert_or_assign(p.cid, state::BackupBytes{it->second, now});
  }
  network.backup_bytes->with([&](auto& bytes) { bytes = std::move(ready); });
}

}  // namespace

std::uint64_t replication_seed(const PeerId& own) {
  const Bytes& bytes = own.to_bytes();
  std::uint64_t seed = 0;
  const std::size_t from = bytes.size() > 8 ? bytes.size() - 8 : 0;
  for (std::size_t i = from; i < bytes.size(); ++i) seed = (seed << 8) | bytes[i];
  return seed;
}

std::chrono::seconds push_stagger(std::uint64_t seed, std::string_view cid) {
  std::uint64_t h = 0;
  const std::string_view head = cid.substr(0, 16);
  bool parsed = !head.empty();
  for (char c : head) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      parsed = false;
      break;
    }
    h = (h << 4) | static_cast<std::uint64_t>(digit);
  }
  if (!parsed) h = 0;
  // The high 64 bits of the 128-bit product (seed ^ h) * 180, from two 32-bit halves.
  const std::uint64_t x = seed ^ h;
  const std::uint64_t high = (x >> 32) * kStaggerRangeSecs;
  const std::uint64_t low = (x & 0xffffffffu) * kStaggerRangeSecs;
  return std::chrono::seconds(static_cast<std::int64_t>((high + (low >> 32)) >> 32));
}

std::string replication_stats_line(const ReplicationStats& s) {
  const std::uint64_t secs = std::max<std::uint64_t>(s.secs, 1);
  const std::uint64_t passes = std::max<std::uint32_t>(s.passes, 1);
  const double push_rate = static_cast<double>(s.pushes) * 60.0 / static_cast<double>(secs);
  const double confirm_rate = static_cast<double>(s.confirmed) * 60.0 / static_cast<double>(secs);
  return fmt::format(
      "[LETHE-FASE0] {}s/{}p | EMPUJE {} ({:.0f}/min) \u00b7 CONFIRMADAS {} ({:.0f}/min) | retenidas/pasada: gracia {} "
      "cap {} sat {} | PROPIO bajo obj {}/{} | backlog<obj {} (en 0 nodos {}) | fantasmas {} (fuera del respaldo)",
      secs, passes, s.pushes, push_rate, s.confirmed, confirm_rate, s.grace / passes, s.capped / passes,
      s.saturated / passes, s.own_below_target, s.own, s.backlog, s.on_no_peer, s.ghosts);
}

Task<std::size_t> load_own_pieces(const ReplicationInputs& in) {
  Bytes own = in.own.to_bytes();
  auto job = co_await media::run_media_job(
      [&] { return media::own_pieces_census_job(own, in.data_dir, in.store); });
  if (!job || job->empty()) co_return 0;
  const std::size_t added = in.network.watched_pieces->with([&](std::vector<WatchedPiece>& list) {
    std::unordered_set<std::string> known;
    known.reserve(list.size());
    for (const auto& p : list) known.insert(p.cid);
    std::size_t count = 0;
    for (auto& piece : *job) {
      if (!known.insert(piece.cid).second) continue;
      list.push_back(WatchedPiece{std::move(piece.cid), std::move(piece.media_type), piece.size, true});
      ++count;
    }
    return count;
  });
  if (added > 0) log::info(kReplicationTarget, "[LETHE-REPL] Vigilando {} piezas PROPIAS para respaldo a Vezuz", added);
  co_return added;
}

bool census_insert(state::NetworkHandle& network, const PeerId& peer, const std::string& cid) {
  return network.replica_census->with([&](auto& census) { return census[cid].insert(peer).second; });
}

bool census_erase(state::NetworkHandle& network, const PeerId& peer, const std::string& cid) {
  return network.replica_census->with([&](auto& census) {
    auto it = census.find(cid);
    if (it == census.end()) return false;
    const bool erased = it->second.erase(peer) > 0;
    if (it->second.empty()) census.erase(it);
    return erased;
  });
}

// ---- The replication loop.

struct LetheReplication::State {
  explicit State(ReplicationInputs inputs) : in(std::move(inputs)) {}

  ReplicationInputs in;
  std::uint64_t seed = 0;
  std::unordered_map<std::string, TimePoint> last_scheduled;
  std::unordered_map<std::string, TimePoint> backlog_since;
  std::unordered_map<PeerId, std::unordered_map<std::string, TimePoint>> in_flight;
  std::unordered_map<PeerId, TimePoint> peer_failed_at;
  std::unordered_map<PeerId, std::unordered_map<std::string, TimePoint>> attest_queried_at;
  std::unordered_set<PeerId> known_peers;
  std::uint32_t ticks = 0;
  std::uint64_t window_cursor = 0;
  TimePoint window_start;
  ReplicationStats counts;

  runtime::Clock& clock() const { return in.clock ? *in.clock : in.network.clock(); }

  std::unordered_set<std::string> watched_cids() const {
    return in.network.watched_pieces->with([](const std::vector<WatchedPiece>& list) {
      std::unordered_set<std::string> out;
      out.reserve(list.size());
      for (const auto& p : list) out.insert(p.cid);
      return out;
    });
  }

  Task<void> seed_census() {
    const std::unordered_set<std::string> watched = watched_cids();
    if (watched.empty()) co_return;
    auto pairs = co_await load_confirmations(in.store, wall_secs(in));
    std::vector<std::string> added;
    in.network.replica_census->with([&](auto& census) {
      for (const auto& [peer_text, cid] : pairs) {
        if (!watched.contains(cid)) continue;
        auto peer = PeerId::from_text(peer_text);
        if (!peer) continue;
        if (census[cid].insert(*peer).second) added.push_back(cid);
      }
    });
    const TimePoint now = clock().now();
    for (const auto& cid : added) last_scheduled.try_emplace(cid, now);
    if (!added.empty()) {
      log::info(kReplicationTarget,
                "[LETHE-REPL] Censo sembrado de disco al arrancar: {} confirmaciones (sin esperar a los Lethes)",
                added.size());
    }
  }

  Task<void> hydrate_census(const std::vector<WatchedPiece>& watched, const std::vector<PeerId>& fresh,
                            std::uint64_t now_secs) {
    std::unordered_set<std::string> cids;
    for (const auto& p : watched) cids.insert(p.cid);
    const std::unordered_set<PeerId> newcomers(fresh.begin(), fresh.end());
    auto pairs = co_await load_confirmations(in.store, now_secs);
    std::vector<std::string> hydrated;
    in.network.replica_census->with([&](auto& census) {
      for (const auto& [peer_text, cid] : pairs) {
        if (!cids.contains(cid)) continue;
        auto peer = PeerId::from_text(peer_text);
        if (!peer || !newcomers.contains(*peer)) continue;
        if (census[cid].insert(*peer).second) hydrated.push_back(cid);
      }
    });
    const TimePoint now = clock().now();
    for (const auto& cid : hydrated) last_scheduled.try_emplace(cid, now);
    known_peers.insert(fresh.begin(), fresh.end());
    if (!hydrated.empty()) {
      log::info(kReplicationTarget, "[LETHE-REPL] Censo hidratado de disco: {} confirmaciones (peers (re)entrantes)",
                hydrated.size());
    }
  }
};

LetheReplication::LetheReplication(ReplicationInputs inputs) : s_(std::make_unique<State>(std::move(inputs))) {
  s_->seed = replication_seed(s_->in.own);
  s_->window_start = s_->clock().now();
}

LetheReplication::~LetheReplication() = default;

ReplicationStats LetheReplication::window() const { return s_->counts; }

Task<void> LetheReplication::start() {
  (void)co_await load_own_pieces(s_->in);
  co_await s_->seed_census();
  s_->window_start = s_->clock().now();
}

Task<void> LetheReplication::tick() {
  ++s_->ticks;
  if (s_->ticks % kOwnPiecesReloadTicks == 0) (void)co_await load_own_pieces(s_->in);
  co_await pass();
}

Task<void> LetheReplication::pass() {
  State& S = *s_;
  ReplicationInputs& in = S.in;
  state::NetworkHandle& network = in.network;

  // 1-2. The pass's copies; nothing to do without pieces or storage peers.
  const std::vector<WatchedPiece> watched = network.watched_pieces->get();
  const std::unordered_map<std::string, std::uint64_t> present = network.present_pieces->sizes();
  if (watched.empty()) co_return;
  // 3. What the tray shows as still to back up, storage peers or none.
  note_backup_bytes(network, watched, present, S.clock().now());
  const std::vector<LethePeer> registry = co_await copy_registry_entries(*in.registry);
  if (registry.empty()) co_return;
  const std::uint64_t now_secs = wall_secs(in);
  const TimePoint now = S.clock().now();

  // 4. Storage peers that (re)appeared bring their confirmations from disk.
  std::unordered_set<PeerId> listed;
  for (const auto& r : registry) listed.insert(r.peer_id);
  std::erase_if(S.known_peers, [&](const PeerId& p) { return !listed.contains(p); });
  std::vector<PeerId> fresh;
  for (const auto& r : registry) {
    if (!S.known_peers.contains(r.peer_id)) fresh.push_back(r.peer_id);
  }
  if (!fresh.empty()) co_await S.hydrate_census(watched, fresh, now_secs);

  // 5. What the pieces are and how many replicas each has.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::string>> info;
  std::unordered_set<std::string> own_cids;
  for (const auto& p : watched) {
    info.try_emplace(p.cid, p.size, p.media_type);
    if (p.own) own_cids.insert(p.cid);
  }
  const auto census = network.replica_census->get();
  auto holds = [&](const PeerId& peer, const std::string& cid) {
    auto it = census.find(cid);
    return it != census.end() && it->second.contains(peer);
  };
  auto replicas_of = [&](const std::string& cid) -> std::uint64_t {
    auto it = census.find(cid);
    return it == census.end() ? 0 : it->second.size();
  };
  auto present_enough = [&](const WatchedPiece& p) {
    auto it = present.find(p.cid);
    if (it == present.end()) return false;
    return p.size == 0 || static_cast<double>(it->second) >= kPresentFraction * static_cast<double>(p.size);
  };

  // 6. The work: whom to ask whether they hold a piece, whom to re-verify.
  PeerLists candidates;
  PeerLists verification;
  const std::size_t n = watched.size();
  const std::uint64_t window_start = S.window_cursor % n;
  S.window_cursor += kPieceWindow;
  const lethe::PeerCooldowns no_cooldowns;
  for (std::size_t i = 0; i < n; ++i) {
    const WatchedPiece& piece = watched[i];
    const std::uint64_t replicas = replicas_of(piece.cid);
    if (n > kPieceWindow) {
      const bool in_window = (i + n - window_start) % n < kPieceWindow;
      if (!in_window && !(piece.own && replicas == 0)) continue;
    }
    if (!present_enough(piece)) continue;
    auto last = S.last_scheduled.find(piece.cid);
    const bool due =
        last == S.last_scheduled.end() || older_than(last->second, now, piece.own ? kDueAgainOwn : kDueAgainOther);
    if (replicas >= kReplicaTarget) {
      S.backlog_since.erase(piece.cid);
      if (!due) continue;
    }
    for (const auto& peer : lethe::select_lethe_peers_for_cid(piece.cid, registry, no_cooldowns, now_secs)) {
      if (peer.peer_id == in.own) continue;
      if (holds(peer.peer_id, piece.cid)) {
        if (due) verification.add(peer.peer_id, piece.cid);
      } else if (replicas < kReplicaTarget) {
        candidates.add(peer.peer_id, piece.cid);
      }
    }
    if (due) S.last_scheduled[piece.cid] = now;
  }

  // 7. Fewer pushes while the user is fetching media.
  const bool pause = paused(in);
  const std::size_t limit_other = pause ? kPausedPushLimitOther : kPushLimitOther;
  const std::size_t limit_own = pause ? kPausedPushLimitOwn : kPushLimitOwn;

  // 8. Candidate queries, in chunks the peer's reader accepts, 10 at a time.
  std::vector<media::ConfirmationChange> changes;
  std::vector<BacklogEntry> backlog;
  {
    std::vector<state::HoldingsQuery> queries;
    for (auto& [peer, cids] : candidates.lists()) {
      for (auto& chunk : chunks_of(cids)) queries.push_back({peer, std::move(chunk)});
    }
    std::vector<state::HoldingsResult> results = co_await state::run_holdings_batch(std::move(queries), network);
    for (const auto& r : results) {
      if (!well_formed(r.flags, r.cids.size())) continue;
      network.mark_peer_seen(r.peer);
      for (std::size_t k = 0; k < r.cids.size(); ++k) {
        const std::string& cid = r.cids[k];
        if ((*r.flags)[k] == 1) {
          census_insert(network, r.peer, cid);
          changes.push_back({cid, r.peer.to_base58(), true});
          S.backlog_since.erase(cid);
          if (auto it = S.in_flight.find(r.peer); it != S.in_flight.end()) it->second.erase(cid);
          ++S.counts.confirmed;
        } else if (auto it = info.find(cid); it != info.end()) {
          backlog.push_back({cid, r.peer, replicas_of(cid), it->second.first, own_cids.contains(cid),
                             it->second.second});
        }
      }
    }
  }

  // 9. Acknowledged pushes never confirmed may be pushed again.
  for (auto& [peer, pushes] : S.in_flight) {
    std::erase_if(pushes, [&](const auto& e) { return older_than(e.second, now, kUnconfirmedPushLimit); });
  }
  std::erase_if(S.in_flight, [](const auto& e) { return e.second.empty(); });

  // 10. Pushes: own pieces first, fewer replicas first; pieces on no peer at all
  // take the whole pass when there are any.
  std::stable_sort(backlog.begin(), backlog.end(), [](const BacklogEntry& a, const BacklogEntry& b) {
    if (a.own != b.own) return a.own;
    return a.replicas < b.replicas;
  });
  const bool urgent_only =
      std::any_of(backlog.begin(), backlog.end(), [](const BacklogEntry& e) { return e.own && e.replicas == 0; });
  std::vector<state::BackupPushItem> pushes;
  std::unordered_map<PeerId, std::size_t> scheduled_to;
  std::size_t scheduled_own = 0;
  std::size_t scheduled_other = 0;
  for (const BacklogEntry& e : backlog) {
    if (urgent_only && !(e.own && e.replicas == 0)) continue;
    if (auto f = S.peer_failed_at.find(e.peer); f != S.peer_failed_at.end() && !older_than(f->second, now, kFailedPushHold)) {
      ++S.counts.saturated;
      continue;
    }
    auto flight = S.in_flight.find(e.peer);
    const std::size_t outstanding = flight == S.in_flight.end() ? 0 : flight->second.size();
    if (flight != S.in_flight.end() && flight->second.contains(e.cid)) continue;
    if (outstanding + scheduled_to[e.peer] >= kMaxOutstandingPerPeer) {
      ++S.counts.capped;
      continue;
    }
    if ((e.own ? scheduled_own : scheduled_other) >= (e.own ? limit_own : limit_other)) {
      ++S.counts.capped;
      continue;
    }
    const TimePoint since = S.backlog_since.try_emplace(e.cid, now).first->second;
    const std::chrono::seconds stagger = e.own ? std::chrono::seconds(0) : push_stagger(S.seed, e.cid);
    if (now - since < stagger) {
      ++S.counts.grace;
      continue;
    }
    pushes.push_back({e.cid, e.media_type, e.peer, e.size, e.own});
    ++scheduled_to[e.peer];
    ++(e.own ? scheduled_own : scheduled_other);
    ++S.counts.pushes;
  }
  if (!pushes.empty()) {
    std::vector<state::PushResult> results =
        co_await state::run_push_batch(std::move(pushes), network, in.app, in.ingest_pause_until_ms);
    for (const auto& r : results) {
      if (r.outcome == state::PushOutcome::kAccepted) {
        S.in_flight[r.peer][r.cid] = now;
      } else if (r.outcome == state::PushOutcome::kRefused) {
        S.peer_failed_at[r.peer] = now;
      }
    }
  }

  // 11. Holders re-verified one peer and one chunk at a time.
  for (auto& [peer, cids] : verification.lists()) {
    for (const auto& chunk : chunks_of(cids)) {
      std::optional<Bytes> flags = co_await network.lethe_has_cids(peer, chunk);
      if (!well_formed(flags, chunk.size())) continue;
      network.mark_peer_seen(peer);
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        if ((*flags)[k] == 1) {
          changes.push_back({chunk[k], peer.to_base58(), true});
          continue;
        }
        census_erase(network, peer, chunk[k]);
        changes.push_back({chunk[k], peer.to_base58(), false});
        log::warn(kReplicationTarget,
                  "[LETHE-REPL] {} PERDIDO en Vezuz {} \u2014 r\u00e9plica retirada del censo, se re-empujar\u00e1",
                  short_cid(chunk[k]), peer.to_base58());
      }
    }
  }

  // 12. The page hears of every change; the store gets them in the background.
  if (!changes.empty()) {
    if (in.app) (void)in.app->emit(kBackupUpdatedEvent, fmt::format("{{\"changes\":{}}}", changes.size()));
    const auto executor = co_await boost::asio::this_coro::executor;
    persist_in_background(std::move(changes), in.store, now_secs, executor);
  }

  // 13. Attestations of the own pieces' holders, each pair at most every 240 s.
  {
    const auto holders = network.replica_census->get();
    PeerLists asks;
    for (const auto& [cid, peers] : holders) {
      if (!own_cids.contains(cid)) continue;
      for (const auto& peer : peers) {
        auto& asked = S.attest_queried_at[peer];
        auto it = asked.find(cid);
        if (it != asked.end() && !older_than(it->second, now, kAttestationQueryGap)) continue;
        asked[cid] = now;
        asks.add(peer, cid);
      }
    }
    for (auto& [peer, cids] : asks.lists()) {
      for (auto& chunk : chunks_of(cids)) co_await network.lethe_attestation_query(peer, std::move(chunk));
    }
  }

  // 14. Forget pieces no longer watched (the list only grows, so this is rare).
  std::size_t attest_pairs = 0;
  for (const auto& e : S.attest_queried_at) attest_pairs += e.second.size();
  if (n < S.backlog_since.size() || n < attest_pairs || n < S.last_scheduled.size()) {
    auto unwatched = [&](const auto& e) { return !info.contains(e.first); };
    std::erase_if(S.backlog_since, unwatched);
    std::erase_if(S.last_scheduled, unwatched);
    for (auto& e : S.attest_queried_at) std::erase_if(e.second, unwatched);
    std::erase_if(S.attest_queried_at, [](const auto& e) { return e.second.empty(); });
  }

  // 15. Once a minute, how the backup is doing.
  ++S.counts.passes;
  const TimePoint after = S.clock().now();
  if (older_than(S.window_start, after, kStatsWindow)) {
    ReplicationStats line = S.counts;
    line.secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(after - S.window_start).count());
    for (const auto& p : watched) {
      if (present.empty() || !present_enough(p)) {
        ++line.ghosts;
        continue;
      }
      const std::uint64_t replicas = replicas_of(p.cid);
      if (replicas < kReplicaTarget) ++line.backlog;
      if (replicas == 0) ++line.on_no_peer;
      if (p.own) {
        ++line.own;
        if (replicas < kReplicaTarget) ++line.own_below_target;
      }
    }
    log::info(kReplicationTarget, "{}", replication_stats_line(line));
    S.window_start = after;
    S.counts = ReplicationStats{};
  }
}

Task<void> run_lethe_replication(ReplicationInputs inputs) {
  runtime::Clock& clock = inputs.clock ? *inputs.clock : inputs.network.clock();
  LetheReplication replication(std::move(inputs));
  co_await replication.start();
  TimePoint next = clock.now();
  for (;;) {
    Status slept = co_await clock.sleep_until(next);
    if (!slept) co_return;
    // A burst after a long pass: every missed tick still runs its pass.
    next += kReplicationInterval;
    co_await replication.tick();
  }
}

// ---- The presence cycle.

Task<std::optional<std::pair<std::uint64_t, std::uint64_t>>> run_presence_check(const PresenceInputs& in) {
  runtime::Clock& clock = in.clock ? *in.clock : in.network.clock();
  const TimePoint began = clock.now();
  Bytes own = in.own.to_bytes();
  auto job = co_await media::run_media_job([&] {
    return media::presence_check_job(own, in.data_dir, in.store, in.network.present_pieces,
                                     in.network.missing_pieces, clock);
  });
  if (!job) co_return std::nullopt;
  if (job->first > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began).count();
    log::info(kReplicationTarget, "[PRESENCIA] ciclo: {} verificadas, {} presentes ({}ms)", job->first, job->second,
              ms);
  }
  co_return *job;
}

Task<void> run_presence_cycle(PresenceInputs inputs) {
  runtime::Clock& clock = inputs.clock ? *inputs.clock : inputs.network.clock();
  Status slept = co_await clock.sleep(kPresenceFirstDelay);
  while (slept) {
    (void)co_await run_presence_check(inputs);
    slept = co_await clock.sleep(kPresenceGap);
  }
}

}  // namespace quorbelle::desktop::tasks
