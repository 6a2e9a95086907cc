#include "p2p/identify/identify.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log/log.h"
#include "core/runtime/timeout.h"

namespace p2p::identify {

namespace {
constexpr const char* kLogTarget = "libp2p_identify";
}

Behaviour::Behaviour(Config config) : config_(std::move(config)) {
  clock_ = config_.clock ? config_.clock : &quorbelle::runtime::system_clock();
}

Info Behaviour::local_info(std::optional<Multiaddr> observed) const {
  Info info;
  info.public_key = config_.public_key;
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  if (swarm_) {
    info.listen_addrs = swarm_->listen_addresses();
    for (const auto& a : swarm_->external_addresses()) {
      if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end()) {
        info.listen_addrs.push_back(a);
      }
    }
    info.protocols = swarm_->supported_protocols();
  }
  info.observed_addr = std::move(observed);
  return info;
}

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  // The remote as we see it, without our own peer id suffix of a dialled address.
  connections_.emplace(event.connection_id, Connection{event.peer, event.endpoint.remote_address().without_p2p()});
  boost::asio::co_spawn(swarm_->get_executor(), shared_from_this()->run_connection(event.connection_id),
                        boost::asio::detached);
}

void Behaviour::on_connection_closed(const ConnectionClosed& event) { connections_.erase(event.connection_id); }

Task<void> Behaviour::run_connection(ConnectionId id) {
  auto self = shared_from_this();
  while (connections_.count(id)) {
    co_await identify_once(id);
    (void)co_await clock_->sleep(config_.interval);
  }
}

Status Behaviour::check(const PeerId& peer, const Info& info) const {
  if (!info.public_key) return Error(ErrorCode::kInvalidData, "identify: no public key");
  if (PeerId::from_public_key(*info.public_key) != peer) {
    return Error(ErrorCode::kInvalidData, "identify: public key does not match the peer id");
  }
  return {};
}

Task<void> Behaviour::identify_once(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return;
  PeerId peer = it->second.peer;
  auto fail = [&](Error e) {
    quorbelle::log::debug(kLogTarget, "Identify of {} failed: {}", peer.to_string(), e.to_string());
    swarm_->emit(BehaviourEvent{"identify", Event{IdentifyError{id, peer, std::move(e)}}});
  };
  // Two proposals keep the negotiation eager, so a refusal is reported as such.
  std::vector<std::string> proposals{kProtocol, kProtocol};
  auto negotiated = co_await swarm_->open_stream(peer, std::move(proposals));
  if (!negotiated) co_return fail(negotiated.error());
  // We send nothing on this stream; closing our side lets the remote finish.
  (void)co_await negotiated->stream->close_write();
  auto info = co_await quorbelle::runtime::timeout(*clock_, config_.interval, read_info(*negotiated->stream));
  if (!info) co_return fail(info.error());
  if (auto ok = check(peer, *info); !ok) co_return fail(ok.error());
  remember(peer, info->listen_addrs);
  swarm_->emit(BehaviourEvent{"identify", Event{Received{id, peer, std::move(*info)}}});
}

void Behaviour::on_inbound_stream(InboundStream in) {
  boost::asio::co_spawn(swarm_->get_executor(), shared_from_this()->serve(std::move(in)), boost::asio::detached);
}

Task<void> Behaviour::serve(InboundStream in) {
  auto self = shared_from_this();
  if (in.protocol == kPushProtocol) {
    auto info = co_await quorbelle::runtime::timeout(*clock_, config_.interval, read_info(*in.stream));
    // A push may leave the key out (js-libp2p does): the connection already
    // proved it. One that is there must still match.
    Status ok = !info ? Status(info.error()) : info->public_key ? check(in.peer, *info) : Status();
    if (!ok) {
      swarm_->emit(BehaviourEvent{"identify", Event{IdentifyError{in.connection_id, in.peer, ok.error()}}});
      co_return;
    }
    (void)co_await in.stream->close_write();
    remember(in.peer, info->listen_addrs);
    swarm_->emit(BehaviourEvent{"identify", Event{Pushed{in.connection_id, in.peer, std::move(*info)}}});
    co_return;
  }
  std::optional<Multiaddr> observed;
  if (auto c = connections_.find(in.connection_id); c != connections_.end()) observed = c->second.remote;
  auto info = local_info(std::move(observed));
  auto written = co_await write_info(*in.stream, std::move(info));
  if (written) written = co_await in.stream->close_write();
  // Dropping the stream before the remote closed its side would reset it, maybe
  // before our bytes are read: wait for its end first.
  if (written) {
    auto rest = co_await quorbelle::runtime::timeout(*clock_, config_.interval,
                                                     quorbelle::io::read_to_end(*in.stream, 0));
    (void)rest;
  }
  if (!written) {
    swarm_->emit(BehaviourEvent{"identify", Event{IdentifyError{in.connection_id, in.peer, written.error()}}});
    co_return;
  }
  swarm_->emit(BehaviourEvent{"identify", Event{Sent{in.connection_id, in.peer}}});
}

void Behaviour::push(const std::vector<PeerId>& peers) {
  for (const auto& [id, c] : connections_) {
    if (std::find(peers.begin(), peers.end(), c.peer) == peers.end()) continue;
    boost::asio::co_spawn(swarm_->get_executor(), shared_from_this()->send_push(id), boost::asio::detached);
  }
}

Task<void> Behaviour::send_push(ConnectionId id) {
  auto self = shared_from_this();
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return;
  PeerId peer = it->second.peer;
  auto info = local_info(it->second.remote);
  std::vector<std::string> proposals{kPushProtocol, kPushProtocol};
  auto negotiated = co_await swarm_->open_stream(peer, std::move(proposals));
  Status ok = negotiated ? co_await write_info(*negotiated->stream, std::move(info)) : Status(negotiated.error());
  if (ok) ok = co_await negotiated->stream->close_write();
  if (ok) {
    // Kept until the remote closes, so that our message is not cut off by a reset.
    auto rest = co_await quorbelle::runtime::timeout(*clock_, config_.interval,
                                                     quorbelle::io::read_to_end(*negotiated->stream, 0));
    (void)rest;
  }
  if (!ok) {
    quorbelle::log::debug(kLogTarget, "Identify push to {} failed: {}", peer.to_string(), ok.error().to_string());
  }
}

void Behaviour::remember(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == peer) {
      cache_.erase(it);
      break;
    }
  }
  cache_.emplace_front(peer, addrs);
  while (cache_.size() > config_.cache_size) cache_.pop_back();
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  for (const auto& [p, addrs] : cache_) {
    if (p == peer) return addrs;
  }
  return {};
}

}  // namespace p2p::identify
