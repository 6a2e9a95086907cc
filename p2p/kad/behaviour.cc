/*
 * Runs a Kademlia node on a swarm: one driver coroutine moves timers, queries and events forward,
 * while public calls and swarm callbacks change state and wake it. pump() takes requests from the
 * query engine, send() passes them to a connection or queues them behind a dial, and
 * finish_request() feeds the outcome back to the engine. Inbound streams go through serve() and
 * answer(), which use the same routing table and store. Most events gather in pending_events_
 * until pump() emits them; serve() emits its own. on_attached() has to come first, since network
 * work needs the swarm it stores.
 */
#include "p2p/kad/behaviour.h"

#include <algorithm>
#include <any>

#include "core/log/log.h"
#include "core/runtime/timeout.h"

namespace p2p::kad {

namespace {

using quorbelle::runtime::Duration;

// A time already past gives zero and not a negative wait; drive() takes zero as the sign to pump
// again without sleeping.
Duration until(TimePoint at, TimePoint now) { return at > now ? at - now : Duration::zero(); }

// Keeps the smaller of the two times. An empty `at` means no deadline and changes nothing, and an
// empty `next` takes the first time offered.
void earliest(std::optional<TimePoint>& next, const std::optional<TimePoint>& at) {
  if (at && (!next || *at < *next)) next = at;
}

// An unset interval gives an unset time, which the checks in pump(), run_jobs() and next_wakeup()
// treat as a timer that is switched off.
std::optional<TimePoint> after(TimePoint now, const std::optional<Duration>& interval) {
  if (!interval) return std::nullopt;
  return now + *interval;
}

}  // namespace

// Later members are built from local_ and config_, not from the parameters, which are moved from
// by then; those two must therefore be declared ahead of the rest. The engine's callback holds a
// bare `this`, so the object has to stay at its address while the engine may call it.
Behaviour::Behaviour(PeerId local, Config config)
    : local_(std::move(local)),
      config_(std::move(config)),
      clock_(config_.clock ? config_.clock : &quorbelle::runtime::system_clock()),
      routing_(local_, config_.routing),
      store_(local_, config_.store),
      engine_(local_, config_.query,
              [this](const Key& target, std::size_t count) { return routing_.closest(target, count); }) {}

void Behaviour::on_attached(Swarm& swarm) {
  // The timers start one full interval from now, so attaching does not itself start periodic work.
  // They are set before the driver is spawned, because its first pump() reads them.
  const TimePoint t = now();
  next_periodic_bootstrap_ = after(t, config_.periodic_bootstrap_interval);
  next_replication_ = after(t, config_.record_replication_interval);
  next_publication_ = after(t, config_.record_publication_interval);
  next_provider_publication_ = after(t, config_.provider_publication_interval);
  auto core = swarm.shared_from_this();
  // attached_ is locked at each use and does not keep the swarm alive. The driver does, through
  // the shared pointer it is given below.
  attached_ = core;
  swarm.spawn(drive(shared_from_this(), core));
}

// ------------------------------------------------------------------ the driver

Task<void> Behaviour::drive(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm) {
  // Both shared pointers live in the coroutine frame, so the behaviour and the swarm stay alive
  // until this loop ends, by cancellation or by a swarm shutdown. A wait that only runs out of
  // time falls through and pumps again.
  for (;;) {
    self->pump(*swarm);
    auto next = self->next_wakeup();
    // With no deadline at all, the hour is just an upper limit on the sleep; wake() is what ends
    // it sooner.
    const Duration wait = next ? until(*next, self->now()) : Duration(std::chrono::hours(1));
    if (wait == Duration::zero()) continue;
    auto woke = co_await quorbelle::runtime::timeout(*self->clock_, wait, self->wake_.notified());
    if (!woke && woke.error().code() == ErrorCode::kCancelled) co_return;
    if (swarm->is_shut_down()) co_return;
  }
}

std::optional<TimePoint> Behaviour::next_wakeup() const {
  std::optional<TimePoint> next = engine_.next_deadline();
  earliest(next, routing_.next_pending_deadline());
  // While a bootstrap runs, pump() will not start another, so an overdue bootstrap time must not
  // count here: it would make the wait zero on each round and the driver would spin without ever
  // suspending.
  if (bootstraps_running_ == 0) {
    earliest(next, next_periodic_bootstrap_);
    earliest(next, automatic_bootstrap_at_);
  }
  earliest(next, next_replication_);
  earliest(next, next_publication_);
  earliest(next, next_provider_publication_);
  return next;
}

void Behaviour::pump(Swarm& swarm) {
  const TimePoint t = now();
  // Done first, so that a peer entering the table now can already serve the bootstrap and the jobs
  // started further down, and its event goes out in this same pump.
  for (auto& applied : routing_.apply_pending(t)) {
    peer_entered(applied.inserted.peer, applied.inserted.addresses, applied.bucket, applied.evicted);
  }
  if (bootstraps_running_ == 0) {
    const bool periodic = next_periodic_bootstrap_ && *next_periodic_bootstrap_ <= t;
    const bool automatic = automatic_bootstrap_at_ && *automatic_bootstrap_at_ <= t;
    if (periodic || automatic) {
      // Cleared before the call because bootstrap() re-arms only the periodic timer; left set, it
      // would start another bootstrap as soon as this one ends.
      automatic_bootstrap_at_.reset();
      // An empty table fails the bootstrap and puts the periodic timer back.
      (void)bootstrap();
    }
  }
  run_jobs(t);
  // A request that fails at once (no address to dial) is answered during send(),
  // which may free the query to send more: go round until nothing is left.
  for (int round = 0; round < 64; ++round) {
    // The time is read afresh on each round, since t may be stale by then. The round limit keeps a
    // run of instant failures from holding the driver; what remains is taken up by a later pump.
    auto requests = engine_.poll(now());
    if (requests.empty()) break;
    for (auto& r : requests) send(swarm, std::move(r));
  }
  for (auto& e : engine_.take_events()) {
    // A query may report several events, and only the last one gives back its place. job_ids_
    // tells job queries from those a caller started, so the latter do not lower job_queries_.
    if (e.step.last) {
      if (e.result.kind == QueryKind::kBootstrap && bootstraps_running_ > 0) --bootstraps_running_;
      if (job_ids_.erase(e.id) && job_queries_ > 0) --job_queries_;
    }
    pending_events_.emplace_back(std::move(e));
  }
  // The list is swapped out before anything is emitted, so an event added during emission lands in
  // the new list and cannot invalidate this loop.
  auto events = std::exchange(pending_events_, {});
  for (auto& e : events) emit_event(std::move(e));
  // Finished queries may have let a bootstrap or a job wait; take them up next time.
  if (bootstraps_running_ == 0 && ((next_periodic_bootstrap_ && *next_periodic_bootstrap_ <= now()) ||
                                   (automatic_bootstrap_at_ && *automatic_bootstrap_at_ <= now()))) {
    wake();
  }
  // run_jobs() leaves jobs behind only when the limit is reached, so jobs together with a free
  // slot mean that a job query ended in the event loop above.
  if (!jobs_.empty() && job_queries_ < config_.max_job_queries) wake();
}

void Behaviour::emit_event(Event event) {
  // An event that comes when the swarm is already gone is dropped. The level check avoids building
  // the text when debug output is off.
  if (auto swarm = attached_.lock()) {
    if (quorbelle::log::enabled(quorbelle::log::Level::kDebug, kLogTarget)) {
      quorbelle::log::debug(kLogTarget, "{}", to_string(event));
    }
    swarm->emit(BehaviourEvent{kBehaviourName, std::any(std::move(event))});
  }
}

// Works in two steps: each timer that is due queues one job per key, then the queue is drained up
// to max_job_queries. With a limit of 2 and five keys, two queries start and three jobs wait until
// pump() sees the last event of a running one.
void Behaviour::run_jobs(TimePoint t) {
  if (next_replication_ && *next_replication_ <= t) {
    // Counted from t and not from the missed time, so a late pump causes one run instead of
    // several to catch up.
    next_replication_ = after(t, config_.record_replication_interval);
    // Expired records go first, so that no jobs are queued for them.
    store_.remove_expired(t);
    for (auto& key : store_.remote_record_keys()) jobs_.push_back(Job{QueryKind::kRepublishRecord, std::move(key)});
  }
  if (next_publication_ && *next_publication_ <= t) {
    next_publication_ = after(t, config_.record_publication_interval);
    for (auto& key : store_.local_record_keys()) jobs_.push_back(Job{QueryKind::kPutRecord, std::move(key)});
  }
  if (next_provider_publication_ && *next_provider_publication_ <= t) {
    next_provider_publication_ = after(t, config_.provider_publication_interval);
    for (auto& key : store_.provided_keys()) jobs_.push_back(Job{QueryKind::kRepublishProvider, std::move(key)});
  }
  while (!jobs_.empty() && job_queries_ < config_.max_job_queries) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    QueryId id = 0;
    if (job.kind == QueryKind::kRepublishProvider) {
      // Looked up again because the entry may have expired or been removed while the job was
      // queued. A job skipped this way takes no slot.
      if (store_.providers(job.key, t).empty()) continue;
      id = engine_.add_provider(std::move(job.key), peer_info(local_, local_addresses()), QueryKind::kRepublishProvider, t);
    } else {
      auto record = store_.get(job.key, t);
      if (!record) continue;
      // Our own records go out with a fresh time to live; those of others keep
      // the expiry they came with.
      if (job.kind == QueryKind::kPutRecord && !record->expires) record->expires = t + config_.record_ttl;
      // Both kinds of record job run as kRepublishRecord; the kind kept in the job serves only to
      // choose the expiry rule above.
      id = engine_.put_record(std::move(*record), QueryKind::kRepublishRecord, t);
    }
    job_ids_.insert(id);
    ++job_queries_;
  }
}

