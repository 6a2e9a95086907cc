/*
 * Ties the gossip router to the swarm's connections and streams. Owner calls, connection events,
 * incoming RPCs and the heartbeat go into the router, and drain then carries out the actions it
 * has recorded: RPCs are queued, peers dialed and events handed on. Each peer's Outbound is shared
 * by one writer task, which keeps written bytes until confirm reports that they arrived, so that
 * they can be sent again on another stream. The tasks use this state without locks, so after a
 * suspension they look again at `stopped`, `reopen` or the peer table.
 */
#include "p2p/gossipsub/behaviour.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/runtime/timeout.h"

namespace p2p::gossipsub {

namespace log = quorbelle::log;

// The configuration is validated before anything is built from it. The object has to be owned by a
// shared_ptr, because its tasks are started with shared_from_this().
Result<std::shared_ptr<Behaviour>> Behaviour::create(Config config, Ed25519KeyPair keypair,
                                                     quorbelle::runtime::Clock* clock, std::uint64_t seed,
                                                     QueueLimits limits) {
  if (auto ok = validate(config); !ok) return ok.error();
  return std::make_shared<Behaviour>(std::move(config), std::move(keypair),
                                     clock ? *clock : quorbelle::runtime::system_clock(), seed, limits);
}

Behaviour::Behaviour(Config config, Ed25519KeyPair keypair, quorbelle::runtime::Clock& clock, std::uint64_t seed,
                     QueueLimits limits)
    : config_(config),
      limits_(limits),
      protocols_(config.protocol_ids()),
      clock_(clock),
      router_(config, std::move(keypair), clock, seed) {}

// Relies on the order of protocol_ids(): index 0 is v1.1 and index 1 is v1.0. Any other protocol
// gives nullopt.
std::optional<PeerKind> Behaviour::kind_of(const Config& config, std::string_view protocol) {
  auto ids = config.protocol_ids();
  if (protocol == ids[0]) return PeerKind::kGossipsubV11;
  if (protocol == ids[1]) return PeerKind::kGossipsubV10;
  return std::nullopt;
}

// The heartbeat task holds a shared_ptr to this object and so keeps it alive until one of its
// sleeps fails.
void Behaviour::on_attached(Swarm& swarm) { swarm.spawn(run_heartbeat(shared_from_this())); }

// ---------------------------------------------------------------- owner calls

bool Behaviour::subscribe(const std::string& topic) {
  // Actions recorded by the router stay there until drain takes them, which is why drain_and_emit
  // follows before returning.
  const bool fresh = router_.subscribe(topic);
  drain_and_emit();
  return fresh;
}

bool Behaviour::unsubscribe(const std::string& topic) {
  const bool was = router_.unsubscribe(topic);
  drain_and_emit();
  return was;
}

Result<MessageId, PublishError> Behaviour::publish(const std::string& topic, Bytes data) {
  auto id = router_.publish(topic, std::move(data));
  drain_and_emit();
  return id;
}

void Behaviour::add_explicit_peer(const PeerId& peer) {
  router_.add_explicit_peer(peer);
  drain_and_emit();
}

// Anything the router records here waits for the next drain, at the latest the one after the next
// heartbeat.
void Behaviour::remove_explicit_peer(const PeerId& peer) { router_.remove_explicit_peer(peer); }

// ---------------------------------------------------------------- the router's actions

std::vector<Event> Behaviour::drain() {
  // Events are returned, not emitted, so that the caller chooses how: drain_and_emit emits them at
  // once, while emit_from waits for room before each one.
  std::vector<Event> events;
  auto swarm = this->swarm();
  for (auto& action : router_.take_actions()) {
    if (auto* send = std::get_if<SendRpc>(&action)) {
      enqueue(send->peer, std::move(send->rpc));
    } else if (auto* dial = std::get_if<DialPeer>(&action)) {
      if (swarm) (void)swarm->dial(DialOpts::peer_id(dial->peer));
    } else {
      events.push_back(std::move(std::get<Event>(action)));
    }
  }
  // A peer that joined or left a mesh has its connection held, or let go, now.
  if (router_.mesh_changes() != keeps_updated_at_) {
    // The counter is remembered so that the walk over all peers happens only after a mesh has
    // changed.
    keeps_updated_at_ = router_.mesh_changes();
    for (auto& [peer, state] : peers_) {
      if (state.outbound) update_keep(peer, *state.outbound);
    }
  }
  return events;
}

void Behaviour::drain_and_emit() {
  auto events = drain();
  auto swarm = this->swarm();
  // The drain has already run, so without a swarm the router's list is still emptied and the
  // events are dropped.
  if (!swarm) return;
  for (auto& e : events) swarm->emit(BehaviourEvent{kBehaviourName, std::move(e)});
}

Task<void> Behaviour::emit_from(std::shared_ptr<Swarm> swarm, ConnectionId connection, std::vector<Event> events) {
  for (auto& e : events) {
    co_await swarm->event_room(connection);
    swarm->emit(connection, BehaviourEvent{kBehaviourName, std::move(e)});
  }
}

void Behaviour::enqueue(const PeerId& peer, Rpc rpc) {
  auto it = peers_.find(peer);
  // With no Outbound (peer unknown, or it took none of our protocols) the RPC is dropped without
  // being counted.
  if (it == peers_.end() || !it->second.outbound) return;
  auto& out = *it->second.outbound;
  const std::size_t size = encoded_size(rpc);
  // What is held for the peer: queued RPCs plus written bytes, less the confirmed ones not yet
  // erased. With 300 queued, 1000 unconfirmed and 400 confirmed that is 900; against a bound of
  // 1000 an RPC of 100 still fits and one of 101 is dropped.
  const std::size_t peer_bytes = out.bytes + out.unconfirmed.size() - out.confirmed;
  const bool peer_full = out.queue.size() >= limits_.rpcs_per_peer || peer_bytes + size > limits_.bytes_per_peer;
  if (peer_full || held_bytes_ + size > limits_.bytes) {
    ++dropped_rpcs_;
    if (out.dropping++ == 0) {
      // Once, until the queue empties: a peer that does not read would
      // otherwise write a line per message.
      log::warn(kLogTarget, "Gossip to {} is dropped: {} bytes wait for it, {} for all peers ({})", peer.to_string(),
                peer_bytes, held_bytes_, peer_full ? "its bound" : "the node's bound");
    }
    return;
  }
  out.queue.push_back(Queued{std::move(rpc), size});
  out.bytes += size;
  count_held(out, static_cast<std::ptrdiff_t>(size));
  wake_writer(peer, it->second.outbound);
}

void Behaviour::count_held(Outbound& out, std::ptrdiff_t delta) {
  // Once release has taken this peer's share off the total, its writer or a check may still be
  // finishing. Counting their changes too would take the same bytes off twice.
  if (!out.counted) return;
  held_bytes_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(held_bytes_) + delta);
}

