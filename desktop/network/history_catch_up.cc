/*
 * Decides which peer is asked for which part of a group's history, when, and what follows each
 * answer. transfers_ holds one entry per peer and group: take_due puts it in flight, answer marks
 * its page as being taken, and page_taken schedules the next page or ends it. An open gap is given
 * to one member at a time, and the group's probes and full passes wait until it closes. in_flight_
 * and the peer's in_flight must change together with the transfer's flag, or request slots are
 * lost. The caller supplies the time, and next_due tells when a timer next matters.
 */
#include "desktop/network/history_catch_up.h"

#include <algorithm>

#include "core/log/log.h"

namespace quorbelle::network {

namespace {

constexpr std::string_view kCatchUpTarget = "quorbelle_desktop::swarm_task";

// Used for log lines; an id shorter than eight characters comes out whole.
std::string short_group(std::string_view id) { return std::string(id.substr(0, 8)); }

// Start times are unsigned, so a negative time becomes 0 instead of wrapping to a huge value: -5
// gives 0, not 2^64 - 5.
std::uint64_t not_before_epoch(std::int64_t t) { return t > 0 ? static_cast<std::uint64_t>(t) : 0; }

// Order in which take_due serves transfers, lowest first. The return after the switch covers a
// value outside the enum.
int rank(HistoryCatchUp::Kind kind) {
  switch (kind) {
    case HistoryCatchUp::Kind::kGap: return 0;
    case HistoryCatchUp::Kind::kAsked: return 1;
    case HistoryCatchUp::Kind::kProbe: return 2;
    case HistoryCatchUp::Kind::kFull: return 3;
  }
  return 4;
}

}  // namespace

std::optional<std::string> SecondCursors::find(const PeerId& peer, const std::string& group_id,
                                               std::uint64_t after_ts, TimePoint now) const {
  auto it = cursors_.find({peer, group_id, after_ts});
  // A cursor exactly kKeptFor old still counts. An older one is passed over here and stays in the
  // map until set or clear removes it.
  if (it == cursors_.end() || now - it->second.at > kKeptFor) return std::nullopt;
  return it->second.last_id;
}

void SecondCursors::set(const PeerId& peer, const std::string& group_id, std::uint64_t after_ts,
                        std::string last_id, TimePoint now) {
  // Room is made only at the limit: expired cursors go first, and if that frees nothing, all go.
  // The map so never grows past kKept entries.
  if (cursors_.size() >= kKept) {
    std::erase_if(cursors_, [&](const auto& entry) { return now - entry.second.at > kKeptFor; });
    if (cursors_.size() >= kKept) cursors_.clear();
  }
  cursors_.insert_or_assign({peer, group_id, after_ts}, Cursor{std::move(last_id), now});
}

void SecondCursors::clear(const PeerId& peer, const std::string& group_id, std::uint64_t after_ts) {
  cursors_.erase({peer, group_id, after_ts});
}

void HistoryCatchUp::load(const std::vector<store::GapState>& gaps) {
  for (const store::GapState& gap : gaps) {
    Group& g = groups_[gap.group_id];
    g.whole_at = gap.whole_until;
    // If several states name one group, the earliest gap start wins, since a fetch from there
    // covers the later ones too.
    if (gap.gap_from && (!g.gap_from || *gap.gap_from < *g.gap_from)) g.gap_from = gap.gap_from;
  }
}

// Widens an open gap but never narrows it: with a gap from 500, a new one from 300 moves the start
// to 300, and one from 700 leaves it. Clearing tried and retry_at makes every member eligible
// again at once. A transfer already filling the gap is not touched here; page_taken notices the
// earlier start.
void HistoryCatchUp::gap_opened(const std::string& group_id, std::int64_t from) {
  Group& g = groups_[group_id];
  const std::int64_t start = std::max<std::int64_t>(0, from);
  if (!g.gap_from || start < *g.gap_from) g.gap_from = start;
  g.tried.clear();
  g.retry_at = TimePoint{};
  g.retry_after = kFirstRetry;
}

// Drops the group's transfers whatever their state and gives back the in-flight slots they held. A
// page still being stored then finds no entry in page_taken and is ignored. Clearing probed lets
// the same peers be probed anew if the group comes back.
void HistoryCatchUp::group_left(const std::string& group_id) {
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->first.group_id != group_id) {
      ++it;
      continue;
    }
    if (it->second.in_flight) {
      if (Peer* p = peer_state(it->first.peer)) p->in_flight = false;
      --in_flight_;
    }
    it = transfers_.erase(it);
  }
  groups_.erase(group_id);
  for (auto& [peer, p] : peers_) p.probed.erase(group_id);
}