// ------------------------------------------------------------------ routing table

void Behaviour::peer_entered(const PeerId& peer, const std::vector<Multiaddr>& addresses, std::size_t bucket,
                             std::optional<PeerId> old_peer) {
  pending_events_.emplace_back(RoutingUpdated{peer, true, addresses, bucket, std::move(old_peer)});
  // Each new peer pushes the time back, so a burst leads to one bootstrap after it settles: with a
  // throttle of 500 ms and peers at 0 and 300 ms, it falls due at 800 ms.
  if (config_.automatic_bootstrap_throttle) automatic_bootstrap_at_ = now() + *config_.automatic_bootstrap_throttle;
  wake();
}

RoutingUpdate Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
  auto swarm = attached_.lock();
  const bool connected = swarm && swarm->is_connected(peer);
  // Addresses are kept without their peer id part; remove_address() strips it too, so that both
  // forms of an address match the same entry.
  Multiaddr plain = address.without_p2p();
  auto outcome = routing_.add_address(peer, plain, connected, now());
  if (outcome.update == RoutingUpdate::kSuccess) {
    // A peer new to the table goes through peer_entered(), which also schedules the automatic
    // bootstrap. A new address for a known peer only reports the update.
    if (outcome.new_peer) {
      auto entry = routing_.entry(peer);
      peer_entered(peer, entry ? entry->addresses : std::vector<Multiaddr>{plain}, outcome.bucket.value_or(0),
                   std::nullopt);
    } else {
      auto entry = routing_.entry(peer);
      pending_events_.emplace_back(RoutingUpdated{peer, false, entry ? entry->addresses : std::vector<Multiaddr>{},
                                                  outcome.bucket.value_or(0), std::nullopt});
      wake();
    }
  } else if (outcome.update == RoutingUpdate::kPending) {
    wake();  // its deadline is a new wake-up time
  }
  return outcome.update;
}

