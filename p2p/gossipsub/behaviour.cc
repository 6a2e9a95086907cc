#include "p2p/gossipsub/behaviour.h"

#include "core/log/log.h"

namespace p2p::gossipsub {

namespace log = quorbelle::log;

Result<std::shared_ptr<Behaviour>> Behaviour::create(Config config, Ed25519KeyPair keypair,
                                                     quorbelle::runtime::Clock* clock, std::uint64_t seed) {
  if (auto ok = validate(config); !ok) return ok.error();
  return std::make_shared<Behaviour>(std::move(config), std::move(keypair),
                                     clock ? *clock : quorbelle::runtime::system_clock(), seed);
}

Behaviour::Behaviour(Config config, Ed25519KeyPair keypair, quorbelle::runtime::Clock& clock, std::uint64_t seed)
    : config_(config),
      protocols_(config.protocol_ids()),
      clock_(clock),
      router_(config, std::move(keypair), clock, seed) {}

std::optional<PeerKind> Behaviour::kind_of(const Config& config, std::string_view protocol) {
  auto ids = config.protocol_ids();
  if (protocol == ids[0]) return PeerKind::kGossipsubV11;
  if (protocol == ids[1]) return PeerKind::kGossipsubV10;
  return std::nullopt;
}

void Behaviour::on_attached(Swarm& swarm) { swarm.spawn(run_heartbeat(shared_from_this())); }

// ---------------------------------------------------------------- owner calls

bool Behaviour::subscribe(const std::string& topic) {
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

void Behaviour::remove_explicit_peer(const PeerId& peer) { router_.remove_explicit_peer(peer); }

// ---------------------------------------------------------------- the router's actions

std::vector<Event> Behaviour::drain() {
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
  return events;
}

void Behaviour::drain_and_emit() {
  auto events = drain();
  auto swarm = this->swarm();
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
  if (it == peers_.end() || !it->second.outbound) return;
  auto& out = *it->second.outbound;
  const std::size_t size = encoded_size(rpc);
  if (out.queue.size() >= kMaxQueuedRpcs || out.bytes + size > kMaxQueuedBytes) {
    ++dropped_rpcs_;
    log::debug(kLogTarget, "Queue to {} is full; an RPC is dropped", peer.to_string());
    return;
  }
  out.queue.push_back(Queued{std::move(rpc), size});
  out.bytes += size;
  out.ready.notify_one();
}

// ---------------------------------------------------------------- connections and streams

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  auto swarm = this->swarm();
  if (!swarm) return;
  auto& peer = peers_[event.peer];
  peer.connections.insert(event.connection_id);
  if (peer.outbound && peer.outbound->running && !peer.outbound->stopped) {
    // A further connection is most often the peer come back after a restart
    // while its old connection has not yet been seen to die: the writer moves
    // to the newest connection, and the router keeps what it knows of the peer
    // but tells it our subscriptions again, as a restarted peer knows nothing.
    peer.outbound->reopen = true;
    peer.outbound->ready.notify_one();
  } else {
    // The first connection, or one after the writer had given up on the others.
    peer.outbound = std::make_shared<Outbound>();
    swarm->spawn(run_outbound(shared_from_this(), swarm, event.peer, peer.outbound));
  }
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
    // The stream went with its connection: the writer starts again on another.
    if (peer.outbound && peer.outbound->connection == event.connection_id) {
      peer.outbound->reopen = true;
      peer.outbound->ready.notify_one();
    }
    return;
  }
  if (peer.outbound) {
    peer.outbound->stopped = true;
    peer.outbound->ready.notify_one();
  }
  peers_.erase(it);
  router_.on_peer_disconnected(event.peer);
  drain_and_emit();
}