HistoryCatchUp::Peer* HistoryCatchUp::peer_state(const PeerId& peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

// A transfer already under this key is kept and the probe is dropped. The start lies
// kLookbackSeconds before `since`, so the probe overlaps what came just before that time.
void HistoryCatchUp::add_probe(const PeerId& peer, const std::string& group_id, std::int64_t since,
                               bool first_seen, TimePoint now) {
  const Key key{peer, group_id};
  if (transfers_.count(key) != 0) return;
  Transfer t;
  t.kind = Kind::kProbe;
  t.after = t.start = not_before_epoch(since - kLookbackSeconds);
  t.first_seen = first_seen;
  t.due = now;
  transfers_.emplace(key, t);
}

// Shortens the waiting probes of peers that had no last-seen time, now that the gap is closed. The
// max keeps a start from moving back. Probes based on a real last-seen time keep their start, and
// those in flight or being taken are left alone because their answer is matched by that start.
void HistoryCatchUp::trim_probes(const std::string& group_id, const PeerId& filler, std::int64_t wall) {
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    Transfer& t = it->second;
    if (it->first.group_id != group_id || t.kind != Kind::kProbe || !t.first_seen || t.in_flight ||
        t.taking) {
      ++it;
      continue;
    }
    // The member that filled the gap said everything up to now.
    if (it->first.peer == filler) {
      it = transfers_.erase(it);
      continue;
    }
    t.after = t.start = std::max(t.after, not_before_epoch(wall - kAfterCloseSeconds));
    ++it;
  }
}

void HistoryCatchUp::peer_shares(const PeerId& peer, const std::string& group_id, std::int64_t wall,
                                 TimePoint now) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    // A full table turns new peers away; peers already in it still get through.
    if (peers_.size() >= kPeersKept) return;
    found = peers_.emplace(peer, Peer{}).first;
  }
  Peer& p = found->second;
  // The cap stops new groups only. One already probed passes, so that the peer is entered among
  // its members again below.
  if (p.probed.count(group_id) == 0 && p.probed.size() >= kGroupsPerPeer) return;
  groups_[group_id].members.insert(peer);
  // One probe per group and connection: the mark lasts until peer_gone or group_left removes it.
  if (!p.probed.insert(group_id).second) return;
  // What the peer said since it was last seen here; a peer not seen since this
  // node started is asked for the last minutes (the gap of the start-up covers
  // the rest, from the member that fills it).
  auto seen = last_seen_.find(peer);
  const bool first_seen = seen == last_seen_.end();
  add_probe(peer, group_id, first_seen ? wall : seen->second, first_seen, now);
}

void HistoryCatchUp::peer_serves(const PeerId& peer, const std::vector<std::string>& group_ids,
                                 std::int64_t wall, TimePoint now) {
  for (const std::string& group_id : group_ids) {
    // Unknown groups are skipped here because peer_shares would create an entry for them.
    if (groups_.count(group_id) != 0) peer_shares(peer, group_id, wall, now);
  }
}