void Behaviour::release(Outbound& out) {
  if (!out.counted) return;
  // Must come before `counted` is cleared, or count_held would ignore it. The amount is the same
  // sum that queued_bytes gives, and a second release does nothing.
  count_held(out, -static_cast<std::ptrdiff_t>(out.bytes + out.unconfirmed.size() - out.confirmed));
  out.counted = false;
  out.keep.reset();
}

std::size_t Behaviour::queued_bytes(const PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.outbound) return 0;
  const auto& out = *it->second.outbound;
  return out.bytes + out.unconfirmed.size() - out.confirmed;
}

std::optional<ConnectionId> Behaviour::stream_connection(const PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.outbound) return std::nullopt;
  // Set before the stream is negotiated, so a value here does not mean that a stream is open yet.
  return it->second.outbound->connection;
}

void Behaviour::update_keep(const PeerId& peer, Outbound& out) {
  auto swarm = this->swarm();
  if (!swarm || out.stopped || !out.connection || !router_.wants_connected(peer)) {
    out.keep.reset();
    out.kept.reset();
    return;
  }
  // `kept` names the connection that `keep` holds. When the stream moves, the new hold is taken
  // before the assignment lets the old one go.
  if (out.keep && out.kept == out.connection) return;
  out.keep = swarm->keep_alive(*out.connection);
  out.kept = out.connection;
}