std::optional<EntryView> Behaviour::remove_peer(const PeerId& peer) { return routing_.remove_peer(peer); }

bool Behaviour::remove_address(const PeerId& peer, const Multiaddr& address) {
  return routing_.remove_address(peer, address.without_p2p());
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  std::vector<Multiaddr> out;
  if (auto e = routing_.entry(peer)) out = e->addresses;
  // Adds what running queries have learnt about the peer. Table addresses keep their place in
  // front, and duplicates are dropped by a linear search.
  for (auto& a : engine_.addresses_of(peer)) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  // Table state and events change only with the first connection to a peer. The waiting requests
  // below are sent on any new connection.
  if (event.num_established == 1) {
    if (routing_.contains(event.peer)) {
      routing_.set_connected(event.peer, true, now());
    } else if (event.endpoint.is_dialer()) {
      pending_events_.emplace_back(RoutablePeer{event.peer, event.endpoint.address.without_p2p()});
    } else {
      pending_events_.emplace_back(UnroutablePeer{event.peer});
    }
    // Emitted by the driver, after the swarm's own event of this connection.
    wake();
  }
  auto it = waiting_.find(event.peer);
  auto swarm = attached_.lock();
  if (it == waiting_.end() || !swarm) return;
  // The queue is moved out and its entry erased before anything is spawned, so each request leaves
  // waiting_ exactly once and a later dial failure cannot answer it again.
  auto queued = std::move(it->second);
  waiting_.erase(it);
  for (auto& r : queued) swarm->spawn(exchange(shared_from_this(), swarm, std::move(r)));
}

