/*
 * Decides whom a Kademlia query asks next and what the answers amount to, without doing any I/O.
 * ClosestPeersIter keeps one lookup's candidates sorted by distance and moves them from not
 * contacted to waiting to succeeded or failed. QueryEngine holds the running queries by id, each
 * with its own iterator, and drives them from two sides: poll() expires and advances them,
 * on_response() feeds in answers. Both leave their results in outbox_ and events_, which the
 * caller empties through poll() and take_events(). An answer frees a slot, but the next request
 * goes out with the next poll().
 */
#include "p2p/kad/query.h"

#include <algorithm>
#include <utility>

namespace p2p::kad {

// ---- ClosestPeersIter

ClosestPeersIter::ClosestPeersIter(Key target, PeerId local, std::size_t k, std::size_t alpha,
                                   std::size_t max_candidates, std::size_t max_addresses)
    : target_(target),
      local_(std::move(local)),
      k_(k),
      alpha_(alpha),
      max_candidates_(std::max(max_candidates, k)),
      max_addresses_(max_addresses) {}

// The scan is linear because the list is ordered by distance, not by id. The pointer holds until
// peers_ next inserts or erases.
ClosestPeersIter::Candidate* ClosestPeersIter::find(const PeerId& peer) {
  for (auto& c : peers_) {
    if (c.peer == peer) return &c;
  }
  return nullptr;
}

const ClosestPeersIter::Candidate* ClosestPeersIter::find(const PeerId& peer) const {
  for (const auto& c : peers_) {
    if (c.peer == peer) return &c;
  }
  return nullptr;
}

// Addresses already held win over new ones. With a limit of 8 and 7 held, just the first unknown
// address of the list gets in.
void ClosestPeersIter::merge_addresses(Candidate& c, const std::vector<Multiaddr>& addresses) const {
  for (const auto& a : addresses) {
    if (c.addresses.size() >= max_addresses_) break;
    if (std::find(c.addresses.begin(), c.addresses.end(), a) == c.addresses.end()) c.addresses.push_back(a);
  }
}

void ClosestPeersIter::add_candidate(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
  if (finished_ || peer == local_) return;
  // A known peer keeps its state, so being named again by another answer does not cause a peer
  // that answered or failed to be asked twice.
  if (auto* c = find(peer)) {
    merge_addresses(*c, addresses);
    return;
  }
  Candidate c{peer, target_.distance(Key::from_peer(peer)), State::kNotContacted, {}};
  merge_addresses(c, addresses);
  // Keeps peers_ sorted nearest first, which next_contact(), finished() and closest_succeeded()
  // rely on when they stop early.
  auto at = std::upper_bound(peers_.begin(), peers_.end(), c.distance,
                             [](const Distance& d, const Candidate& x) { return d < x.distance; });
  peers_.insert(at, std::move(c));
  // The newcomer itself may be what goes: if the list is full, holds no failed peer and the new
  // one is farthest, it is inserted last and dropped at once.
  trim();
}

void ClosestPeersIter::trim() {
  // Drops from the far end: peers that failed, then peers never asked, then peers
  // that answered but are beyond the k nearest answers. Peers being asked stay.
  auto drop_last = [&](auto&& pred) {
    // Testing before decrementing lets the unsigned index run down to 0 without wrapping: for
    // three entries it visits 2, 1, 0.
    for (auto i = peers_.size(); i-- > 0;) {
      if (pred(peers_[i], i)) {
        peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  };
  while (peers_.size() > max_candidates_) {
    // A failed peer goes first even when it is nearer than unasked ones, as it can no longer add
    // to the result.
    if (drop_last([](const Candidate& c, std::size_t) { return c.state == State::kFailed; })) continue;
    if (drop_last([](const Candidate& c, std::size_t) { return c.state == State::kNotContacted; })) continue;
    std::size_t succeeded = 0;
    for (const auto& c : peers_) succeeded += c.state == State::kSucceeded;
    if (succeeded <= k_) break;
    if (!drop_last([](const Candidate& c, std::size_t) { return c.state == State::kSucceeded; })) break;
  }
}

std::size_t ClosestPeersIter::waiting() const {
  std::size_t n = 0;
  for (const auto& c : peers_) n += c.state == State::kWaiting;
  return n;
}

// Walks from the nearest peer outwards and hands out the first unasked one. Failed peers are
// stepped over, so the search reaches further out to make up for them.
std::optional<PeerId> ClosestPeersIter::next_contact() {
  if (finished_) return std::nullopt;
  const std::size_t in_flight = waiting();
  std::size_t succeeded = 0;
  bool nearer_waiting = false;
  for (auto& c : peers_) {
    if (c.state == State::kSucceeded) {
      // Done once the k nearest peers seen have all answered.
      if (++succeeded >= k_) {
        // A nearer peer still being asked could change the k nearest, so the lookup waits for it
        // but asks nobody new. With k = 2 and the order succeeded, waiting, succeeded, unasked,
        // the fourth peer is asked only if the second names nearer unasked peers or fails to
        // count; a waiting peer beyond the k-th answer holds nothing up.
        if (!nearer_waiting) finished_ = true;
        return std::nullopt;
      }
    } else if (c.state == State::kWaiting) {
      nearer_waiting = true;
    } else if (c.state == State::kNotContacted) {
      if (in_flight >= alpha_) return std::nullopt;
      // Marking the peer here is what ends the caller's loop once alpha are out. The slot stays
      // taken until on_success() or on_failure() is called for this peer.
      c.state = State::kWaiting;
      return c.peer;
    }
  }
  // Fewer than k answered, but nobody is unasked and no answer is due that could name more peers.
  if (in_flight == 0) finished_ = true;
  return std::nullopt;
}

// Also true for an empty list, so a lookup without seeds ends at once. The result is latched,
// after which add_candidate() ignores new peers.
bool ClosestPeersIter::finished() {
  if (finished_) return true;
  std::size_t succeeded = 0;
  for (const auto& c : peers_) {
    if (c.state == State::kWaiting || c.state == State::kNotContacted) return false;
    if (c.state == State::kSucceeded && ++succeeded >= k_) return finished_ = true;
  }
  return finished_ = true;
}

void ClosestPeersIter::on_success(const PeerId& peer, const std::vector<PeerInfo>& closer) {
  auto* c = find(peer);
  if (!c || c->state != State::kWaiting) return;
  // Set before the closer peers are added, because those insertions can move peers_ and leave `c`
  // dangling.
  c->state = State::kSucceeded;
  if (finished_) return;
  // Only the k of them nearest to the target count; the rest of a long list is
  // ignored.
  std::vector<std::pair<Distance, const PeerInfo*>> near;
  near.reserve(closer.size());
  for (const auto& p : closer) {
    // The local peer is left out before the cut to k, so it does not use up one of the places. The
    // stored pointers refer into `closer`, which is not changed here.
    if (p.id != local_) near.emplace_back(target_.distance(Key::from_peer(p.id)), &p);
  }
  std::size_t n = std::min(k_, near.size());
  std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(n), near.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) add_candidate(near[i].second->id, near[i].second->addrs);
}

void ClosestPeersIter::on_failure(const PeerId& peer) {
  // Only a waiting peer can fail, so a late error does not undo an answer already counted.
  if (auto* c = find(peer); c && c->state == State::kWaiting) c->state = State::kFailed;
}

bool ClosestPeersIter::is_waiting_for(const PeerId& peer) const {
  const auto* c = find(peer);
  return c && c->state == State::kWaiting;
}

std::vector<PeerId> ClosestPeersIter::closest_succeeded() const {
  std::vector<PeerId> out;
  for (const auto& c : peers_) {
    if (out.size() >= k_) break;
    if (c.state == State::kSucceeded) out.push_back(c.peer);
  }
  return out;
}

std::vector<Multiaddr> ClosestPeersIter::addresses(const PeerId& peer) const {
  const auto* c = find(peer);
  return c ? c->addresses : std::vector<Multiaddr>();
}

// ---- QueryEngine

QueryEngine::QueryEngine(PeerId local, QueryConfig config, Seeds seeds)
    : local_(std::move(local)), config_(config), seeds_(std::move(seeds)) {}

// Registers the query and seeds its lookup, but queues no request; that is left to poll(). Ids
// start at 1, as last_id_ is raised before use.
QueryId QueryEngine::start(QueryKind kind, Bytes key, Message request, TimePoint now) {
  QueryId id = ++last_id_;
  Query q;
  q.id = id;
  q.kind = kind;
  q.key = std::move(key);
  q.deadline = now + config_.timeout;
  q.request = std::move(request);
  auto& stored = queries_.emplace(id, std::move(q)).first->second;
  // `request` has been moved from by now, so the key is read from the stored copy. The reference
  // stays good because a std::map does not move its elements.
  Key target = Key::from_bytes(stored.request.key);
  start_lookup(stored, target);
  return id;
}

void QueryEngine::start_lookup(Query& q, const Key& target) {
  // Replaces an earlier iterator, so the next bootstrap target starts from fresh seeds and none of
  // the previous candidates.
  q.iter.emplace(target, local_, config_.replication_factor, config_.parallelism, config_.max_candidates,
                 config_.max_addresses);
  for (const auto& e : seeds_(target, config_.replication_factor)) q.iter->add_candidate(e.peer, e.addresses);
}

void QueryEngine::emit(Query& q, QueryResult::Outcome outcome, bool last) {
  events_.push_back(OutboundQueryProgressed{q.id, QueryResult{q.kind, std::move(outcome)}, ProgressStep{++q.steps, last}});
}

QueryId QueryEngine::bootstrap(std::vector<PeerId> targets, TimePoint now) {
  // `targets` must not be empty. The first id is copied out before the list is moved into the
  // query.
  Bytes first = targets.front().to_bytes();
  QueryId id = start(QueryKind::kBootstrap, first, Message{MessageType::kFindNode, first, {}, {}, {}}, now);
  queries_.at(id).targets = std::move(targets);
  return id;
}

QueryId QueryEngine::get_closest_peers(Bytes key, TimePoint now) {
  Message m{MessageType::kFindNode, key, {}, {}, {}};
  return start(QueryKind::kGetClosestPeers, std::move(key), std::move(m), now);
}

QueryId QueryEngine::get_record(Bytes key, std::optional<Record> local, TimePoint now) {
  if (local) {
    // Found here: with a quorum of one the lookup is complete without the network.
    Query q;
    // This query is not put into queries_; it just carries the id and the step count for the two
    // events. is_running() is therefore false for the returned id, and the events wait in events_.
    q.id = ++last_id_;
    q.kind = QueryKind::kGetRecord;
    emit(q, FoundRecord{std::nullopt, std::move(*local)}, false);
    emit(q, FinishedWithNoAdditionalRecord{}, true);
    return q.id;
  }
  Message m{MessageType::kGetValue, key, {}, {}, {}};
  return start(QueryKind::kGetRecord, std::move(key), std::move(m), now);
}

QueryId QueryEngine::put_record(Record record, QueryKind kind, TimePoint now) {
  Bytes key = record.key;
  QueryId id = start(kind, key, Message{MessageType::kFindNode, key, {}, {}, {}}, now);
  // The ttl is worked out once, at the start. The time the lookup takes is not subtracted when the
  // value is finally sent.
  queries_.at(id).to_send = Message{MessageType::kPutValue, key, to_wire(record, now), {}, {}};
  return id;
}

QueryId QueryEngine::add_provider(Bytes key, PeerInfo self, QueryKind kind, TimePoint now) {
  QueryId id = start(kind, key, Message{MessageType::kFindNode, key, {}, {}, {}}, now);
  queries_.at(id).to_send = Message{MessageType::kAddProvider, key, std::nullopt, {}, {std::move(self)}};
  return id;
}

QueryId QueryEngine::get_providers(Bytes key, std::vector<PeerId> local, TimePoint now) {
  Message m{MessageType::kGetProviders, key, {}, {}, {}};
  QueryId id = start(QueryKind::kGetProviders, key, std::move(m), now);
  auto& q = queries_.at(id);
  if (!local.empty()) {
    // Recorded before the list is moved away, so that answers naming the same providers do not
    // report them again.
    q.providers_seen.insert(local.begin(), local.end());
    emit(q, FoundProviders{std::move(key), std::move(local)}, false);
  }
  return id;
}

// Loops because a finished lookup may lead straight into another: the next bootstrap target gets
// its first requests in the same poll(). After a switch to the send phase the check at the top
// ends the loop.
void QueryEngine::advance(Query& q) {
  for (;;) {
    if (q.phase != Phase::kLookup) return;
    while (auto peer = q.iter->next_contact()) {
      outbox_.push_back(OutboundRequest{q.id, *peer, q.iter->addresses(*peer), q.request, true});
    }
    if (!q.iter->finished()) return;
    if (!lookup_finished(q)) {
      // poll() is iterating over queries_ here, so the query is noted for removal instead of being
      // erased.
      done_.push_back(q.id);
      return;
    }
  }
}

bool QueryEngine::lookup_finished(Query& q) {
  auto closest = q.iter->closest_succeeded();
  switch (q.kind) {
    case QueryKind::kGetClosestPeers:
      emit(q, GetClosestPeersOk{q.key, std::move(closest)}, true);
      return false;
    case QueryKind::kBootstrap: {
      // With three targets the events report 2, 1 and 0 remaining, and the one with 0 is the last.
      const auto remaining = static_cast<std::uint32_t>(q.targets.size() - q.target - 1);
      emit(q, BootstrapOk{q.targets[q.target], remaining}, remaining == 0);
      if (remaining == 0) return false;
      ++q.target;
      // The request has to follow the target, or peers would be asked about the previous id. q.key
      // stays at the first one.
      q.request.key = q.targets[q.target].to_bytes();
      start_lookup(q, Key::from_peer(q.targets[q.target]));
      return true;
    }
    case QueryKind::kGetRecord:
      // on_response() ends the query itself when a record brings the count to the quorum, so here
      // the lookup ran out first. Records found before that have already had their own events.
      emit(q, QueryError{QueryError::Kind::kNotFound, q.key, std::move(closest), config_.quorum}, true);
      return false;
    case QueryKind::kGetProviders:
      emit(q, FinishedWithNoAdditionalRecord{std::move(closest)}, true);
      return false;
    case QueryKind::kPutRecord:
    case QueryKind::kRepublishRecord:
    case QueryKind::kStartProviding:
    case QueryKind::kRepublishProvider: {
      if (closest.empty()) {
        finish_send(q);
        return false;
      }
      q.phase = Phase::kSend;
      // Only PUT_VALUE is answered. For ADD_PROVIDER the caller reports delivery through
      // on_response() instead, so both kinds leave `outstanding` the same way.
      const bool answered = q.to_send.type == MessageType::kPutValue;
      for (const auto& peer : closest) {
        q.outstanding.insert(peer);
        outbox_.push_back(OutboundRequest{q.id, peer, q.iter->addresses(peer), q.to_send, answered});
      }
      return true;
    }
  }
  return false;
}

// Judges a put once nobody is outstanding. With a quorum of 3 and 2 copies stored it reports
// kQuorumFailed, naming those 2 peers; a provider record needs a single delivery. Removing the
// query is left to the caller.
void QueryEngine::finish_send(Query& q) {
  const bool provider = q.to_send.type == MessageType::kAddProvider;
  const std::size_t needed = provider ? 1 : config_.quorum;
  if (q.stored.size() >= needed) {
    emit(q, KeyOk{q.key}, true);
  } else {
    auto kind = provider ? QueryError::Kind::kNoPeers : QueryError::Kind::kQuorumFailed;
    emit(q, QueryError{kind, q.key, q.stored, needed}, true);
  }
}

void QueryEngine::timed_out(Query& q) {
  const bool puts = q.to_send.type == MessageType::kPutValue || q.to_send.type == MessageType::kAddProvider;
  if (puts) {
    const std::size_t needed = q.to_send.type == MessageType::kAddProvider ? 1 : config_.quorum;
    // Peers that stayed silent do not spoil a put that already has enough copies: with a quorum of
    // 1 and 3 of 20 confirmed at the deadline, it still ends in KeyOk.
    if (q.phase == Phase::kSend && q.stored.size() >= needed) {
      emit(q, KeyOk{q.key}, true);
    } else {
      emit(q, QueryError{QueryError::Kind::kTimeout, q.key, q.stored, needed}, true);
    }
    return;
  }
  // For a bootstrap the request holds the target being looked up now, while q.key still names the
  // first.
  Bytes key = q.kind == QueryKind::kBootstrap ? q.request.key : q.key;
  emit(q, QueryError{QueryError::Kind::kTimeout, std::move(key), q.iter->closest_succeeded(), config_.quorum}, true);
}

// Picks the nearest peers that answered without the record, so later lookups for the key meet it
// sooner. The caller erases the query right after, so answers to these puts find no query and are
// ignored.
void QueryEngine::cache_found_record(Query& q, const Record& record, TimePoint now) {
  std::vector<PeerId> cache_at;
  for (const auto& peer : q.iter->closest_succeeded()) {
    if (cache_at.size() >= config_.cache_peers) break;
    if (q.without_record.count(peer)) cache_at.push_back(peer);
  }
  // `record` came through from_wire() with the same `now`, so the copies get no more than its
  // capped lifetime: 60 seconds on the wire stay 60.
  Message put{MessageType::kPutValue, q.key, to_wire(record, now), {}, {}};
  for (const auto& peer : cache_at) outbox_.push_back(OutboundRequest{q.id, peer, q.iter->addresses(peer), put, true});
  emit(q, FinishedWithNoAdditionalRecord{std::move(cache_at)}, true);
}

std::vector<OutboundRequest> QueryEngine::poll(TimePoint now) {
  for (auto& [id, q] : queries_) {
    // A deadline equal to `now` counts as passed, so polling exactly at next_deadline() ends the
    // query. The check precedes advance(), which keeps an expired query from sending more.
    if (q.deadline <= now) {
      timed_out(q);
      done_.push_back(id);
      continue;
    }
    advance(q);
  }
  for (auto id : done_) queries_.erase(id);
  done_.clear();
  return std::exchange(outbox_, {});
}

void QueryEngine::on_response(QueryId id, const PeerId& peer, Result<Message> response, TimePoint now) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  Query& q = it->second;
  if (q.phase == Phase::kSend) {
    // Drops a second report from the same peer, and late lookup answers from peers that are not
    // being sent to.
    if (!q.outstanding.erase(peer)) return;
    bool delivered = false;
    if (response) {
      if (q.to_send.type == MessageType::kAddProvider) {
        delivered = true;
      } else {
        // A put counts as stored if the reply has the same type and any record it echoes is for
        // our key.
        delivered = response->type == MessageType::kPutValue && (!response->record || response->record->key == q.key);
      }
    }
    if (delivered) q.stored.push_back(peer);
    if (q.outstanding.empty()) {
      finish_send(q);
      queries_.erase(it);
    }
    return;
  }
  if (!q.iter->is_waiting_for(peer)) return;
  // An answer of another type is treated like no answer, and the peer's slot becomes free.
  if (!response || response->type != q.request.type) {
    q.iter->on_failure(peer);
    return;
  }
  Message& m = *response;
  q.iter->on_success(peer, m.closer_peers);
  if (q.kind == QueryKind::kGetRecord) {
    // A record for another key or with too large a value counts as none, but the closer peers from
    // that answer have already been used.
    const bool has = m.record && m.record->key == q.key && m.record->value.size() <= config_.max_value_bytes;
    if (!has) {
      q.without_record.insert(peer);
      return;
    }
    Record record = from_wire(std::move(*m.record), now, config_.record_ttl);
    ++q.found;
    emit(q, FoundRecord{peer, record}, false);
    if (q.found >= config_.quorum) {
      cache_found_record(q, record, now);
      queries_.erase(it);
    }
  } else if (q.kind == QueryKind::kGetProviders) {
    std::vector<PeerId> fresh;
    for (const auto& p : m.provider_peers) {
      // insert() tells whether the id was new. If A is known and the answer lists A, B, B, just
      // one B is reported.
      if (q.providers_seen.insert(p.id).second) fresh.push_back(p.id);
    }
    if (!fresh.empty()) emit(q, FoundProviders{q.key, std::move(fresh)}, false);
  }
}

// Events outlive their query, so they can still be fetched after it has ended.
std::vector<OutboundQueryProgressed> QueryEngine::take_events() { return std::exchange(events_, {}); }

std::optional<TimePoint> QueryEngine::next_deadline() const {
  std::optional<TimePoint> next;
  for (const auto& [id, q] : queries_) {
    if (!next || q.deadline < *next) next = q.deadline;
  }
  return next;
}

std::size_t QueryEngine::running(QueryKind kind) const {
  std::size_t n = 0;
  for (const auto& [id, q] : queries_) n += q.kind == kind;
  return n;
}

std::vector<Multiaddr> QueryEngine::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  for (const auto& [id, q] : queries_) {
    if (!q.iter) continue;
    // addresses() returns a copy, so moving out of it leaves the query's own list intact.
    for (auto& a : q.iter->addresses(peer)) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

std::size_t QueryEngine::candidate_count(QueryId id) const {
  auto it = queries_.find(id);
  return it == queries_.end() || !it->second.iter ? 0 : it->second.iter->candidate_count();
}

}  // namespace p2p::kad