// Searches from the back of the list for a connection that takes streams and has not failed,
// falling back to the rearmost failed one. From 3, 5, 8 with 8 failed it picks 5; with all three
// failed it picks 8. Callers that want to move must therefore check that the result differs from
// the current connection.
std::optional<ConnectionId> Behaviour::pick_connection(const Swarm& swarm, const PeerId& peer, const Outbound& out) {
  const auto ids = swarm.connections_of(peer);
  std::optional<ConnectionId> fallback;
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    if (!swarm.takes_streams(*id)) continue;
    if (!out.failed.count(*id)) return *id;
    if (!fallback) fallback = *id;
  }
  return fallback;
}

// ---------------------------------------------------------------- connections and streams

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  auto swarm = this->swarm();
  if (!swarm) return;
  auto& peer = peers_[event.peer];
  peer.connections.insert(event.connection_id);
  if (peer.outbound) {
    // A further connection is most often the peer come back after a restart
    // while its old connection has not yet been seen to die: the stream moves
    // to the newest connection, and the router keeps what it knows of the peer
    // but tells it our subscriptions and meshes again, as a restarted peer knows
    // nothing.
    peer.outbound->reopen = true;
  } else {
    // The first connection, or one after the peer took none of our protocols:
    // the stream opens at once, which tells whether the peer speaks gossipsub.
    peer.outbound = std::make_shared<Outbound>();
  }
  wake_writer(event.peer, peer.outbound);
  // The Outbound exists by now, as it must: enqueue would drop the RPCs that the router records
  // for a peer without one.
  router_.on_peer_connected(event.peer, event.endpoint.is_dialer());
  drain_and_emit();
}

void Behaviour::on_connection_closed(const ConnectionClosed& event) {
  auto it = peers_.find(event.peer);
  if (it == peers_.end()) return;
  auto& peer = it->second;
  peer.connections.erase(event.connection_id);
  peer.inbound_streams.erase(event.connection_id);
  if (!peer.connections.empty()) {
    if (auto& out = peer.outbound) {
      out->failed.erase(event.connection_id);
      // The stream went with its connection: the writer starts again on another
      // at once, which the peer's keep-alive moves to as well.
      if (out->connection == event.connection_id) {
        out->reopen = true;
        // A running writer may be suspended inside this stream, so it is left to drop it itself;
        // only the stream of a resting writer is reset here.
        if (!out->running) out->stream.reset();
        wake_writer(event.peer, out);
      }
    }
    return;
  }
  if (peer.outbound) {
    release(*peer.outbound);
    // The writer owns a share of the Outbound and outlives the table entry; once woken, it sees
    // `stopped` and ends.
    peer.outbound->stopped = true;
    peer.outbound->ready.notify_one();
  }
  // Erased before the router is told, so anything it still records for this peer finds no queue.
  peers_.erase(it);
  router_.on_peer_disconnected(event.peer);
  drain_and_emit();
}

void Behaviour::wake_writer(const PeerId& peer, const std::shared_ptr<Outbound>& out) {
  auto swarm = this->swarm();
  if (!swarm || out->stopped) return;
  if (out->running) {
    out->ready.notify_one();
    return;
  }
  // Set before the task is spawned, so a second call cannot start another writer for the same
  // queue.
  out->running = true;
  swarm->spawn(run_outbound(shared_from_this(), swarm, peer, out));
}

