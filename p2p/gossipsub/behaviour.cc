#include "p2p/gossipsub/behaviour.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log/log.h"
#include "p2p/multistream/multistream.h"

namespace p2p::gossipsub {

namespace log = quorbelle::log;

Result<std::shared_ptr<Behaviour>> Behaviour::create(Config config, Ed25519KeyPair keypair,
                                                     quorbelle::runtime::Clock* clock, std::uint64_t seed) {
  if (auto ok = validate(config); !ok) return ok.error();
  return std::make_shared<Behaviour>(std::move(config), std::move(keypair),
                                     clock ? *clock : quorbelle::runtime::system_clock(), seed);
}

Behaviour::Behaviour(Config config, Ed25519KeyPair keypair, quorbelle::runtime::Clock& clock,
                     std::uint64_t seed)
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

void Behaviour::spawn(Task<void> task) {
  boost::asio::co_spawn(swarm_->get_executor(), std::move(task), boost::asio::detached);
}

void Behaviour::on_attached(Swarm& swarm) {
  swarm_ = &swarm;
  spawn(run_heartbeat());
}

// ---------------------------------------------------------------- owner calls

bool Behaviour::subscribe(const std::string& topic) {
  const bool fresh = router_.subscribe(topic);
  drain();
  return fresh;
}

bool Behaviour::unsubscribe(const std::string& topic) {
  const bool was = router_.unsubscribe(topic);
  drain();
  return was;
}

Result<MessageId, PublishError> Behaviour::publish(const std::string& topic, Bytes data) {
  auto id = router_.publish(topic, std::move(data));
  drain();
  return id;
}

void Behaviour::add_explicit_peer(const PeerId& peer) {
  router_.add_explicit_peer(peer);
  drain();
}

void Behaviour::remove_explicit_peer(const PeerId& peer) { router_.remove_explicit_peer(peer); }

// ---------------------------------------------------------------- the router's actions

void Behaviour::drain() {
  for (auto& action : router_.take_actions()) {
    if (auto* send = std::get_if<SendRpc>(&action)) {
      enqueue(send->peer, std::move(send->rpc));
    } else if (auto* dial = std::get_if<DialPeer>(&action)) {
      if (swarm_) (void)swarm_->dial(DialOpts::peer_id(dial->peer));
    } else if (swarm_) {
      swarm_->emit(BehaviourEvent{kBehaviourName, std::move(std::get<Event>(action))});
    }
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
  auto& peer = peers_[event.peer];
  const bool first = peer.connections.empty();
  peer.connections.insert(event.connection_id);
  if (!first) return;
  start_outbound(event.peer);
  router_.on_peer_connected(event.peer, event.endpoint.is_dialer());
  drain();
}

void Behaviour::on_connection_closed(const ConnectionClosed& event) {
  auto it = peers_.find(event.peer);
  if (it == peers_.end()) return;
  it->second.connections.erase(event.connection_id);
  it->second.inbound_streams.erase(event.connection_id);
  if (!it->second.connections.empty()) return;
  if (auto& out = it->second.outbound) {
    out->stopped = true;
    out->ready.notify_one();
  }
  peers_.erase(it);
  router_.on_peer_disconnected(event.peer);
  drain();
}

void Behaviour::start_outbound(const PeerId& peer) {
  auto out = std::make_shared<Outbound>();
  peers_[peer].outbound = out;
  spawn(shared_from_this()->run_outbound(peer, out));
}

Task<void> Behaviour::run_outbound(PeerId peer, std::shared_ptr<Outbound> out) {
  auto self = shared_from_this();
  int attempts = 0;
  Bytes buffer;
  while (!out->stopped) {
    auto negotiated = co_await swarm_->open_stream(peer, protocols_);
    if (out->stopped) co_return;
    if (!negotiated) {
      const auto& e = negotiated.error();
      if (e.code() == quorbelle::ErrorCode::kNotFound && e.message() == multistream::kNoProtocolMessage) {
        log::debug(kLogTarget, "Peer {} takes none of our gossipsub protocols", peer.to_string());
        out->stopped = true;
        if (auto it = peers_.find(peer); it != peers_.end()) it->second.outbound.reset();
        router_.on_peer_unsupported(peer);
        drain();
        co_return;
      }
      if (++attempts >= kMaxOutboundAttempts) {
        log::warn(kLogTarget, "No gossipsub stream to {} after {} attempts: {}", peer.to_string(), attempts,
                  e.message());
        co_return;
      }
      Status slept = co_await clock_.sleep(config_.heartbeat_interval);
      if (!slept) co_return;
      continue;
    }
    if (auto kind = kind_of(config_, negotiated->protocol)) {
      router_.on_peer_protocol(peer, *kind);
      if (auto it = peers_.find(peer); it != peers_.end()) it->second.kind_known = true;
    }
    auto& stream = *negotiated->stream;
    for (;;) {
      while (out->queue.empty() && !out->stopped) {
        Status woke = co_await out->ready.notified();
        if (!woke) co_return;
      }
      if (out->stopped) co_return;
      // Everything waiting goes out in one write, a frame per RPC.
      buffer.clear();
      while (!out->queue.empty() && buffer.size() < config_.max_transmit_size) {
        append_frame(out->queue.front().rpc, buffer);
        out->bytes -= out->queue.front().size;
        out->queue.pop_front();
      }
      Status written = co_await stream.write_all(buffer);
      if (!written) {
        log::debug(kLogTarget, "Gossipsub stream to {} failed: {}", peer.to_string(),
                   written.error().message());
        break;
      }
    }
    if (++attempts >= kMaxOutboundAttempts) co_return;
  }
}

void Behaviour::on_inbound_stream(InboundStream in) {
  auto it = peers_.find(in.peer);
  if (it == peers_.end()) return;
  auto& count = it->second.inbound_streams[in.connection_id];
  if (count >= kMaxInboundStreamsPerConnection) {
    log::debug(kLogTarget, "Peer {} opened too many gossipsub streams; one is refused", in.peer.to_string());
    return;
  }
  ++count;
  if (!it->second.kind_known) {
    if (auto kind = kind_of(config_, in.protocol)) router_.on_peer_protocol(in.peer, *kind);
  }
  spawn(shared_from_this()->run_inbound(std::move(in)));
}

Task<void> Behaviour::run_inbound(InboundStream in) {
  auto self = shared_from_this();
  FrameDecoder frames(config_.max_transmit_size);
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
      if (!peers_.count(in.peer)) co_return;
      router_.handle_rpc(in.peer, std::move(*rpc));
      drain();
    }
  }
  if (failure) {
    log::debug(kLogTarget, "Closing the gossipsub stream of {}: {}", in.peer.to_string(), failure->message());
  }
  if (auto it = peers_.find(in.peer); it != peers_.end()) {
    if (auto c = it->second.inbound_streams.find(in.connection_id);
        c != it->second.inbound_streams.end() && c->second > 0) {
      --c->second;
    }
  }
}

Task<void> Behaviour::run_heartbeat() {
  auto self = shared_from_this();
  Status slept = co_await clock_.sleep(config_.heartbeat_initial_delay);
  if (!slept) co_return;
  auto next = clock_.now();
  for (;;) {
    router_.heartbeat();
    drain();
    next += config_.heartbeat_interval;
    // A heartbeat that comes late does not make the next ones come early.
    if (next < clock_.now()) next = clock_.now();
    slept = co_await clock_.sleep_until(next);
    if (!slept) co_return;
  }
}

}  // namespace p2p::gossipsub
