/*
 * Exchanges self-descriptions with connected peers and keeps what they announce for later dials. A
 * new connection is recorded and gets a first round, which reads the peer's description, checks
 * its key, caches its addresses and turns the address it saw us at into candidates; the round then
 * books the next one with a shared timetable task. Inbound streams go the other way: they are
 * answered with our description, or deliver a pushed one. The tasks share the connection map and
 * the cache, and a close can erase a connection while a task is suspended, so tasks look it up by
 * id instead of holding on to an entry.
 */
#include "p2p/identify/identify.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/runtime/timeout.h"

namespace p2p::identify {

namespace {
constexpr const char* kLogTarget = "libp2p_identify";

bool dialable(const PeerId& peer, const Multiaddr& address) {
  const auto& c = address.components();
  if (c.empty()) return false;
  switch (c.front().code) {
    case proto::kIp4:
    case proto::kIp6:
    case proto::kDns:
    case proto::kDns4:
    case proto::kDns6:
    case proto::kDnsAddr:
      break;
    default:
      return false;
  }
  // An address that yields no IP, such as a DNS name, skips this test and is judged on its
  // remaining parts.
  if (auto ip = address.ip(); ip && (ip->is_unspecified() || ip->is_multicast())) return false;
  // Just the last component is compared with the peer, so an id further inside the address does
  // not rule it out. A trailing id that cannot be read counts as a mismatch.
  if (c.back().code == proto::kP2p) {
    auto id = address.peer_id();
    if (!id || *id != peer) return false;
  }
  return true;
}

// The components after the IP, without a trailing /p2p: the transport part of an
// address.
std::vector<Component> transport_part(const Multiaddr& address) {
  auto bare = address.without_p2p();
  const auto& c = bare.components();
  // Guards the begin() + 1 below, which needs at least one component.
  if (c.empty()) return {};
  return std::vector<Component>(c.begin() + 1, c.end());
}

// Compares protocol codes in order and ignores their values: tcp/51234 matches tcp/4001, while
// udp/4002/quic-v1 differs from both in length.
bool same_transport(const std::vector<Component>& a, const std::vector<Component>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].code != b[i].code) return false;
  }
  return true;
}

}  // namespace