std::vector<std::string> HistoryCatchUp::open_gaps() const {
  std::vector<std::string> out;
  for (const auto& [group_id, g] : groups_) {
    if (g.gap_from) out.push_back(group_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Passes first_seen as false, so trim_probes will not move these starts when a gap closes.
void HistoryCatchUp::probe_again(const PeerId& peer, std::int64_t since, TimePoint now) {
  Peer* p = peer_state(peer);
  if (p == nullptr) return;
  for (const std::string& group_id : p->probed) add_probe(peer, group_id, since, false, now);
}

// Forgets the peer but leaves the groups' gaps open. Resetting gap_peer lets take_due hand the gap
// to another member, and erasing the peer from tried lets it be picked again once it returns. The
// time kept in last_seen_ is where its next probe starts from.
void HistoryCatchUp::peer_gone(const PeerId& peer, std::int64_t wall) {
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->first.peer != peer) {
      ++it;
      continue;
    }
    if (it->second.in_flight) --in_flight_;
    if (it->second.kind == Kind::kGap) {
      auto g = groups_.find(it->first.group_id);
      if (g != groups_.end() && g->second.gap_peer == peer) g->second.gap_peer.reset();
    }
    it = transfers_.erase(it);
  }
  for (auto& [id, g] : groups_) {
    g.members.erase(peer);
    g.tried.erase(peer);
  }
  peers_.erase(peer);
  // At the limit the whole table is dropped, and the peers in it count as first seen when they
  // return.
  if (last_seen_.size() >= kPeersKept && last_seen_.count(peer) == 0) last_seen_.clear();
  last_seen_[peer] = wall;
}

// Ties an arriving page to its request by after_ts and moves the transfer from in_flight to
// taking, which frees the peer and the node's slot while the page is stored. The result must come
// back through page_taken, or take_due treats the transfer as stuck once kStuckAfter has passed
// since it was asked.
HistoryCatchUp::Admission HistoryCatchUp::answer(const PeerId& peer, const std::string& group_id,
                                                 std::uint64_t after_ts, TimePoint now) {
  const Key key{peer, group_id};
  auto it = transfers_.find(key);
  if (it != transfers_.end()) {
    Transfer& t = it->second;
    if (t.in_flight && t.after == after_ts) {
      t.in_flight = false;
      t.taking = true;
      if (Peer* p = peer_state(peer)) p->in_flight = false;
      --in_flight_;
      return Admission{true, t.kind, kPageRows, t.start};
    }
    // Another request of the same group to the same peer, made elsewhere: its
    // page is taken, and this transfer goes on as it was.
    return Admission{true, Kind::kAsked, kPageRows, after_ts};
  }
  // With the peer table full the page is still admitted, but no transfer is made, so page_taken
  // ignores its report and no further page is requested.
  if (peers_.size() >= kPeersKept && peers_.count(peer) == 0) {
    return Admission{true, Kind::kAsked, kPageRows, after_ts};
  }
  // A page without a transfer gets one that is already in taking, so that page_taken can go on
  // paging from it. asked_at has to be set as well, because the stuck timer runs from it.
  Transfer t;
  t.kind = Kind::kAsked;
  t.after = t.start = after_ts;
  t.taking = true;
  t.due = now;
  t.asked_at = now;
  transfers_.emplace(key, t);
  peers_.try_emplace(peer);
  return Admission{true, Kind::kAsked, kPageRows, after_ts};
}

// Gives back what the entry holds, then erases it. gap_peer is reset only while it still names
// this peer. `t` may refer into the erased entry, so callers must not use it afterwards.
void HistoryCatchUp::end_transfer(const Key& key, const Transfer& t) {
  if (t.kind == Kind::kGap) {
    auto g = groups_.find(key.group_id);
    if (g != groups_.end() && g->second.gap_peer == key.peer) g->second.gap_peer.reset();
  }
  if (t.in_flight) {
    if (Peer* p = peer_state(key.peer)) p->in_flight = false;
    --in_flight_;
  }
  // A copy: `key` may be the entry's own.
  const Key gone = key;
  transfers_.erase(gone);
}

// A gap is not retried with the same member: the member goes into tried and start_gap picks
// another. The other kinds stay with their peer and wait longer after each failure.
void HistoryCatchUp::fell_short(const Key& key, Transfer& t, TimePoint now, bool refused) {
  if (t.kind == Kind::kGap) {
    // The gap goes to another member, from its start again.
    auto g = groups_.find(key.group_id);
    if (g != groups_.end()) g->second.tried.insert(key.peer);
    log::info(kCatchUpTarget, "[SYNC] Catch-up of group {} from {} fell short ({}); another member is asked",
              short_group(key.group_id), key.peer.to_base58(), refused ? "refused" : "failed");
    end_transfer(key, t);
    return;
  }
  if (t.in_flight) {
    if (Peer* p = peer_state(key.peer)) p->in_flight = false;
    --in_flight_;
    t.in_flight = false;
  }
  t.taking = false;
  ++t.failures;
  // Six failures are retried; the seventh ends the transfer.
  if (t.failures > 6) {
    end_transfer(key, t);
    return;
  }
  // The wait doubles with each failure up to kLastRetry: the first waits kFirstRetry, the third
  // four times that.
  Duration wait = kFirstRetry;
  for (int i = 1; i < t.failures && wait < kLastRetry; ++i) wait *= 2;
  t.due = now + std::min(wait, kLastRetry);
}

void HistoryCatchUp::request_failed(const PeerId& peer, const std::string& group_id, TimePoint now) {
  auto it = transfers_.find(Key{peer, group_id});
  // A failure for a request no longer in flight, such as one already answered or given up as
  // stuck, is ignored; otherwise it would count as a second failure.
  if (it == transfers_.end() || !it->second.in_flight) return;
  fell_short(it->first, it->second, now, false);
}

// Queues a full pass when the peer counts more messages than are held here. With total 120 and
// held 100 the excess is 20 and a pass starts. If 115 are held when it ends, the recorded excess
// becomes 5, and only a larger one, at least kFullPassEvery after the last pass was queued, starts
// another.
void HistoryCatchUp::maybe_full_pass(const Key& key, std::uint64_t total, std::int64_t held, TimePoint now) {
  if (total < 1) return;
  const std::int64_t diff = static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)) - held;
  if (diff <= 0) return;
  auto seen = full_passes_.find(key);
  if (seen != full_passes_.end()) {
    // The same excess after a pass is one this node cannot close (messages it
    // refuses, such as deleted ones): nothing more to ask for it.
    if (diff <= seen->second.excess || now - seen->second.at < kFullPassEvery) return;
  }
  if (full_passes_.size() >= kPeersKept * 4) full_passes_.clear();
  // The excess is recorded before the pass runs, so a pass that never finishes is not repeated for
  // the same difference.
  full_passes_[key] = FullPass{now, diff};
  log::info(kCatchUpTarget, "[SYNC] Descuadre: {} tiene {} msgs de {} y tenemos {}; pasada completa",
            key.peer.to_base58(), total, short_group(key.group_id), held);
  Transfer t;
  t.kind = Kind::kFull;
  t.due = now + kNextPagePause;
  transfers_[key] = t;
}