void Behaviour::on_connection_closed(const ConnectionClosed& event) {
  // serve() coroutines still running for this connection will find no entry when they count down,
  // which their release step allows for.
  inbound_streams_.erase(event.connection_id);
  if (event.num_established == 0) routing_.set_connected(event.peer, false, now());
}

void Behaviour::on_dial_failure(const OutgoingConnectionError& event) {
  if (!event.peer) return;
  // Only transport errors name the addresses that were tried, and each of these is reported to the
  // routing table. Other kinds of failure say nothing about a single address.
  if (event.error.kind == DialError::Kind::kTransport) {
    for (const auto& [address, error] : event.error.transport_errors) routing_.address_failed(*event.peer, address);
  }
  auto swarm = attached_.lock();
  // Another dial (or a connection) may still come.
  if (swarm && (swarm->is_dialing(*event.peer) || swarm->is_connected(*event.peer))) return;
  fail_waiting(*event.peer, Error(ErrorCode::kUnavailable, "dial failed: " + event.error.to_string()));
}

void Behaviour::fail_waiting(const PeerId& peer, const Error& error) {
  auto it = waiting_.find(peer);
  if (it == waiting_.end()) return;
  // Taken out of the map before the requests are finished, as in on_connection_established(), so
  // that the loop does not depend on an entry that may change.
  auto queued = std::move(it->second);
  waiting_.erase(it);
  for (const auto& r : queued) finish_request(r, error);
}

// ------------------------------------------------------------------ queries