// The outer loop obtains a stream and the inner one writes to it until it fails or has to move.
// Bytes stay in `unconfirmed` after they are written, and a new stream starts by sending them
// again.
Task<void> Behaviour::run_outbound(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, PeerId peer,
                                   std::shared_ptr<Outbound> out) {
  // However the writer ends, the next thing to send starts another.
  struct Ended {
    Outbound& out;
    ~Ended() { out.running = false; }
  } ended{*out};
  int failures = 0;  // streams in a row that failed before a check confirmed anything
  auto wait_after_failure = [&]() -> Task<Status> {
    // The first failure is retried at once. After that the wait doubles from one heartbeat
    // interval: failures 2, 3 and 4 wait 1, 2 and 4 intervals, up to kMaxReopenWait. The limit of
    // 16 keeps the shift in range.
    if (failures <= 1) co_return quorbelle::Status{};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(self->config_.heartbeat_interval) *
                (1LL << std::min(failures - 2, 16));
    co_return co_await self->clock_.sleep(std::min<std::chrono::milliseconds>(wait, kMaxReopenWait));
  };
  while (!out->stopped) {
    bool resend = false;
    if (!out->stream || out->reopen) {
      out->stream.reset();
      auto connection = pick_connection(*swarm, peer, *out);
      // Cleared before the stream is opened, so a request that arrives during the negotiation is
      // still seen afterwards.
      out->reopen = false;
      if (!connection) {
        // The peer's connections are closing: the next one, or the last one's
        // end, wakes us.
        out->connection.reset();
        self->update_keep(peer, *out);
        Status woke = co_await out->ready.notified();
        if (!woke) co_return;
        continue;
      }
      out->connection = *connection;
      // Taken before negotiating, so a wanted connection is already held while the stream opens.
      self->update_keep(peer, *out);
      auto negotiated = co_await swarm->open_stream(*connection, self->protocols_, StreamKeepAlive::kNo);
      if (out->stopped) co_return;
      if (!negotiated) {
        const auto& e = negotiated.error();
        if (e.code() == quorbelle::ErrorCode::kUnsupported) {
          log::debug(kLogTarget, "Peer {} takes none of our gossipsub protocols", peer.to_string());
          self->release(*out);
          out->stopped = true;
          // With the entry's Outbound gone, later RPCs to this peer are dropped, and a further
          // connection creates a fresh one and tries again.
          if (auto p = self->peers_.find(peer); p != self->peers_.end()) p->second.outbound.reset();
          self->router_.on_peer_unsupported(peer);
          co_await emit_from(swarm, *connection, self->drain());
          co_return;
        }
        log::debug(kLogTarget, "No gossipsub stream to {} on connection {}: {}", peer.to_string(), *connection,
                   e.message());
        // Makes pick_connection prefer another connection on the next round.
        out->failed.insert(*connection);
        // A newer connection came or this one closed meanwhile: go on at once, without counting a
        // failure or waiting.
        if (out->reopen) continue;
        ++failures;
        Status waited = co_await wait_after_failure();
        if (!waited) co_return;
        continue;
      }
      if (auto kind = kind_of(self->config_, negotiated->protocol)) {
        self->router_.on_peer_protocol(peer, *kind);
        if (auto p = self->peers_.find(peer); p != self->peers_.end()) p->second.kind_known = true;
      }
      out->stream = std::move(negotiated->stream);
      // Tells this stream's check from one begun on an earlier stream, whose result must no longer
      // count.
      ++out->serial;
      // What the last stream may have lost goes first; the peer drops what it has.
      resend = out->unconfirmed.size() > out->confirmed;
    }
    const std::uint64_t serial = out->serial;
    const ConnectionId connection = *out->connection;
    bool failed = false;
    for (;;) {
      // confirm only sets the count, since a write may be reading the buffer at that moment; the
      // erasing is done here, between writes. With 1000 bytes held and 400 confirmed, 600 remain.
      if (out->confirmed > 0) {
        // Confirmed bytes go: nothing of them is being written now.
        out->unconfirmed.erase(out->unconfirmed.begin(),
                               out->unconfirmed.begin() + static_cast<std::ptrdiff_t>(out->confirmed));
        out->confirmed = 0;
        // Swapping with an empty buffer gives the memory back, which erasing alone would not do.
        if (out->unconfirmed.empty()) Bytes().swap(out->unconfirmed);
        failures = 0;
      }
      // One check at a time per stream, covering the bytes held now. While `resend` is set, these
      // have not been written to this stream yet, so an answer would prove nothing about them.
      if (!out->unconfirmed.empty() && out->checking != serial && !resend) {
        out->checking = serial;
        swarm->spawn(confirm(self, swarm, peer, out, connection, serial, out->unconfirmed.size()));
      }
      if (!resend && out->queue.empty() && !out->stopped && !out->reopen && out->confirmed == 0) {
        // Nothing to write and nothing to confirm: the writer rests, the stream
        // stays open for the next.
        if (out->unconfirmed.empty()) co_return;
        Status woke = co_await out->ready.notified();
        if (!woke) co_return;
        continue;
      }
      if (out->stopped) co_return;
      // Leaves for the outer loop, which opens the next stream; what is unconfirmed goes along.
      if (out->reopen) break;
      std::size_t from = 0;
      if (resend) {
        resend = false;
      } else if (!out->queue.empty()) {
        // Everything waiting goes out in one write, a frame per RPC.
        from = out->unconfirmed.size();
        std::size_t taken = 0;
        // The size is tested before each frame is added, so the last one may pass the limit: with
        // a limit of 1000 and frames of 600, two go out together as 1200 bytes.
        while (!out->queue.empty() && out->unconfirmed.size() - from < self->config_.max_transmit_size) {
          append_frame(out->queue.front().rpc, out->unconfirmed);
          taken += out->queue.front().size;
          out->queue.pop_front();
        }
        out->bytes -= taken;
        // Replaces the queued estimate with the real framed length. If RPCs counted as 900 become
        // 906 bytes of frames, the total rises by 6.
        self->count_held(*out, static_cast<std::ptrdiff_t>(out->unconfirmed.size() - from) -
                                   static_cast<std::ptrdiff_t>(taken));
        if (out->queue.empty() && out->dropping > 0) {
          log::info(kLogTarget, "Gossip to {} flows again; {} RPCs were dropped", peer.to_string(), out->dropping);
          out->dropping = 0;
        }
      } else {
        continue;
      }
      // A view into `unconfirmed`, so the buffer must not change until the write returns. Only
      // this writer changes it.
      const ByteView pending(out->unconfirmed.data() + from, out->unconfirmed.size() - from);
      if (pending.empty()) continue;
      // Lets move_stuck_writes see how long the write has been waiting.
      out->writing_since = self->clock_.now();
      Status written = co_await out->stream->write_all(pending);
      out->writing_since.reset();
      if (out->stopped) co_return;
      if (!written) {
        log::debug(kLogTarget, "Gossipsub stream to {} failed: {}", peer.to_string(), written.error().message());
        failed = true;
        break;
      }
    }
    out->stream.reset();
    // When a move was requested, the failed write is part of that move (move_stuck_writes resets
    // the stream itself), so it adds neither a failure nor a wait.
    if (failed && !out->reopen) {
      out->failed.insert(connection);
      ++failures;
      Status waited = co_await wait_after_failure();
      if (!waited) co_return;
    }
  }
}