void HistoryCatchUp::page_taken(const state::NetworkCommand::HistoryPageTaken& page, std::int64_t wall,
                                TimePoint now) {
  const Key key{page.peer, page.group_id};
  auto it = transfers_.find(key);
  // Only the report on the page now being taken counts. A late one, for another start or for a
  // transfer already given up, must not move the cursor.
  if (it == transfers_.end() || !it->second.taking || it->second.after != page.after_ts) return;
  Transfer& t = it->second;
  t.taking = false;
  // Rows count against the peer's limit before the outcome is looked at, so failed pages use it up
  // too.
  if (Peer* p = peer_state(page.peer)) p->rows.emplace_back(now, page.rows);
  // A group not held here (never joined, or left meanwhile): nothing more of it.
  if (page.not_joined) {
    end_transfer(key, t);
    return;
  }
  if (page.failed) {
    fell_short(key, t, now, false);
    return;
  }
  // No rows, yet marked as cut: the peer has more but gave nothing, which counts as a refusal.
  if (page.rows == 0 && page.truncated) {
    fell_short(key, t, now, true);
    return;
  }
  // The first non-zero total fixes the allowance, and later pages cannot raise it. A total of 100
  // allows 100 + kTotalMargin rows over the whole transfer; without a total the bound is
  // kUncountedRows.
  if (!t.total && page.total_messages > 0) t.total = page.total_messages;
  t.rows += page.rows + page.beyond_asked;
  const std::uint64_t allowed = t.total ? *t.total + kTotalMargin : kUncountedRows;
  if (page.beyond_asked > 0 || t.rows > allowed) {
    log::warn(kCatchUpTarget,
              "[SYNC] {} sent {} rows for group {} where its count allows {}{}; its transfer ends",
              page.peer.to_base58(), t.rows, short_group(page.group_id), allowed,
              page.beyond_asked > 0 ? " (a page over the rows asked)" : "");
    if (t.kind == Kind::kGap) {
      fell_short(key, t, now, false);
    } else {
      end_transfer(key, t);
    }
    return;
  }
  // A gap that opened earlier than this transfer began is fetched from its start.
  if (t.kind == Kind::kGap) {
    auto g = groups_.find(page.group_id);
    // gap_opened may have moved the start back while this page was under way. Going on to the end
    // would close the gap with its earliest part never fetched.
    if (g != groups_.end() && g->second.gap_from && not_before_epoch(*g->second.gap_from) < t.start) {
      t.after = t.start = not_before_epoch(*g->second.gap_from);
      t.rows = 0;
      t.due = now;
      return;
    }
  }

  if (!page_ends_transfer(page.rows, page.truncated)) {
    std::uint64_t next = 0;
    const auto last = static_cast<std::int64_t>(page.last_ts);
    const auto asked = static_cast<std::int64_t>(page.after_ts);
    if (page.all_in_first_second) {
      // The whole page lies in one second, which the next start cannot split:
      // asked once more, a peer that remembers what it sent goes on inside that
      // second; one that sends the same again brings nothing new, and the rest
      // of the second is given up.
      // A page the peer did not cut holds the rest of the second.
      if (page.truncated && (!t.repeated || page.last_id != t.last_id)) {
        next = page.after_ts;
        t.repeated = true;
      } else {
        if (page.truncated) {
          log::warn(kCatchUpTarget,
                    "[SYNC-PAGE] More messages of group {} share second {} than {} sends in a page; "
                    "the rest of it is passed over",
                    short_group(page.group_id), last, page.peer.to_base58());
        }
        next = not_before_epoch(last);
        t.repeated = false;
      }
    } else if (last - 1 > asked) {
      // One second back asks for the last second again, as the cut may have fallen inside it:
      // after_ts 100 and last_ts 150 give 149.
      next = not_before_epoch(last - 1);
      t.repeated = false;
    } else if (last > asked) {
      // With after_ts 100 and last_ts 101, a step back would ask from 100 again, so the start
      // becomes 101.
      next = not_before_epoch(last);
      t.repeated = false;
    } else {
      log::warn(kCatchUpTarget,
                "[SYNC-PAGE] Page of group {} from {} does not move past after_ts={}; paging stops",
                short_group(page.group_id), page.peer.to_base58(), page.after_ts);
      if (t.kind == Kind::kGap) {
        fell_short(key, t, now, false);
      } else {
        end_transfer(key, t);
      }
      return;
    }
    log::info(kCatchUpTarget, "[SYNC-PAGE] Got {} msgs, requesting next page after_ts={} from {}", page.rows,
              next, page.peer.to_base58());
    // Kept so that the next page can be told from a repeat of this one.
    t.last_id = page.last_id;
    t.after = next;
    t.due = now + kNextPagePause;
    return;
  }

  // The transfer reached the peer's end.
  const Kind kind = t.kind;
  if (kind == Kind::kGap) {
    auto g = groups_.find(page.group_id);
    if (g != groups_.end()) {
      g->second.gap_from.reset();
      g->second.gap_peer.reset();
      g->second.tried.clear();
      g->second.retry_after = kFirstRetry;
      g->second.whole_at = wall;
    }
    log::info(kCatchUpTarget, "[SYNC] Group {} caught up from {}", short_group(page.group_id),
              page.peer.to_base58());
  }
  // With gap_from reset, the group's waiting probes may run again, so they are shortened first.
  // Only kProbe entries are changed, which leaves this transfer's own entry in place.
  if (kind == Kind::kGap) trim_probes(page.group_id, page.peer, wall);
  if (kind == Kind::kFull) {
    auto seen = full_passes_.find(key);
    if (seen != full_passes_.end()) {
      // What the pass could not close is the excess that maybe_full_pass tolerates from now on.
      seen->second.excess = std::max<std::int64_t>(
          0, static_cast<std::int64_t>(std::min<std::uint64_t>(page.total_messages, INT64_MAX)) - page.held);
    }
  }
  // The order matters: maybe_full_pass may store a new transfer under the same key, which
  // end_transfer would erase if it ran second. A full pass does not lead straight to another.
  end_transfer(key, t);
  if (kind != Kind::kFull) maybe_full_pass(key, page.total_messages, page.held, now);
}