std::vector<Multiaddr> external_candidates(const Multiaddr& observed, bool dialled, bool relayed,
                                           const std::vector<Multiaddr>& listen_addresses) {
  std::vector<Multiaddr> out;
  // The empty test must come before front() is read below.
  if (relayed || observed.has(proto::kP2pCircuit) || observed.empty()) return out;
  const auto& first = observed.components().front();
  if (first.code != proto::kIp4 && first.code != proto::kIp6) return out;
  auto ip = observed.ip();
  if (!ip || ip->is_unspecified() || ip->is_multicast()) return out;
  auto add = [&](Multiaddr a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  if (dialled) {
    auto seen_transport = transport_part(observed);
    for (const auto& listen : listen_addresses) {
      if (listen.has(proto::kP2pCircuit) || !listen.ip()) continue;
      auto ours = transport_part(listen);
      if (!same_transport(ours, seen_transport)) continue;
      std::vector<Component> translated{first};
      translated.insert(translated.end(), ours.begin(), ours.end());
      add(Multiaddr(std::move(translated)));
    }
    if (!out.empty()) return out;
  }
  add(observed.without_p2p());
  return out;
}

std::vector<Multiaddr> dialable_addresses(const PeerId& peer, const std::vector<Multiaddr>& announced) {
  std::vector<Multiaddr> out;
  for (const auto& a : announced) {
    // The cap counts kept addresses, not announced ones: an unspecified address followed by 60
    // good ones still yields 32, starting with the second.
    if (out.size() == kMaxListenAddrs) break;
    if (!dialable(peer, a) || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  return out;
}

// The order matters: clock_ is chosen from config_, and due_ dereferences clock_, so the members
// must stay declared in this order.
Behaviour::Behaviour(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? config_.clock : &quorbelle::runtime::system_clock()),
      due_(*clock_) {}

// Without a swarm the address and protocol lists stay empty. Listen addresses come first, then the
// external addresses not already among them.
Info Behaviour::local_info(std::optional<Multiaddr> observed) const {
  Info info;
  info.public_key = config_.public_key;
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  if (auto swarm = this->swarm()) {
    info.listen_addrs = swarm->listen_addresses();
    for (const auto& a : swarm->external_addresses()) {
      if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end()) {
        info.listen_addrs.push_back(a);
      }
    }
    info.protocols = swarm->supported_protocols();
  }
  info.observed_addr = std::move(observed);
  return info;
}

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  auto swarm = this->swarm();
  if (!swarm) return;
  // The remote as we see it, without our own peer id suffix of a dialled address.
  const bool relayed =
      event.endpoint.remote_address().has(proto::kP2pCircuit) || event.endpoint.local_addr.has(proto::kP2pCircuit);
  // Recorded before the round is spawned, because identify_once gives up on an id it cannot find
  // here. The stored remote is also what we later report to the peer as its observed address.
  connections_.emplace(event.connection_id, Connection{event.peer, event.endpoint.remote_address().without_p2p(),
                                                       event.endpoint.is_dialer(), relayed});
  // The flag is set before the spawn so that further connections do not start a second timetable.
  // The tasks take shared_from_this(), so the behaviour must be owned by a shared_ptr.
  if (!timetable_running_) {
    timetable_running_ = true;
    swarm->spawn(run_timetable(shared_from_this(), swarm));
  }
  swarm->spawn(identify_round(shared_from_this(), swarm, event.connection_id));
}

// Cancelling covers a connection waiting between rounds. One in the middle of a round has nothing
// booked, and identify_round will not book it again once the entry is gone.
void Behaviour::on_connection_closed(const ConnectionClosed& event) {
  if (connections_.erase(event.connection_id) == 0) return;
  due_.cancel(event.connection_id);
}

Task<void> Behaviour::run_timetable(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm) {
  // However it ends (the swarm shutting down cancels it), a later connection
  // starts it again.
  struct Stopped {
    Behaviour& behaviour;
    ~Stopped() { behaviour.timetable_running_ = false; }
  } stopped{*self};
  for (;;) {
    auto id = co_await self->due_.next_due();
    if (!id) co_return;
    // Spawned rather than awaited, so a slow peer does not hold up the other connections that fall
    // due.
    if (self->connections_.count(*id)) swarm->spawn(identify_round(self, swarm, *id));
  }
}

Task<void> Behaviour::identify_round(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId id) {
  co_await identify_once(self, swarm, id);
  // Booked after failures as well as successes, and counted from the end of the round: with a 60 s
  // interval, a round that took 5 s is followed by one starting 65 s after it began. Timetabled
  // rounds of one connection therefore do not overlap.
  if (self->connections_.count(id)) self->due_.schedule(id, self->clock_->now() + self->config_.interval);
}

Status Behaviour::check(const PeerId& peer, const Info& info) const {
  if (!info.public_key) return Error(ErrorCode::kInvalidData, "identify: no public key");
  if (PeerId::from_public_key(*info.public_key) != peer) {
    return Error(ErrorCode::kInvalidData, "identify: public key does not match the peer id");
  }
  return {};
}

Task<void> Behaviour::identify_once(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId id) {
  auto it = self->connections_.find(id);
  if (it == self->connections_.end()) co_return;
  // Copied, because the entry may be erased during the awaits below.
  PeerId peer = it->second.peer;
  std::optional<Error> failure;
  Result<Info> info = Error(ErrorCode::kInternal, "no answer");
  // Two proposals keep the negotiation eager, so a refusal is reported as such;
  // the stream goes on this very connection, whose observed address it reports.
  std::vector<std::string> proposals{kProtocol, kProtocol};
  auto negotiated = co_await swarm->open_stream(id, std::move(proposals), StreamKeepAlive::kNo);
  if (negotiated) {
    // We send nothing on this stream; closing our side lets the remote finish.
    (void)co_await negotiated->stream->close_write();
    // The time limit turns a peer that never answers into a failure, so the round ends and the
    // next can be booked.
    info = co_await quorbelle::runtime::timeout(*self->clock_, self->config_.interval,
                                                read_info(*negotiated->stream));
    if (info) {
      Status ok = self->check(peer, *info);
      if (!ok) failure = ok.error();
    } else {
      failure = info.error();
    }
  } else {
    failure = negotiated.error();
  }
  // Awaited before the cache is touched: from here to the emit nothing suspends, so whoever
  // receives the event finds the addresses already cached.
  co_await swarm->event_room(id);
  if (failure) {
    quorbelle::log::debug(kLogTarget, "Identify of {} failed: {}", peer.to_string(), failure->to_string());
    swarm->emit(id, BehaviourEvent{"identify", Event{IdentifyError{id, peer, std::move(*failure)}}});
    co_return;
  }
  // Not a push, so an empty address list replaces what was cached.
  self->remember(peer, info->listen_addrs, false);
  if (info->observed_addr) {
    // Looked up afresh, since the connection may have closed meanwhile. In that case the addresses
    // are still cached and the event still emitted, but no candidates are made.
    if (auto c = self->connections_.find(id); c != self->connections_.end()) {
      for (const auto& candidate :
           external_candidates(*info->observed_addr, c->second.dialled, c->second.relayed, swarm->listen_addresses())) {
        swarm->add_external_address_candidate(candidate);
      }
    }
  }
  swarm->emit(id, BehaviourEvent{"identify", Event{Received{id, peer, std::move(*info)}}});
}

void Behaviour::on_inbound_stream(InboundStream in) {
  auto swarm = this->swarm();
  if (!swarm) return;
  swarm->spawn(serve(shared_from_this(), swarm, std::move(in)));
}

// The negotiated protocol picks the direction: a push is read from the peer, anything else is
// answered with our description. Both paths end in one event unless the task is cut short.
Task<void> Behaviour::serve(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in) {
  auto& clock = *self->clock_;
  if (in.protocol == kPushProtocol) {
    auto info = co_await quorbelle::runtime::timeout(clock, self->config_.interval, read_info(*in.stream));
    Status ok;
    if (!info) {
      ok = info.error();
    } else if (info->public_key) {
      // A push may leave the key out (js-libp2p does): the connection already
      // proved it. One that is there must still match.
      ok = self->check(in.peer, *info);
    }
    if (ok) (void)co_await in.stream->close_write();
    co_await swarm->event_room(in.connection_id);
    if (!ok) {
      swarm->emit(in.connection_id,
                  BehaviourEvent{"identify", Event{IdentifyError{in.connection_id, in.peer, ok.error()}}});
      co_return;
    }
    self->remember(in.peer, info->listen_addrs, true);
    swarm->emit(in.connection_id, BehaviourEvent{"identify", Event{Pushed{in.connection_id, in.peer, std::move(*info)}}});
    co_return;
  }
  std::optional<Multiaddr> observed;
  // If the connection is already gone, the description is sent without an observed address.
  if (auto c = self->connections_.find(in.connection_id); c != self->connections_.end()) observed = c->second.remote;
  auto info = self->local_info(std::move(observed));
  Status written = co_await write_info(*in.stream, std::move(info));
  if (written) written = co_await in.stream->close_write();
  // Dropping the stream before the remote closed its side would reset it, maybe
  // before our bytes are read: wait for its end first.
  if (written) {
    // The outcome is dropped on purpose: end of stream, error or timeout, Sent is reported once
    // our bytes were written and our side closed.
    auto rest = co_await quorbelle::runtime::timeout(clock, self->config_.interval,
                                                     quorbelle::io::read_to_end(*in.stream, 0));
    (void)rest;
  }
  co_await swarm->event_room(in.connection_id);
  if (!written) {
    swarm->emit(in.connection_id,
                BehaviourEvent{"identify", Event{IdentifyError{in.connection_id, in.peer, written.error()}}});
    co_return;
  }
  swarm->emit(in.connection_id, BehaviourEvent{"identify", Event{Sent{in.connection_id, in.peer}}});
}

void Behaviour::push(const std::vector<PeerId>& peers) {
  auto swarm = this->swarm();
  if (!swarm) return;
  // Works per connection: a peer with two connections gets two pushes, a peer listed twice gets no
  // extra one, and a peer without a connection is skipped.
  for (const auto& [id, c] : connections_) {
    if (std::find(peers.begin(), peers.end(), c.peer) == peers.end()) continue;
    swarm->spawn(send_push(shared_from_this(), swarm, id));
  }
}

Task<void> Behaviour::send_push(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId id) {
  auto it = self->connections_.find(id);
  if (it == self->connections_.end()) co_return;
  PeerId peer = it->second.peer;
  // Built before the first await, while the iterator is still valid, so it describes us as we were
  // when the task started.
  auto info = self->local_info(it->second.remote);
  std::vector<std::string> proposals{kPushProtocol, kPushProtocol};
  auto negotiated = co_await swarm->open_stream(id, std::move(proposals), StreamKeepAlive::kNo);
  Status ok;
  if (negotiated) {
    ok = co_await write_info(*negotiated->stream, std::move(info));
  } else {
    ok = negotiated.error();
  }
  // The test on ok also protects the dereference: when negotiation failed, ok holds that error and
  // there is no stream.
  if (ok) ok = co_await negotiated->stream->close_write();
  if (ok) {
    // Kept until the remote closes, so that our message is not cut off by a reset.
    auto rest = co_await quorbelle::runtime::timeout(*self->clock_, self->config_.interval,
                                                     quorbelle::io::read_to_end(*negotiated->stream, 0));
    (void)rest;
  }
  // A failed push is logged and emits no event, unlike a failed identify round.
  if (!ok) {
    quorbelle::log::debug(kLogTarget, "Identify push to {} failed: {}", peer.to_string(), ok.error().to_string());
  }
}

// Moves the peer to the front and drops from the back. With room for two and B, A cached,
// remembering A gives A, B; remembering C then gives C, A.
void Behaviour::remember(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool pushed) {
  auto usable = dialable_addresses(peer, addrs);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    // The test below looks at the announced list, not the filtered one: a push naming nothing but
    // unusable addresses clears the entry, while one naming none keeps it. The old list has to be
    // moved out before the erase.
    if (it->first == peer) {
      // Fields a push leaves out are left as they were.
      if (pushed && addrs.empty()) usable = std::move(it->second);
      cache_.erase(it);
      break;
    }
  }
  cache_.emplace_front(peer, std::move(usable));
  while (cache_.size() > config_.cache_size) cache_.pop_back();
}

// Returns a copy, empty for an unknown peer. A lookup does not renew the entry's place in the
// cache; just a new description does.
std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  for (const auto& [p, addrs] : cache_) {
    if (p == peer) return addrs;
  }
  return {};
}

}  // namespace p2p::identify
