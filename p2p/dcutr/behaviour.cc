/*
 * Runs both sides of a hole punch as coroutines spawned on the swarm. A new relayed connection is
 * entered in relayed_; the side that accepted it runs punch(), which repeats exchange() and
 * dial(), while the side that dialled it runs answer() for an incoming stream. Connection and
 * dial-failure callbacks feed dials_, where dial() waits for its outcome, and results leave
 * through report(). The callbacks change relayed_ while coroutines are suspended, so a coroutine
 * looks its entry up again by connection id after a co_await instead of keeping an iterator.
 */
#include "p2p/dcutr/behaviour.h"

#include <algorithm>
#include <set>

#include "core/log/log.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"

namespace p2p::dcutr {

namespace {

using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::Status;

constexpr const char* kLogTarget = "libp2p_dcutr";

// Both ends are checked, because the circuit part may stand in either address.
bool through_relay(const ConnectedPoint& endpoint) {
  return endpoint.remote_address().has(proto::kP2pCircuit) || endpoint.local_addr.has(proto::kP2pCircuit);
}

Error protocol_error(std::string what) { return Error(ErrorCode::kInvalidData, "dcutr: " + std::move(what)); }

// What our side of an exchange learnt: the remote's addresses, the round trip of
// CONNECT, and the stream, kept until the dial is over so that the remote reads
// our SYNC before the stream goes.
struct Exchanged {
  std::vector<Multiaddr> remote;
  quorbelle::runtime::Duration rtt{};
  std::unique_ptr<quorbelle::io::AsyncStream> stream;
};

// Runs the opening side once: CONNECT out, CONNECT in, SYNC out. The first step that fails ends it
// with that step's error, and the stream goes with the local result.
Task<Result<Exchanged>> exchange(std::shared_ptr<Swarm> swarm, ConnectionId relayed,
                                 std::vector<Multiaddr> ours, quorbelle::runtime::Clock& clock,
                                 quorbelle::runtime::Duration limit) {
  // Two proposals of the one protocol make the negotiation eager, so that a peer
  // without DCUtR is told apart from a stream that failed later.
  std::vector<std::string> proposals{kProtocol, kProtocol};
  auto negotiated = co_await swarm->open_stream(relayed, std::move(proposals));
  if (!negotiated) co_return negotiated.error();
  Exchanged out;
  out.stream = std::move(negotiated->stream);
  auto& stream = *out.stream;
  // Taken before the write, so that the measured time covers the whole way of CONNECT to the
  // remote and back.
  auto sent_at = clock.now();
  HolePunch connect{HolePunch::Type::kConnect, std::move(ours)};
  Status sent = co_await write_message(stream, std::move(connect));
  if (!sent) co_return sent.error();
  auto reply = co_await quorbelle::runtime::timeout(clock, limit, read_message(stream));
  if (!reply) co_return reply.error();
  if (reply->type != HolePunch::Type::kConnect) co_return protocol_error("SYNC where CONNECT was due");
  // With CONNECT sent at 100 ms and the reply read at 180 ms this is 80 ms, and punch() then
  // sleeps 40 ms. It must be taken before SYNC is written, or that write would count as travel
  // time.
  out.rtt = clock.now() - sent_at;
  out.remote = std::move(reply->addresses);
  HolePunch sync{HolePunch::Type::kSync, {}};
  Status synced = co_await write_message(stream, std::move(sync));
  if (!synced) co_return synced.error();
  (void)co_await stream.close_write();
  // SYNC has been written by now, so the result of the half-close is ignored. The caller has to
  // hold the returned stream while it dials.
  co_return out;
}

}  // namespace

// The attempt count is printed for kAttemptsExceeded only; the other two kinds show their error
// text.
std::string Event::to_string() const {
  std::string text;
  if (const auto* id = std::get_if<ConnectionId>(&result)) {
    text = "Ok(" + std::to_string(*id) + ")";
  } else {
    const auto& f = std::get<Failure>(result);
    switch (f.kind) {
      case Failure::Kind::kAttemptsExceeded:
        text = "Err(AttemptsExceeded(" + std::to_string(f.attempts) + "))";
        break;
      case Failure::Kind::kInboundError: text = "Err(InboundError(" + f.error + "))"; break;
      case Failure::Kind::kOutboundError: text = "Err(OutboundError(" + f.error + "))"; break;
    }
  }
  return "Event { remote_peer_id: " + remote_peer_id.to_string() + ", result: " + text + " }";
}

Behaviour::Behaviour(Config config) : config_(config) {
  // A configured clock is held by plain pointer and must outlive this object; null selects the
  // system clock.
  clock_ = config_.clock ? config_.clock : &quorbelle::runtime::system_clock();
}

// An address already held keeps its place, so feeding it again does not make it younger when the
// oldest are dropped.
void Behaviour::add_candidate(const Multiaddr& address) {
  if (std::find(candidates_.begin(), candidates_.end(), address) != candidates_.end()) return;
  candidates_.push_back(address);
  while (candidates_.size() > config_.max_candidates) candidates_.pop_front();
}

// External addresses are taken first and so win the kMaxAddresses places over candidates.
// Duplicates are judged after /p2p is stripped, so the same address with and without a peer id
// takes one place.
std::vector<Multiaddr> Behaviour::own_addresses(const Swarm& swarm) const {
  std::vector<Multiaddr> out;
  std::set<Multiaddr> seen;
  auto take = [&](const Multiaddr& a) {
    Multiaddr bare = a.without_p2p();
    auto ip = bare.ip();
    if (bare.has(proto::kP2pCircuit) || !ip || ip->is_unspecified()) return;
    if (out.size() < kMaxAddresses && seen.insert(bare).second) out.push_back(std::move(bare));
  };
  for (const auto& a : swarm.external_addresses()) take(a);
  for (const auto& a : candidates_) take(a);
  return out;
}

std::vector<Multiaddr> Behaviour::dialable(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
  std::vector<Multiaddr> out;
  for (const auto& a : addresses) {
    auto named = a.peer_id();
    // An address that names no peer is accepted; only one that names a different peer is skipped.
    if (named && *named != peer) continue;
    Multiaddr bare = a.without_p2p();
    auto ip = bare.ip();
    if (bare.has(proto::kP2pCircuit) || !ip || ip->is_unspecified() || ip->is_multicast()) continue;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  // Must come before the relay check: the direct connections that dial() waits for do not pass it,
  // and their outcome would never reach dials_.
  dials_.on_connection_established(event);
  if (!through_relay(event.endpoint)) return;
  const bool dialer = event.endpoint.is_dialer();
  // The accepting side is marked as exchanging from the start, since its punch() is spawned just
  // below.
  relayed_.insert_or_assign(event.connection_id, Relayed{event.peer, dialer, !dialer});
  // The side that took the relayed connection in starts the exchange; the other
  // answers it.
  if (dialer) return;
  auto swarm = this->swarm();
  if (swarm) swarm->spawn(punch(shared_from_this(), swarm, event.connection_id, event.peer));
}

// Erasing the entry also tells the coroutines: punch() stops before its next attempt, and answer()
// does not start a dial.
void Behaviour::on_connection_closed(const ConnectionClosed& event) { relayed_.erase(event.connection_id); }

void Behaviour::on_dial_failure(const OutgoingConnectionError& event) { dials_.on_dial_failure(event); }

// The event is filed under the relayed connection's id, even when it announces a direct one.
Task<void> Behaviour::report(std::shared_ptr<Swarm> swarm, ConnectionId relayed, Event event) {
  quorbelle::log::debug(kLogTarget, "{}", event.to_string());
  co_await swarm->event_room(relayed);
  swarm->emit(relayed, BehaviourEvent{"dcutr", std::move(event)});
}

Task<Result<ConnectionId>> Behaviour::dial(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                                           PeerId peer, std::vector<Multiaddr> addresses) {
  DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(addresses);
  // The peer is already connected through the relay, so the dial must go ahead despite an existing
  // connection.
  opts.condition = PeerCondition::kAlways;
  // Keeps the dial to the addresses taken from the exchange.
  opts.extend_addresses_through_behaviour = false;
  auto reached =
      co_await self->dials_.dial(swarm, std::move(opts), *self->clock_, self->config_.dial_timeout);
  if (!reached) co_return reached.error();
  co_return reached->connection_id;
}

Task<void> Behaviour::punch(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                            ConnectionId relayed, PeerId peer) {
  // Clears the flag on whichever path the coroutine ends. The entry is looked up by id because the
  // connection may have closed in the meantime.
  struct Idle {
    Behaviour& b;
    ConnectionId id;
    ~Idle() {
      if (auto it = b.relayed_.find(id); it != b.relayed_.end()) it->second.exchanging = false;
    }
  } idle{*self, relayed};
  // A configured 0 still gives one attempt.
  const std::uint32_t attempts = std::max<std::uint32_t>(1, self->config_.max_attempts);
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (!self->relayed_.count(relayed)) co_return;  // the relayed connection is gone
    auto exchanged =
        co_await exchange(swarm, relayed, self->own_addresses(*swarm), *self->clock_, self->config_.timeout);
    // A failed exchange ends the punch at once; only a failed dial, or a reply without usable
    // addresses, leads to another attempt.
    if (!exchanged) {
      Event failed{peer, Failure{Failure::Kind::kOutboundError, attempt, exchanged.error().to_string()}};
      co_await report(swarm, relayed, std::move(failed));
      co_return;
    }
    // The remote dials as soon as our SYNC is there, half a round trip from now:
    // dialling then makes both dials cross in the NATs.
    Status slept = co_await self->clock_->sleep(exchanged->rtt / 2);
    if (!slept) co_return;
    auto targets = dialable(peer, exchanged->remote);
    // This uses up the attempt as well: with three attempts and no usable address in any reply,
    // the result is AttemptsExceeded(3) without a single dial.
    if (targets.empty()) {
      quorbelle::log::debug(kLogTarget, "Attempt {} to {}: no address to dial", attempt, peer.to_string());
      continue;
    }
    auto direct = co_await dial(self, swarm, peer, std::move(targets));
    if (direct) {
      Event upgraded{peer, *direct};
      co_await report(swarm, relayed, std::move(upgraded));
      co_return;
    }
    quorbelle::log::debug(kLogTarget, "Attempt {} to {} failed: {}", attempt, peer.to_string(),
                          direct.error().to_string());
  }
  Event exhausted{peer, Failure{Failure::Kind::kAttemptsExceeded, attempts, {}}};
  co_await report(swarm, relayed, std::move(exhausted));
}

void Behaviour::on_inbound_stream(InboundStream in) {
  auto it = relayed_.find(in.connection_id);
  // Only on a relayed connection we dialled, one exchange at a time; any other
  // stream is dropped, which resets it.
  if (it == relayed_.end() || !it->second.dialer || it->second.exchanging) return;
  auto swarm = this->swarm();
  if (!swarm) return;
  it->second.exchanging = true;
  swarm->spawn(answer(shared_from_this(), swarm, std::move(in)));
}

Task<void> Behaviour::answer(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                             InboundStream in) {
  struct Idle {
    Behaviour& b;
    ConnectionId id;
    ~Idle() {
      if (auto it = b.relayed_.find(id); it != b.relayed_.end()) it->second.exchanging = false;
    }
  } idle{*self, in.connection_id};
  // The attempt count is 0 because this side does not count attempts.
  auto fail = [&](std::string error) {
    return Event{in.peer, Failure{Failure::Kind::kInboundError, 0, std::move(error)}};
  };
  auto& clock = *self->clock_;
  auto connect = co_await quorbelle::runtime::timeout(clock, self->config_.timeout, read_message(*in.stream));
  if (!connect) {
    Event failed = fail(connect.error().to_string());
    co_await report(swarm, in.connection_id, std::move(failed));
    co_return;
  }
  if (connect->type != HolePunch::Type::kConnect) {
    Event failed = fail("dcutr: SYNC where CONNECT was due");
    co_await report(swarm, in.connection_id, std::move(failed));
    co_return;
  }
  // The other side times its round trip until this CONNECT arrives, so any delay added before the
  // write would lengthen its sleep and pull the two dials apart.
  HolePunch ours{HolePunch::Type::kConnect, self->own_addresses(*swarm)};
  Status sent = co_await write_message(*in.stream, std::move(ours));
  if (!sent) {
    Event failed = fail(sent.error().to_string());
    co_await report(swarm, in.connection_id, std::move(failed));
    co_return;
  }
  auto sync = co_await quorbelle::runtime::timeout(clock, self->config_.timeout, read_message(*in.stream));
  if (!sync) {
    Event failed = fail(sync.error().to_string());
    co_await report(swarm, in.connection_id, std::move(failed));
    co_return;
  }
  if (sync->type != HolePunch::Type::kSync) {
    Event failed = fail("dcutr: CONNECT where SYNC was due");
    co_await report(swarm, in.connection_id, std::move(failed));
    co_return;
  }
  (void)co_await in.stream->close_write();
  // The exchange is over: the next may come while this dial goes on. Dials stay
  // bounded per connection, so that a peer cannot make us dial without end.
  auto relayed = self->relayed_.find(in.connection_id);
  // The relayed connection closed during the exchange, so there is no entry left to count a dial
  // on, and no event is sent.
  if (relayed == self->relayed_.end()) co_return;
  relayed->second.exchanging = false;
  auto targets = dialable(in.peer, connect->addresses);
  if (targets.empty()) co_return;
  // With max_attempts at 3, three dials may be running for this connection and a fourth is skipped
  // without an event.
  if (relayed->second.dials >= std::max<std::uint32_t>(1, self->config_.max_attempts)) {
    quorbelle::log::debug(kLogTarget, "Not dialling {}: its earlier dials still go on", in.peer.to_string());
    co_return;
  }
  // Counted before the first suspension in dial(), so that another exchange on this connection
  // sees it when it checks the limit.
  ++relayed->second.dials;
  // Gives the place back however the dial ends. If the entry is gone there is nothing to do, and
  // the test for zero keeps the unsigned count from wrapping.
  struct Done {
    Behaviour& b;
    ConnectionId id;
    ~Done() {
      if (auto it = b.relayed_.find(id); it != b.relayed_.end() && it->second.dials > 0) --it->second.dials;
    }
  } done{*self, in.connection_id};
  auto direct = co_await dial(self, swarm, in.peer, std::move(targets));
  // A failed dial is the other side's to count: it tries again or gives up.
  if (!direct) {
    quorbelle::log::debug(kLogTarget, "Dial back to {} failed: {}", in.peer.to_string(),
                          direct.error().to_string());
    co_return;
  }
  Event upgraded{in.peer, *direct};
  co_await report(swarm, in.connection_id, std::move(upgraded));
}

}  // namespace p2p::dcutr