Task<void> Behaviour::run_outbound(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, PeerId peer,
                                   std::shared_ptr<Outbound> out) {
  // However the writer ends, a later connection of the peer starts a new one.
  struct Ended {
    Outbound& out;
    ~Ended() { out.running = false; }
  } ended{*out};
  int attempts = 0;
  Bytes buffer;
  while (!out->stopped) {
    auto it = self->peers_.find(peer);
    if (it == self->peers_.end() || it->second.connections.empty()) co_return;
    // The newest connection: an older one may lead to a process that is gone.
    const ConnectionId connection = *it->second.connections.rbegin();
    out->connection = connection;
    out->reopen = false;
    auto negotiated = co_await swarm->open_stream(connection, self->protocols_);
    if (out->stopped) co_return;
    if (!negotiated) {
      const auto& e = negotiated.error();
      if (e.code() == quorbelle::ErrorCode::kUnsupported) {
        log::debug(kLogTarget, "Peer {} takes none of our gossipsub protocols", peer.to_string());
        out->stopped = true;
        if (auto p = self->peers_.find(peer); p != self->peers_.end()) p->second.outbound.reset();
        self->router_.on_peer_unsupported(peer);
        co_await emit_from(swarm, connection, self->drain());
        co_return;
      }
      if (out->reopen) continue;
      if (++attempts >= kMaxOutboundAttempts) {
        log::warn(kLogTarget, "No gossipsub stream to {} after {} attempts: {}", peer.to_string(), attempts,
                  e.message());
        co_return;
      }
      Status slept = co_await self->clock_.sleep(self->config_.heartbeat_interval);
      if (!slept) co_return;
      continue;
    }
    if (auto kind = kind_of(self->config_, negotiated->protocol)) {
      self->router_.on_peer_protocol(peer, *kind);
      if (auto p = self->peers_.find(peer); p != self->peers_.end()) p->second.kind_known = true;
    }
    auto& stream = *negotiated->stream;
    bool wrote = false;
    for (;;) {
      while (out->queue.empty() && !out->stopped && !out->reopen) {
        Status woke = co_await out->ready.notified();
        if (!woke) co_return;
      }
      if (out->stopped) co_return;
      if (out->reopen) break;
      // Everything waiting goes out in one write, a frame per RPC.
      buffer.clear();
      while (!out->queue.empty() && buffer.size() < self->config_.max_transmit_size) {
        append_frame(out->queue.front().rpc, buffer);
        out->bytes -= out->queue.front().size;
        out->queue.pop_front();
      }
      Status written = co_await stream.write_all(buffer);
      if (!written) {
        log::debug(kLogTarget, "Gossipsub stream to {} failed: {}", peer.to_string(), written.error().message());
        break;
      }
      wrote = true;
    }
    // A stream that carried something earns fresh attempts; one that never did
    // counts, so a peer that breaks every stream at once is given up on.
    if (wrote || out->reopen) attempts = 0;
    if (!out->reopen && ++attempts >= kMaxOutboundAttempts) {
      // Nothing more reaches this peer until it connects again: said aloud, as a
      // silent stop looks like a peer that has nothing to say.
      log::warn(kLogTarget, "No gossipsub stream to {} after {} attempts: every stream failed", peer.to_string(),
                attempts);
      co_return;
    }
  }
}

void Behaviour::on_inbound_stream(InboundStream in) {
  auto swarm = this->swarm();
  auto it = peers_.find(in.peer);
  if (!swarm || it == peers_.end()) return;
  auto& count = it->second.inbound_streams[in.connection_id];
  if (count >= kMaxInboundStreamsPerConnection) {
    log::debug(kLogTarget, "Peer {} opened too many gossipsub streams; one is refused", in.peer.to_string());
    return;  // dropping the stream resets it
  }
  ++count;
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
      auto it = behaviour.peers_.find(in.peer);
      if (it == behaviour.peers_.end()) return;
      auto c = it->second.inbound_streams.find(in.connection_id);
      if (c != it->second.inbound_streams.end() && c->second > 0) --c->second;
    }
  } release{*self, in};
  FrameDecoder frames(self->config_.max_transmit_size);
  std::optional<quorbelle::Error> failure;
  while (!failure) {
    auto room = frames.prepare();
    auto n = co_await in.stream->read_some(room);
    if (!n || *n == 0) break;
    frames.commit(*n);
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
    next += self->config_.heartbeat_interval;
    // A heartbeat that comes late does not make the next ones come early.
    if (next < clock.now()) next = clock.now();
    slept = co_await clock.sleep_until(next);
    if (!slept) co_return;
  }
}

}  // namespace p2p::gossipsub