// Waits for a round trip on the connection that carried the bytes. Success confirms them; a
// timeout moves the stream if another connection is available.
Task<void> Behaviour::confirm(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, PeerId peer,
                              std::shared_ptr<Outbound> out, ConnectionId connection, std::uint64_t serial,
                              std::size_t bytes) {
  auto answered = co_await quorbelle::runtime::timeout(self->clock_, kConfirmTimeout, swarm->round_trip(connection));
  // A later stream has its own check, so this result must touch neither the count nor the
  // connection's standing.
  if (out->checking != serial) co_return;  // the stream moved on: its writes were made again
  out->checking.reset();
  if (out->stopped) co_return;
  if (answered || answered.error().code() == quorbelle::ErrorCode::kUnsupported) {
    // The bytes reached the peer's side of the connection (or nothing can tell
    // more than that they were handed down).
    out->confirmed = std::min(bytes, out->unconfirmed.size());
    // Taken off the total now, although the writer erases the bytes later; `confirmed` is
    // subtracted in the per-peer sum for the same reason.
    self->count_held(*out, -static_cast<std::ptrdiff_t>(out->confirmed));
    out->failed.erase(connection);
  } else if (answered.error().code() == quorbelle::ErrorCode::kTimeout) {
    out->failed.insert(connection);
    const auto next = pick_connection(*swarm, peer, *out);
    // With nowhere else to go the stream stays. Since `checking` is clear again, the woken writer
    // starts another check.
    if (out->connection == connection && next && *next != connection) {
      log::info(kLogTarget, "Connection {} to {} stopped answering; gossip moves to connection {}", connection,
                peer.to_string(), *next);
      out->reopen = true;
    }
  }
  out->ready.notify_one();
}

// Covers the case confirm cannot: a write that has not returned, so that the writer never gets to
// start a check. It runs once per heartbeat, so a stuck write is noticed at the first beat after
// kConfirmTimeout has passed.
void Behaviour::move_stuck_writes() {
  auto swarm = this->swarm();
  if (!swarm) return;
  const auto t = clock_.now();
  for (auto& [peer, state] : peers_) {
    auto& out = state.outbound;
    if (!out || out->reopen || !out->writing_since || !out->connection || t - *out->writing_since < kConfirmTimeout) {
      continue;
    }
    const ConnectionId connection = *out->connection;
    out->failed.insert(connection);
    const auto next = pick_connection(*swarm, peer, *out);
    // Without another connection the write is left waiting.
    if (!next || *next == connection) continue;
    log::info(kLogTarget, "Connection {} to {} takes no more gossip; it moves to connection {}", connection,
              peer.to_string(), *next);
    // Set before the reset below, so that the writer, when its write fails, takes it for a move.
    out->reopen = true;
    // Ends the write that waits: the stream's bytes go again on the next one.
    if (auto* muxed = dynamic_cast<MuxedStream*>(out->stream.get())) muxed->reset();
  }
}