// Gives an open gap to one connected member not yet tried and queues the transfer as due at once.
// If no member can be picked, or the one picked is busy with this group, the gap stays without a
// gap_peer and a later take_due tries again.
void HistoryCatchUp::start_gap(const std::string& group_id, Group& g, TimePoint now,
                               std::unordered_map<PeerId, std::size_t>& filling) {
  std::optional<PeerId> pick;
  std::size_t pick_load = 0;
  for (const PeerId& member : g.members) {
    if (g.tried.count(member) != 0 || peer_state(member) == nullptr) continue;
    // The member filling the fewest gaps, then the one with the smallest id, so
    // that the gaps of many groups spread over the members and every node picks
    // alike.
    const std::size_t load = filling[member];
    // With loads of 1, 0 and 0, the choice falls between the last two, and the smaller id bytes
    // decide.
    if (!pick || load < pick_load || (load == pick_load && member.to_bytes() < pick->to_bytes())) {
      pick = member;
      pick_load = load;
    }
  }
  if (!pick) {
    if (!g.members.empty()) {
      // Every connected member fell short: all are asked again later.
      g.tried.clear();
      g.retry_at = now + g.retry_after;
      g.retry_after = std::min(g.retry_after * 2, kLastRetry);
    }
    return;
  }
  const Key key{*pick, group_id};
  auto existing = transfers_.find(key);
  if (existing != transfers_.end()) {
    // A request of another kind is under way with that peer: the gap waits for it.
    if (existing->second.in_flight || existing->second.taking) return;
    // An idle transfer gives up its place, because a peer and group share one entry and emplace
    // below would not replace it.
    transfers_.erase(existing);
  }
  Transfer t;
  t.kind = Kind::kGap;
  t.after = t.start = not_before_epoch(*g.gap_from);
  t.due = now;
  transfers_.emplace(key, t);
  g.gap_peer = *pick;
  // The count is shared by all start_gap calls of one take_due, so each gap handed out weighs on
  // the next choice.
  ++filling[*pick];
}