std::vector<PeerId> Behaviour::bootstrap_targets() {
  // Our own id is the first target, which looks for our neighbours. With an empty table it is also
  // the only one.
  std::vector<PeerId> targets{local_};
  auto nearest = routing_.closest_non_empty_bucket();
  if (!nearest) return targets;
  // One random point in every bucket farther out than the nearest filled one;
  // a few tries find one in the bucket (most land in the farthest ones anyway).
  for (std::size_t b = *nearest + 1; b < kNumBuckets; ++b) {
    PeerId target = PeerId::random();
    // Up to 16 ids are checked. If none falls in bucket b, the one drawn last is used unchecked,
    // so a target is still added for each bucket but may lie in another one.
    for (int i = 0; i < 16; ++i) {
      if (bucket_index(routing_.local_key().distance(Key::from_peer(target))) == b) break;
      target = PeerId::random();
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

Result<QueryId> Behaviour::bootstrap() {
  const TimePoint t = now();
  // Re-armed before the empty-table check, so that a failed attempt does not leave an overdue time
  // that would keep the driver spinning. A bootstrap asked for by a caller also delays the
  // periodic one.
  next_periodic_bootstrap_ = after(t, config_.periodic_bootstrap_interval);
  if (routing_.size() == 0) return Error(ErrorCode::kNotFound, kNoKnownPeersText);
  // Counted down again in pump() when the last event of this query is taken.
  ++bootstraps_running_;
  QueryId id = engine_.bootstrap(bootstrap_targets(), t);
  wake();
  return id;
}

QueryId Behaviour::get_closest_peers(Bytes key) {
  QueryId id = engine_.get_closest_peers(std::move(key), now());
  wake();
  return id;
}

QueryId Behaviour::get_record(Bytes key) {
  // The local copy is fetched first because the key is moved into the query on the next line.
  auto local = store_.get(key, now());
  QueryId id = engine_.get_record(std::move(key), std::move(local), now());
  wake();
  return id;
}

Result<QueryId> Behaviour::put_record(Record record) {
  const TimePoint t = now();
  record.publisher = local_;
  // Stored before the default expiry is filled in, so that our copy stays without one unless the
  // caller set it. run_jobs() relies on this to give each publication a fresh time to live.
  if (Status stored = store_.put_local(record); !stored) return stored.error();
  if (!record.expires) record.expires = t + config_.record_ttl;
  QueryId id = engine_.put_record(std::move(record), QueryKind::kPutRecord, t);
  wake();
  return id;
}

Result<QueryId> Behaviour::start_providing(Bytes key) {
  const TimePoint t = now();
  auto addresses = local_addresses();
  // Key and addresses are copied into the store here and moved into the query afterwards, so the
  // order matters. The provider entry is given no expiry, unlike those taken from remote peers.
  if (Status added = store_.add_local_provider(ProviderRecord{key, local_, std::nullopt, addresses}); !added) {
    return added.error();
  }
  QueryId id = engine_.add_provider(std::move(key), peer_info(local_, std::move(addresses)), QueryKind::kStartProviding, t);
  wake();
  return id;
}

QueryId Behaviour::get_providers(Bytes key) {
  std::vector<PeerId> local;
  for (const auto& p : store_.providers(key, now())) local.push_back(p.provider);
  QueryId id = engine_.get_providers(std::move(key), std::move(local), now());
  wake();
  return id;
}

// ------------------------------------------------------------------ outbound requests

void Behaviour::send(Swarm& swarm, OutboundRequest request) {
  ++stats_.requests_sent;
  if (swarm.is_connected(request.peer)) {
    swarm.spawn(exchange(shared_from_this(), swarm.shared_from_this(), std::move(request)));
    return;
  }
  PeerId peer = request.peer;
  std::vector<Multiaddr> addresses = request.addresses;
  // Queued before the dial, since a dial that fails at once must find the request in waiting_ to
  // answer it. Peer and addresses are copied beforehand because the request is moved here.
  waiting_[peer].push_back(std::move(request));
  // A dial under way serves this request as well; the addresses it brings are not added to that
  // dial.
  if (swarm.is_dialing(peer)) return;
  DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(addresses);
  opts.condition = PeerCondition::kDisconnectedAndNotDialing;
  // A failure known at once reaches on_dial_failure during this call.
  (void)swarm.dial(std::move(opts));
}

Task<Result<Message>> Behaviour::request_once(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                                              PeerId peer, Message message, bool expects_response) {
  std::vector<std::string> protocols{self->config_.protocol};
  auto negotiated = co_await swarm->open_stream(peer, std::move(protocols));
  if (!negotiated) co_return negotiated.error();
  auto& stream = *negotiated->stream;
  if (Status written = co_await write_message(stream, std::move(message)); !written) co_return written.error();
  // No answer is expected, so an empty Message stands for success. Only the write and the close
  // can fail the request; the result of the read below is ignored.
  if (!expects_response) {
    if (Status closed = co_await stream.close_write(); !closed) co_return closed.error();
    // Kept until the remote closes too, so that a reset cannot cut the request off.
    (void)co_await quorbelle::io::read_to_end(stream, 0, "kademlia answer");
    co_return Message{};
  }
  // Our side is closed only once the answer is in: js-libp2p resets a stream
  // whose end it reads, and may do so before its answer has gone out.
  auto answer = co_await read_message(stream);
  if (answer) (void)co_await stream.close_write();
  co_return answer;
}

Task<void> Behaviour::exchange(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                               OutboundRequest request) {
  // One timeout covers opening the stream, writing and reading, but not the time spent waiting for
  // a dial. The message is copied because finish_request() still needs the request.
  auto response = co_await quorbelle::runtime::timeout(
      *self->clock_, self->config_.request_timeout,
      request_once(self, swarm, request.peer, request.message, request.expects_response));
  self->finish_request(request, std::move(response));
}

// Answers, timeouts and failed dials all end here. A failure is passed to the engine too, so that
// the query can go on without this peer.
void Behaviour::finish_request(const OutboundRequest& request, Result<Message> response) {
  if (!response) {
    ++stats_.requests_failed;
    quorbelle::log::debug(kLogTarget, "request {} to {} failed: {}", message_type_name(request.message.type),
                          request.peer.to_string(), response.error().to_string());
  }
  engine_.on_response(request.query, request.peer, std::move(response), now());
  wake();
}

// ------------------------------------------------------------------ inbound requests

void Behaviour::on_inbound_stream(InboundStream in) {
  auto swarm = attached_.lock();
  if (!swarm) return;
  // Counts streams per connection, starting from zero for a new one. With a limit of 2, the third
  // stream open at once finds 2 and is turned away.
  auto& count = inbound_streams_[in.connection_id];
  if (count >= config_.max_inbound_streams) {
    quorbelle::log::debug(kLogTarget, "too many inbound streams from {}; one reset", in.peer.to_string());
    return;  // dropped, which resets it
  }
  ++count;
  swarm->spawn(serve(shared_from_this(), swarm, std::move(in)));
}

Task<void> Behaviour::serve(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in) {
  // Counted down however the stream ends, cancellation included.
  struct Release {
    Behaviour* behaviour;
    ConnectionId connection;
    ~Release() {
      auto it = behaviour->inbound_streams_.find(connection);
      if (it != behaviour->inbound_streams_.end() && --it->second == 0) behaviour->inbound_streams_.erase(it);
    }
  } release{self.get(), in.connection_id};
  // A peer may send several requests on one stream, one after the other.
  for (;;) {
    // The timeout also limits how long a stream may sit idle between two requests; running out of
    // it takes the branch that counts a refusal.
    auto request = co_await quorbelle::runtime::timeout(*self->clock_, self->config_.request_timeout,
                                                        read_message(*in.stream));
    if (!request) {
      const auto code = request.error().code();
      if (code == ErrorCode::kUnexpectedEof || code == ErrorCode::kClosed) {
        // The peer is done: closing our side too ends the stream cleanly, where
        // dropping it would reset it, maybe before the peer has read our answer.
        (void)co_await in.stream->close_write();
      } else {
        ++self->stats_.inbound_refused;
        quorbelle::log::debug(kLogTarget, "inbound request from {} dropped: {}", in.peer.to_string(),
                              request.error().to_string());
      }
      co_return;
    }
    const MessageType type = request->type;
    bool refused = false;
    auto reply = self->answer(in.peer, std::move(*request), refused);
    if (refused) {
      ++self->stats_.inbound_refused;
      co_return;  // no answer: the stream is reset
    }
    ++self->stats_.inbound_requests;
    if (reply) {
      Status written = co_await quorbelle::runtime::timeout(*self->clock_, self->config_.request_timeout,
                                                            write_message(*in.stream, std::move(*reply)));
      if (!written) co_return;
    }
    // Waits for room before emitting, and so before reading the next request. The answer has
    // already been written, so a slow reader of events delays only what follows on this stream.
    co_await swarm->event_room(in.connection_id);
    swarm->emit(in.connection_id, BehaviourEvent{kBehaviourName, std::any(Event{InboundRequest{in.peer, type}})});
  }
}

std::vector<Multiaddr> Behaviour::local_addresses() const {
  auto swarm = attached_.lock();
  if (!swarm) return {};
  auto out = swarm->external_addresses();
  // Listen addresses are a fallback, used only when no external address is known. The cut keeps
  // the first max_addresses entries.
  if (out.empty()) out = swarm->listen_addresses();
  if (out.size() > config_.query.max_addresses) out.resize(config_.query.max_addresses);
  return out;
}

PeerInfo Behaviour::peer_info(const PeerId& peer, std::vector<Multiaddr> addresses) const {
  auto swarm = attached_.lock();
  const bool connected = peer == local_ || (swarm && swarm->is_connected(peer));
  return PeerInfo{peer, std::move(addresses), connected ? ConnectionType::kConnected : ConnectionType::kNotConnected};
}

std::vector<PeerInfo> Behaviour::closer_peers(const Key& target, const PeerId& requester) const {
  std::vector<PeerInfo> out;
  // One more than needed is asked for, as the requester may be among them. With a factor of 20, 21
  // are fetched: either the requester is skipped and 20 remain, or the break drops the last one.
  for (auto& e : routing_.closest(target, config_.query.replication_factor + 1)) {
    if (e.peer == requester) continue;
    if (out.size() >= config_.query.replication_factor) break;
    out.push_back(peer_info(e.peer, std::move(e.addresses)));
  }
  return out;
}

// Returns the reply to write. An empty result has two meanings: with refused set, serve() drops
// the stream; without it, the request was accepted and needs no answer.
std::optional<Message> Behaviour::answer(const PeerId& peer, Message request, bool& refused) {
  const TimePoint t = now();
  Message reply;
  reply.type = request.type;
  reply.key = request.key;
  switch (request.type) {
    case MessageType::kPing:
      return reply;
    case MessageType::kFindNode:
      reply.closer_peers = closer_peers(Key::from_bytes(request.key), peer);
      break;
    case MessageType::kGetValue:
      if (auto record = store_.get(request.key, t)) reply.record = to_wire(*record, t);
      reply.closer_peers = closer_peers(Key::from_bytes(request.key), peer);
      break;
    case MessageType::kGetProviders:
      for (auto& p : store_.providers(request.key, t)) {
        auto addresses = p.provider == local_ ? local_addresses() : std::move(p.addresses);
        reply.provider_peers.push_back(peer_info(p.provider, std::move(addresses)));
      }
      reply.closer_peers = closer_peers(Key::from_bytes(request.key), peer);
      break;
    case MessageType::kPutValue: {
      // The key appears both in the request and in its record, and the two must agree, or a record
      // would be stored under a key other than the one asked for.
      if (!request.record || request.record->key != request.key) {
        refused = true;
        return std::nullopt;
      }
      Record record = from_wire(*request.record, t, config_.record_ttl);
      Status stored = store_.put_remote(record);
      if (!stored) {
        // Our own record stays as it is; a peer that sends its very value is told
        // it is held, any other value is refused.
        auto ours = store_.is_local(record.key) ? store_.get(record.key, t) : std::nullopt;
        if (!ours || ours->value != record.value) {
          quorbelle::log::debug(kLogTarget, "record {} from {} not stored: {}", printable_key(record.key),
                                peer.to_string(), stored.error().message());
          refused = true;
          return std::nullopt;
        }
      }
      // The answer repeats the request.
      return request;
    }
    case MessageType::kAddProvider:
      // Only the sender may announce itself.
      for (auto& p : request.provider_peers) {
        if (p.id != peer) continue;
        // The expiry is counted from our own clock. Entries for other peers are skipped without
        // refusing the request.
        store_.add_remote_provider(ProviderRecord{request.key, p.id, t + config_.provider_ttl, std::move(p.addrs)});
      }
      return std::nullopt;
  }
  // The longest answer still within the message bound: the farthest peers go first.
  while (encode_message(reply).size() > kMaxMessageSize) {
    // Each pass removes one item and encodes the reply again, so the loop ends. Closer peers are
    // given up first, then providers, and the record last.
    if (!reply.closer_peers.empty()) {
      reply.closer_peers.pop_back();
    } else if (!reply.provider_peers.empty()) {
      reply.provider_peers.pop_back();
    } else if (reply.record) {
      reply.record.reset();
    } else {
      break;  // the key alone is too long: the write refuses it
    }
  }
  return reply;
}

}  // namespace p2p::kad