void Behaviour::on_inbound_stream(InboundStream in) {
  auto swarm = this->swarm();
  auto it = peers_.find(in.peer);
  if (!swarm || it == peers_.end()) return;
  // A connection's first stream creates its count at zero.
  auto& count = it->second.inbound_streams[in.connection_id];
  if (count >= kMaxInboundStreamsPerConnection) {
    log::debug(kLogTarget, "Peer {} opened too many gossipsub streams; one is refused", in.peer.to_string());
    return;  // dropping the stream resets it
  }
  ++count;
  // The protocol of an inbound stream decides only until our own outbound negotiation has settled
  // the kind.
  if (!it->second.kind_known) {
    if (auto kind = kind_of(config_, in.protocol)) router_.on_peer_protocol(in.peer, *kind);
  }
  swarm->spawn(run_inbound(shared_from_this(), swarm, std::move(in)));
}

Task<void> Behaviour::run_inbound(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in) {
  // Counted down however the task ends, cancellation included.
  struct Release {
    Behaviour& behaviour;
    const InboundStream& in;
    ~Release() {
      // Looked up afresh, because the peer or the connection may have been removed while the task
      // was suspended.
      auto it = behaviour.peers_.find(in.peer);
      if (it == behaviour.peers_.end()) return;
      auto c = it->second.inbound_streams.find(in.connection_id);
      if (c != it->second.inbound_streams.end() && c->second > 0) --c->second;
    }
  } release{*self, in};
  FrameDecoder frames(self->config_.max_transmit_size);
  std::optional<quorbelle::Error> failure;
  while (!failure) {
    if (frames.empty()) {
      // An idle stream waits holding no buffer; one comes with the bytes.
      frames.release();
      Status readable = co_await in.stream->wait_readable();
      if (!readable) break;
    }
    auto room = frames.prepare();
    auto n = co_await in.stream->read_some(room);
    // Zero bytes mean that the peer has finished sending; like a read error, this ends the task
    // without a log line.
    if (!n || *n == 0) break;
    frames.commit(*n);
    // One read can bring several frames, or only part of one; next() gives an empty value when no
    // whole frame is left.
    for (;;) {
      auto frame = frames.next();
      if (!frame) {
        failure = frame.error();
        break;
      }
      if (!*frame) break;
      auto rpc = decode_rpc(**frame);
      if (!rpc) {
        failure = rpc.error();
        break;
      }
      // Checked before every RPC, since the peer may have disconnected while the last one's events
      // waited for room.
      if (!self->peers_.count(in.peer)) co_return;
      self->router_.handle_rpc(in.peer, std::move(*rpc));
      // The owner's pace is this peer's: while its events wait, we read no more.
      co_await emit_from(swarm, in.connection_id, self->drain());
    }
  }
  if (failure) {
    log::debug(kLogTarget, "Closing the gossipsub stream of {}: {}", in.peer.to_string(), failure->message());
  }
}

Task<void> Behaviour::run_heartbeat(std::shared_ptr<Behaviour> self) {
  auto& clock = self->clock_;
  Status slept = co_await clock.sleep(self->config_.heartbeat_initial_delay);
  if (!slept) co_return;
  auto next = clock.now();
  for (;;) {
    self->router_.heartbeat();
    self->drain_and_emit();
    self->move_stuck_writes();
    // Counting from the planned time keeps the pace free of drift. With an interval of 1000 ms, a
    // beat planned for 5000 that finishes at 5030 is followed by one at 6000; if it finishes at
    // 7400, the next comes at once and the one after is planned for 8400.
    next += self->config_.heartbeat_interval;
    // A heartbeat that comes late does not make the next ones come early.
    if (next < clock.now()) next = clock.now();
    slept = co_await clock.sleep_until(next);
    if (!slept) co_return;
  }
}

}  // namespace p2p::gossipsub