// Forgets requests and pages that have left kWindow, then tests the three limits: requests per
// window, requests per burst window, and rows per window. Entries are appended in time order, so
// removing from the front is enough.
bool HistoryCatchUp::peer_has_room(Peer& p, TimePoint now) const {
  while (!p.requests.empty() && now - p.requests.front() >= kWindow) p.requests.pop_front();
  while (!p.rows.empty() && now - p.rows.front().first >= kWindow) p.rows.pop_front();
  std::size_t rows = 0;
  for (const auto& [at, n] : p.rows) rows += n;
  const auto recent = static_cast<std::size_t>(std::count_if(
      p.requests.begin(), p.requests.end(), [&](TimePoint at) { return now - at < kBurstWindow; }));
  return p.requests.size() < kRequestsPerPeerMinute && recent < kRequestsPerPeerBurst &&
         rows < kRowsPerPeerMinute;
}

// Takes the latest of the limits' times, since all of them must allow a request. It is the
// earliest time worth another look, not a promise: the oldest page leaving the window may not free
// enough rows.
TimePoint HistoryCatchUp::peer_room_at(const Peer& p, TimePoint now) const {
  TimePoint at{};
  if (p.requests.size() >= kRequestsPerPeerMinute) at = std::max(at, p.requests.front() + kWindow);
  // The oldest request of the burst window leaves it.
  for (TimePoint r : p.requests) {
    if (now - r < kBurstWindow) {
      at = std::max(at, r + kBurstWindow);
      break;
    }
  }
  std::size_t rows = 0;
  for (const auto& [when, n] : p.rows) rows += n;
  if (rows >= kRowsPerPeerMinute && !p.rows.empty()) at = std::max(at, p.rows.front().first + kWindow);
  return at;
}

// Stuck transfers are failed first, so that a gap taken from a silent member can go to another in
// the same call. Then gaps are assigned, and last the due transfers are sorted and turned into
// requests while slots remain.
std::vector<HistoryCatchUp::Request> HistoryCatchUp::take_due(TimePoint now) {
  // Requests that never got an answer nor a failure, and answers whose storing
  // never reported back.
  std::vector<Key> stuck;
  for (const auto& [key, t] : transfers_) {
    if ((t.in_flight || t.taking) && now - t.asked_at >= kStuckAfter) stuck.push_back(key);
  }
  // The keys were copied beforehand because fell_short may erase entries of transfers_.
  for (const Key& key : stuck) {
    auto it = transfers_.find(key);
    if (it != transfers_.end()) fell_short(it->first, it->second, now, false);
  }

  std::unordered_map<PeerId, std::size_t> filling;
  for (const auto& [group_id, g] : groups_) {
    if (g.gap_peer) ++filling[*g.gap_peer];
  }
  // In the groups' id order, so that every node hands the gaps out alike.
  std::vector<std::string> waiting;
  for (const auto& [group_id, g] : groups_) {
    if (g.gap_from && !g.gap_peer && now >= g.retry_at) waiting.push_back(group_id);
  }
  std::sort(waiting.begin(), waiting.end());
  for (const std::string& group_id : waiting) start_gap(group_id, groups_[group_id], now, filling);

  // These pointers into transfers_ are taken only after start_gap has added and erased its
  // entries; nothing below changes the map.
  std::vector<std::pair<Key, Transfer*>> ready;
  for (auto& [key, t] : transfers_) {
    if (t.in_flight || t.taking || t.due > now) continue;
    if (t.kind == Kind::kProbe || t.kind == Kind::kFull) {
      // What a member said since it was last seen is asked once the gap is whole.
      auto g = groups_.find(key.group_id);
      if (g != groups_.end() && g->second.gap_from) continue;
    }
    ready.emplace_back(key, &t);
  }
  // The preferred group comes before the kind: its probe goes ahead of another group's gap. Then
  // the earlier due time wins, then the group id.
  std::sort(ready.begin(), ready.end(), [&](const auto& a, const auto& b) {
    const bool pa = preferred_ && a.first.group_id == *preferred_;
    const bool pb = preferred_ && b.first.group_id == *preferred_;
    if (pa != pb) return pa;
    if (rank(a.second->kind) != rank(b.second->kind)) return rank(a.second->kind) < rank(b.second->kind);
    if (a.second->due != b.second->due) return a.second->due < b.second->due;
    return a.first.group_id < b.first.group_id;
  });
  std::vector<Request> out;
  for (auto& [key, t] : ready) {
    // The node's own limit ends the loop, while a peer that is busy or without room is only
    // skipped and its transfer stays due.
    if (in_flight_ >= kInFlight) break;
    Peer* p = peer_state(key.peer);
    if (p == nullptr || p->in_flight || !peer_has_room(*p, now)) continue;
    t->in_flight = true;
    t->asked_at = now;
    p->in_flight = true;
    p->requests.push_back(now);
    ++in_flight_;
    out.push_back(Request{key.peer, key.group_id, t->after, t->kind});
  }
  return out;
}

std::optional<TimePoint> HistoryCatchUp::next_due(TimePoint now) {
  // What waits for an answer under way (its peer's, or any while the node has
  // its most in flight) goes on when that answer comes: only timers count here.
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint at) {
    if (!next || at < *next) next = at;
  };
  for (auto& [key, t] : transfers_) {
    if (t.in_flight || t.taking) {
      // Covers the taking state too, so a page whose storing never reports back still wakes the
      // caller.
      consider(t.asked_at + kStuckAfter);
      continue;
    }
    if (t.kind == Kind::kProbe || t.kind == Kind::kFull) {
      auto g = groups_.find(key.group_id);
      if (g != groups_.end() && g->second.gap_from) continue;
    }
    Peer* p = peer_state(key.peer);
    if (p == nullptr || p->in_flight || in_flight_ >= kInFlight) continue;
    TimePoint at = t.due;
    if (!peer_has_room(*p, now)) at = std::max(at, peer_room_at(*p, now));
    consider(at);
  }
  for (const auto& [group_id, g] : groups_) {
    // A gap past its retry_at gives no time here, since take_due assigns it on its next call. One
    // without members waits for a member, not for a timer.
    if (g.gap_from && !g.gap_peer && !g.members.empty() && g.retry_at > now) consider(g.retry_at);
  }
  return next;
}

std::vector<std::string> HistoryCatchUp::whole_groups() const {
  std::vector<std::string> out;
  for (const auto& [group_id, g] : groups_) {
    // A group without a connected member is left out even when it has no gap.
    if (!g.gap_from && !g.members.empty()) out.push_back(group_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::int64_t> HistoryCatchUp::gap_from(const std::string& group_id) const {
  auto g = groups_.find(group_id);
  return g == groups_.end() ? std::nullopt : g->second.gap_from;
}

// An open gap counts as busy even while no transfer is running for it, for example between
// retries.
bool HistoryCatchUp::busy(const std::string& group_id) const {
  auto g = groups_.find(group_id);
  if (g != groups_.end() && g->second.gap_from) return true;
  return std::any_of(transfers_.begin(), transfers_.end(),
                     [&](const auto& entry) { return entry.first.group_id == group_id; });
}

}  // namespace quorbelle::network
