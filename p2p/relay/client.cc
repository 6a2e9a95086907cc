/*
 * Lets a node be reached, and reach others, through a relay. Listening on a relay's circuit
 * address registers a ListenState and spawns a task that connects to the relay, asks for a
 * reservation and keeps renewing it, while inbound circuits are checked against that reservation
 * and queued for the listener to accept. Dialling takes the same two steps, connecting to the
 * relay and then one request and answer, and the answering stream itself becomes the connection.
 * Shared ties the paths together: it holds in-flight counts, listeners by relay and dial failures,
 * and swarm callbacks update it to wake the waiting coroutines.
 */
#include "p2p/relay/client.h"

#include <algorithm>
#include <deque>

#include "core/io/stream_end.h"
#include "core/log/log.h"
#include "core/runtime/notify.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"
#include "p2p/transport/muxer.h"

namespace p2p::relay {

namespace {

using quorbelle::Error;
using quorbelle::ErrorCode;

constexpr const char* kLogTarget = "libp2p_relay";
// Circuits a relay handed us that the swarm has not taken yet; more are refused.
constexpr std::size_t kMaxQueuedCircuits = 16;

Multiaddr with(Multiaddr base, Component c) {
  base.push(std::move(c));
  return base;
}

// The returned function holds a plain pointer and does not own the stream, so it may only be
// called while the stream lives. For a stream that is not a MuxedStream it does nothing.
std::function<void()> aborter(quorbelle::io::AsyncStream* stream) {
  auto* muxed = dynamic_cast<MuxedStream*>(stream);
  return [muxed] {
    if (muxed) muxed->reset();
  };
}

}  // namespace

// An unset field prints as None, which keeps it apart from zero: a duration of 120 without a data
// limit gives "Limit { duration: Some(120), data: None }".
std::string to_string(const Limit& limit) {
  auto opt = [](const auto& v) { return v ? "Some(" + std::to_string(*v) + ")" : std::string("None"); };
  return "Limit { duration: " + opt(limit.duration) + ", data: " + opt(limit.data) + " }";
}

std::string to_string(const ClientEvent& event) {
  // std::visit needs an overload for each alternative, so adding a type to ClientEvent fails to
  // compile until it gets one here.
  struct Render {
    std::string operator()(const ReservationReqAccepted& e) const {
      return "ReservationReqAccepted { relay_peer_id: " + e.relay_peer_id.to_string() +
             ", renewal: " + (e.renewal ? "true" : "false") + ", limit: " + to_string(e.limit) + " }";
    }
    std::string operator()(const OutboundCircuitEstablished& e) const {
      return "OutboundCircuitEstablished { relay_peer_id: " + e.relay_peer_id.to_string() +
             ", limit: " + to_string(e.limit) + " }";
    }
    std::string operator()(const InboundCircuitEstablished& e) const {
      return "InboundCircuitEstablished { src_peer_id: " + e.src_peer_id.to_string() +
             ", limit: " + to_string(e.limit) + " }";
    }
  };
  return std::visit(Render{}, event);
}

// Splits at the first /p2p-circuit. For /p2p/R/p2p-circuit/p2p/T the relay address is /p2p/R, the
// relay R and the destination T; without the last part the destination stays empty, which is the
// form listen() takes and dial() turns down.
Result<CircuitAddress> parse_circuit_address(const Multiaddr& address) {
  const auto& parts = address.components();
  auto circuit = std::find_if(parts.begin(), parts.end(),
                              [](const Component& c) { return c.code == proto::kP2pCircuit; });
  // The order of the tests matters: std::prev is only valid once the marker is known not to be the
  // first component. The component right before the marker has to be the relay's id, so an address
  // ending in a port before /p2p-circuit is turned down.
  if (circuit == parts.end() || circuit == parts.begin() || std::prev(circuit)->code != proto::kP2p) {
    return multiaddr_not_supported(address);
  }
  Multiaddr relay_address(std::vector<Component>(parts.begin(), circuit));
  auto relay = relay_address.peer_id();
  if (!relay) return multiaddr_not_supported(address);
  CircuitAddress out{std::move(relay_address), *relay, std::nullopt};
  auto rest = std::next(circuit);
  if (rest != parts.end()) {
    // Only /p2p/<destination> may follow, once.
    if (rest->code != proto::kP2p || std::next(rest) != parts.end()) return multiaddr_not_supported(address);
    auto destination = Multiaddr(std::vector<Component>{*rest}).peer_id();
    if (!destination) return multiaddr_not_supported(address);
    out.destination = *destination;
  }
  return out;
}

std::chrono::seconds reservation_renewal_delay(std::uint64_t expire, std::int64_t now) {
  // The relay's expiry is counted without overflow: a day is the longest wait, so
  // a lease the relay claims runs for centuries cannot wrap the timer around
  // into renewing at once, over and over.
  constexpr std::uint64_t kLongest = 86'400;
  // A clock before 1970 counts as zero, since a negative value cast to unsigned would become a
  // huge time.
  std::uint64_t since = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  // Checked before the subtraction, which would wrap for a lease already over; such a lease is
  // renewed after one second rather than in a tight loop.
  if (expire <= since) return std::chrono::seconds(1);
  std::uint64_t left = expire - since;
  // With 3600 seconds left this waits 3600 - 900 = 2700. With 200000 left, three quarters would be
  // 150000, so the cap of 86400 applies.
  std::uint64_t wait = std::clamp<std::uint64_t>(left - left / 4, 1, kLongest);
  return std::chrono::seconds(static_cast<std::int64_t>(wait));
}

// ---- the listener: a reservation on one relay and the circuits it brings

struct ListenState {
  explicit ListenState(CircuitAddress through) : relay(std::move(through)) {}
  CircuitAddress relay;
  // Filled only while a reservation is held: keep_reservation sets it on success and clears it on
  // failure, and listener_of reads an empty list as no reservation.
  std::vector<Multiaddr> addresses;
  // Carries circuits and also the error of a failed reservation, so accept() hands both out in the
  // order they arose. The bound on queued circuits is applied by serve_stop; the error is added
  // regardless of it.
  std::deque<Result<RawConnection>> queue;
  quorbelle::runtime::Notify ready;
  quorbelle::runtime::Notify relay_lost;
  bool closed = false;
};

class ClientBehaviour::Listener final : public TransportListener {
 public:
  explicit Listener(std::shared_ptr<ListenState> state) : state_(std::move(state)) {}
  ~Listener() override { close(); }
  Task<Result<RawConnection>> accept() override {
    // The coroutine takes its own reference, so the state stays valid if the Listener is destroyed
    // while this waits.
    auto state = state_;
    for (;;) {
      // The queue is looked at before the closed flag, so what was queued before closing is still
      // handed out. The loop looks again after each wake-up, because a wake-up may also come from
      // close().
      if (!state->queue.empty()) {
        auto next = std::move(state->queue.front());
        state->queue.pop_front();
        co_return next;
      }
      if (state->closed) co_return Error(ErrorCode::kClosed, "relay listener closed");
      quorbelle::Status woke = co_await state->ready.notified();
      if (!woke) co_return woke.error();
    }
  }
  std::vector<Multiaddr> addresses() const override { return state_->addresses; }
  void close() override {
    // Set before the notification, so that an accept() woken by it finds the flag and ends instead
    // of waiting again.
    state_->closed = true;
    state_->ready.notify_one();
  }

 private:
  std::shared_ptr<ListenState> state_;
};

struct ClientBehaviour::Shared {
  // Each relay has its own pair of counts, kept by hop(); the entry goes away once both are back
  // at zero.
  std::map<PeerId, std::pair<std::size_t, std::size_t>> in_flight;  // reservations, connects
  // Weak, so that this map does not keep a dropped listener alive, and a multimap because several
  // listeners may go through one relay.
  std::multimap<PeerId, std::weak_ptr<ListenState>> listeners;      // by relay
  // The latest failed dial by peer, which is how on_dial_failure passes its error to a coroutine
  // waiting in reach().
  std::map<PeerId, Error> dial_failures;
  quorbelle::runtime::Notify connections_changed;

  // Returns the first listener on this relay that holds a reservation, or null. Dead and closed
  // entries are erased on the way; one still waiting for its reservation is passed over but kept.
  // With two ready listeners on one relay, the one registered first gets the circuit.
  std::shared_ptr<ListenState> listener_of(const PeerId& relay) {
    auto [lo, hi] = listeners.equal_range(relay);
    for (auto it = lo; it != hi;) {
      auto live = it->second.lock();
      if (!live || live->closed) {
        it = listeners.erase(it);
        continue;
      }
      if (!live->addresses.empty()) return live;
      ++it;
    }
    return nullptr;
  }
};

ClientBehaviour::ClientBehaviour(ClientConfig config) : config_(config), shared_(std::make_shared<Shared>()) {
  clock_ = config_.clock ? config_.clock : &quorbelle::runtime::system_clock();
}

ClientBehaviour::~ClientBehaviour() = default;

std::pair<std::unique_ptr<ClientTransport>, std::shared_ptr<ClientBehaviour>> new_client(
    ClientConfig config) {
  // Built with new because the constructors are private and open only to this friend;
  // std::make_shared could not call them. The transport keeps a reference to the behaviour, so
  // dialling and listening share its state.
  std::shared_ptr<ClientBehaviour> behaviour(new ClientBehaviour(config));
  std::unique_ptr<ClientTransport> transport(new ClientTransport(behaviour));
  return {std::move(transport), std::move(behaviour)};
}

void ClientBehaviour::emit(Swarm& swarm, ClientEvent event) {
  // Logged before the event is moved from on the next line.
  quorbelle::log::debug(kLogTarget, "{}", to_string(event));
  swarm.emit(BehaviourEvent{"relay_client", std::move(event)});
}

void ClientBehaviour::on_connection_established(const ConnectionEstablished& event) {
  // Forgetting the old failure and then waking the waiters lets a reach() for this peer end with
  // success. All waiters are woken because they may wait for different peers; each checks its own
  // again.
  shared_->dial_failures.erase(event.peer);
  shared_->connections_changed.notify_waiters();
}

void ClientBehaviour::on_connection_closed(const ConnectionClosed& event) {
  // Only the loss of the last connection counts, as the peer is still reachable over the others.
  if (event.num_established > 0) return;
  auto [lo, hi] = shared_->listeners.equal_range(event.peer);
  for (auto it = lo; it != hi; ++it) {
    if (auto live = it->second.lock()) live->relay_lost.notify_one();
  }
}

void ClientBehaviour::on_dial_failure(const OutgoingConnectionError& event) {
  // Waiters look failures up by peer, so a failure without one cannot be matched to any of them.
  if (!event.peer) return;
  shared_->dial_failures.insert_or_assign(
      *event.peer, Error(ErrorCode::kUnavailable, "relay unreachable: " + event.error.to_string()));
  shared_->connections_changed.notify_waiters();
}

// Returns at once when connected; otherwise starts or joins a dial and waits for a callback to
// report its outcome. The address is taken by reference across suspensions, so the caller must
// keep it alive: keep_reservation has it in the shared state, connect in its own frame.
Task<quorbelle::Status> ClientBehaviour::reach(std::shared_ptr<ClientBehaviour> self,
                                               std::shared_ptr<Swarm> swarm, const CircuitAddress& relay) {
  if (swarm->is_connected(relay.relay)) co_return quorbelle::Status{};
  // Without this, the wait below would find the error of an earlier dial and give up before the
  // new one had a chance.
  self->shared_->dial_failures.erase(relay.relay);
  // An address of the relay itself is dialled; a bare /p2p/<relay> leaves the
  // addresses to the swarm's behaviours.
  DialOpts opts = relay.relay_address.components().size() > 1 ? DialOpts::address(relay.relay_address)
                                                              : DialOpts::peer_id(relay.relay);
  opts.condition = PeerCondition::kDisconnectedAndNotDialing;
  auto dialled = swarm->dial(std::move(opts));
  // A false condition means that the relay is already connected or being dialled, so the wait
  // below still ends with that outcome.
  if (!dialled && dialled.error().kind != DialError::Kind::kDialConditionFalse) {
    co_return Error(ErrorCode::kUnavailable, "relay unreachable: " + dialled.error().to_string());
  }
  // State is passed as parameters, not captured, since parameters are copied into the coroutine's
  // frame while captures would live in the lambda object.
  auto wait = [](std::shared_ptr<Shared> shared, std::shared_ptr<Swarm> on,
                 PeerId peer) -> Task<quorbelle::Status> {
    for (;;) {
      // Connection before failure: if both are present, the relay is reachable and the recorded
      // error no longer matters.
      if (on->is_connected(peer)) co_return quorbelle::Status{};
      if (auto failed = shared->dial_failures.find(peer); failed != shared->dial_failures.end()) {
        co_return failed->second;
      }
      quorbelle::Status woke = co_await shared->connections_changed.notified();
      if (!woke) co_return woke;
    }
  };
  co_return co_await quorbelle::runtime::timeout(*self->clock_, self->config_.timeout,
                                                 wait(self->shared_, swarm, relay.relay));
}

// Opens a stream to the relay, sends one request and reads one answer, all under a single timeout.
// The stream is returned with the answer because an accepted connect goes on to use it as the
// circuit. Whether the relay agreed is left to the caller, through refused().
Task<Result<std::pair<HopMessage, std::unique_ptr<quorbelle::io::AsyncStream>>>> ClientBehaviour::hop(
    std::shared_ptr<ClientBehaviour> self, std::shared_ptr<Swarm> swarm, PeerId relay, Request kind,
    HopMessage request) {
  auto& counts = self->shared_->in_flight[relay];
  // Reservations and connects are bounded separately, so ten pending connects at the default limit
  // do not hold up a renewal.
  std::size_t& in_flight = kind == Request::kReservation ? counts.first : counts.second;
  if (in_flight >= self->config_.max_in_flight) {
    if (kind == Request::kReservation) {
      quorbelle::log::warn(kLogTarget, "Dropping in-flight reservation request because we are at capacity");
    } else {
      quorbelle::log::warn(kLogTarget, "Dropping in-flight connect request because we are at capacity");
    }
    co_return Error(ErrorCode::kResourceExhausted, "too many relay requests in flight");
  }
  ++in_flight;
  // Gives the slot back on every way out, including when the coroutine is destroyed while
  // suspended. It looks the entry up again instead of keeping the reference taken above, and
  // shares ownership of the map so that it outlives the count.
  struct Release {
    std::shared_ptr<Shared> shared;
    PeerId relay;
    Request kind;
    ~Release() {
      auto it = shared->in_flight.find(relay);
      if (it == shared->in_flight.end()) return;
      auto& n = kind == Request::kReservation ? it->second.first : it->second.second;
      if (n > 0) --n;
      if (it->second.first == 0 && it->second.second == 0) shared->in_flight.erase(it);
    }
  } release{self->shared_, relay, kind};

  auto exchange = [](std::shared_ptr<Swarm> on, PeerId peer, HopMessage message)
      -> Task<Result<std::pair<HopMessage, std::unique_ptr<quorbelle::io::AsyncStream>>>> {
    // Two proposals of the one protocol make the negotiation eager, so a peer that
    // is no relay is told apart from a stream that failed later.
    std::vector<std::string> proposals{kHopProtocol, kHopProtocol};
    auto negotiated = co_await on->open_stream(peer, std::move(proposals));
    if (!negotiated) co_return negotiated.error();
    auto stream = std::move(negotiated->stream);
    quorbelle::Status sent = co_await write_message(*stream, encode(message));
    if (!sent) co_return sent.error();
    auto answer = co_await read_hop(*stream);
    if (!answer) co_return answer.error();
    co_return std::make_pair(std::move(*answer), std::move(stream));
  };
  co_return co_await quorbelle::runtime::timeout(*self->clock_, self->config_.timeout,
                                                 exchange(swarm, relay, std::move(request)));
}

namespace {

// Success needs both the status type and an OK status; anything else becomes an error. A refusal
// of a reservation reads "relay refused the reservation: RESERVATION_REFUSED", and an answer
// without a status says "no status".
quorbelle::Status refused(const HopMessage& answer, const char* what) {
  if (answer.type == HopMessage::Type::kStatus && answer.status == Status::kOk) return {};
  std::string status = answer.status ? status_name(*answer.status) : std::string("no status");
  return Error(ErrorCode::kUnavailable, std::string("relay refused the ") + what + ": " + status);
}

// What a relay's reservation makes us reachable at: each of its addresses, with
// its id, through /p2p-circuit, and the address we reached it at.
std::vector<Multiaddr> circuit_addresses(const CircuitAddress& relay, const Reservation& reservation) {
  std::vector<Multiaddr> out;
  auto add = [&](Multiaddr a) {
    a.push(Component::bare(proto::kP2pCircuit));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  for (const auto& a : reservation.addresses) {
    // An address that already runs through a relay would give a circuit inside a circuit, which
    // parse_circuit_address does not accept.
    if (a.has(proto::kP2pCircuit)) continue;
    auto id = a.peer_id();
    // An address naming another peer does not lead to this relay, so it is left out; one naming no
    // peer gets the relay's id added.
    if (id && *id != relay.relay) continue;
    add(id ? a : with(a, Component::p2p(relay.relay)));
  }
  // Added whatever the relay sent, so the list is never empty after a successful reservation,
  // which listener_of relies on.
  add(relay.relay_address);
  return out;
}

}  // namespace

// Returns before the reservation is made. A refusal or an unreachable relay therefore shows up
// later, as an error from accept(), not here.
Result<std::unique_ptr<TransportListener>> ClientTransport::listen(const Multiaddr& address, std::uint64_t) {
  auto parsed = parse_circuit_address(address);
  if (!parsed) return parsed.error();
  if (parsed->destination) return multiaddr_not_supported(address);
  auto self = behaviour_;
  auto swarm = self->swarm();
  if (!swarm) return Error(ErrorCode::kUnavailable, "relay client is not part of a swarm");
  auto state = std::make_shared<ListenState>(std::move(*parsed));
  // Registered before the task starts, so that a lost connection or an inbound circuit can find
  // this listener from the first reservation on.
  self->shared_->listeners.emplace(state->relay.relay, state);

  swarm->spawn(ClientBehaviour::keep_reservation(self, swarm, state));
  return std::unique_ptr<TransportListener>(new ClientBehaviour::Listener(state));
}

// Each round connects, reserves, publishes the addresses and then sleeps until renewal is due or
// the relay is lost. The first failure ends the task, without a retry.
Task<void> ClientBehaviour::keep_reservation(std::shared_ptr<ClientBehaviour> self,
                                             std::shared_ptr<Swarm> swarm,
                                             std::shared_ptr<ListenState> state) {
  bool renewal = false;
  for (;;) {
    if (state->closed) co_return;
    quorbelle::Status reached = co_await reach(self, swarm, state->relay);
    std::optional<Error> failure;
    if (!reached) failure = reached.error();
    std::optional<HopMessage> answer;
    if (!failure) {
      HopMessage request;
      request.type = HopMessage::Type::kReserve;
      auto exchanged =
          co_await hop(self, swarm, state->relay.relay, Request::kReservation, std::move(request));
      if (!exchanged) {
        failure = exchanged.error();
      } else {
        answer = std::move(exchanged->first);
        quorbelle::Status ok = refused(*answer, "reservation");
        if (!ok)
          failure = ok.error();
        else if (!answer->reservation)
          failure = Error(ErrorCode::kInvalidData, "relay accepted without a reservation");
      }
    }
    // The listener may have been closed during the awaits above; then nothing is published or
    // reported.
    if (state->closed) co_return;
    if (failure) {
      quorbelle::log::debug(kLogTarget, "Reservation on {} failed: {}", state->relay.relay.to_string(),
                            failure->to_string());
      // Cleared before the refresh, so the swarm no longer finds the old addresses and listener_of
      // stops choosing this listener.
      state->addresses.clear();
      state->queue.emplace_back(std::move(*failure));
      state->ready.notify_one();
      swarm->refresh_listen_addresses();
      co_return;
    }
    state->addresses = circuit_addresses(state->relay, *answer->reservation);
    swarm->refresh_listen_addresses();
    self->emit(*swarm, ReservationReqAccepted{state->relay.relay, renewal, answer->limit.value_or(Limit{})});
    // Every later success is reported as a renewal, also one that follows a lost connection.
    renewal = true;
    auto wait = reservation_renewal_delay(answer->reservation->expire, quorbelle::runtime::unix_seconds());
    // The relay keeps a reservation only while the connection it was made on
    // lives: that connection is kept open while we hold the reservation, and
    // losing it means reserving again at once.
    std::shared_ptr<void> keep;
    if (auto on = swarm->stream_connection(state->relay.relay)) keep = swarm->keep_alive(*on);
    quorbelle::Status lost =
        co_await quorbelle::runtime::timeout(*self->clock_, wait, state->relay_lost.notified());
    // A timeout means that renewal is due and success means that the relay was lost; both go round
    // again. Any other error ends the task.
    if (!lost && lost.error().code() != ErrorCode::kTimeout) co_return;
  }
}

Task<Result<RawConnection>> ClientTransport::dial(const Multiaddr& address) {
  auto parsed = parse_circuit_address(address);
  if (!parsed) co_return parsed.error();
  if (!parsed->destination) co_return multiaddr_not_supported(address);
  co_return co_await ClientBehaviour::connect(behaviour_, std::move(*parsed), address);
}

// Asks the relay for a circuit to the destination and turns the answered stream into a
// RawConnection. The address must have a destination, which dial() has checked, since it is
// dereferenced here.
Task<Result<RawConnection>> ClientBehaviour::connect(std::shared_ptr<ClientBehaviour> self,
                                                     CircuitAddress address, Multiaddr dialled) {
  auto swarm = self->swarm();
  if (!swarm) co_return Error(ErrorCode::kUnavailable, "relay client is not part of a swarm");
  quorbelle::Status reached = co_await reach(self, swarm, address);
  if (!reached) co_return reached.error();
  HopMessage request;
  request.type = HopMessage::Type::kConnect;
  request.peer = Peer{*address.destination, {}};
  auto exchanged = co_await hop(self, swarm, address.relay, Request::kConnect, std::move(request));
  if (!exchanged) co_return exchanged.error();
  quorbelle::Status ok = refused(exchanged->first, "circuit");
  if (!ok) co_return ok.error();
  self->emit(*swarm, OutboundCircuitEstablished{address.relay, exchanged->first.limit.value_or(Limit{})});
  RawConnection raw;
  raw.stream = std::move(exchanged->second);
  // Taken after the stream has moved into raw, as the call needs the pointer that raw now owns.
  raw.abort = aborter(raw.stream.get());
  raw.relayed = true;
  raw.local_addr = with(address.relay_address, Component::bare(proto::kP2pCircuit));
  raw.remote_addr = std::move(dialled);
  co_return raw;
}

void ClientBehaviour::on_inbound_stream(InboundStream in) {
  auto swarm = this->swarm();
  if (!swarm) return;
  // Handled in a task of its own, because the exchange waits on the relay. The task holds
  // references to the behaviour and the swarm for as long as it runs.
  swarm->spawn(serve_stop(shared_from_this(), swarm, std::move(in)));
}

Task<void> ClientBehaviour::serve_stop(std::shared_ptr<ClientBehaviour> self, std::shared_ptr<Swarm> swarm,
                                       InboundStream in) {
  // A refusal ends the stream once written, so that the relay reads it first.
  auto answer = [&](Status status) -> Task<quorbelle::Status> {
    // This coroutine uses the enclosing frame by reference, which holds because every call is
    // awaited before serve_stop returns.
    StopMessage reply;
    reply.type = StopMessage::Type::kStatus;
    reply.status = status;
    quorbelle::Status sent = co_await write_message(*in.stream, encode(reply));
    if (sent && status != Status::kOk)
      co_await quorbelle::io::finish(*in.stream, *self->clock_, self->config_.timeout);
    co_return sent;
  };
  auto request =
      co_await quorbelle::runtime::timeout(*self->clock_, self->config_.timeout, read_stop(*in.stream));
  if (!request) {
    // Only a message that arrived but made no sense gets an answer; after a timeout or a broken
    // stream the task just ends.
    if (request.error().code() == ErrorCode::kInvalidData) (void)co_await answer(Status::kMalformedMessage);
    co_return;
  }
  if (request->type != StopMessage::Type::kConnect || !request->peer) {
    (void)co_await answer(Status::kUnexpectedMessage);
    co_return;
  }
  // Circuits come only from a relay we hold a reservation on.
  auto listener = self->shared_->listener_of(in.peer);
  if (!listener) {
    (void)co_await answer(Status::kNoReservation);
    co_return;
  }
  // Tested before agreeing, so the relay learns of a full queue as a refusal: with 16 circuits
  // waiting, the next is turned down.
  if (listener->queue.size() >= kMaxQueuedCircuits) {
    (void)co_await answer(Status::kResourceLimitExceeded);
    co_return;
  }
  quorbelle::Status sent = co_await answer(Status::kOk);
  // Looked at again because the listener may have closed while the answer was being written.
  if (!sent || listener->closed) co_return;
  PeerId source = request->peer->id;
  // The event is emitted before the circuit is queued, so it is out before accept() can return the
  // connection.
  co_await swarm->event_room(in.connection_id);
  quorbelle::log::debug(
      kLogTarget, "{}",
      to_string(ClientEvent(InboundCircuitEstablished{source, request->limit.value_or(Limit{})})));
  swarm->emit(in.connection_id,
              BehaviourEvent{"relay_client", ClientEvent(InboundCircuitEstablished{
                                                 source, request->limit.value_or(Limit{})})});
  RawConnection raw;
  raw.stream = std::move(in.stream);
  raw.abort = aborter(raw.stream.get());
  raw.relayed = true;
  // With a relay address of /p2p/R and source S, the local address becomes /p2p/R/p2p-circuit and
  // the remote one /p2p/R/p2p-circuit/p2p/S.
  auto local = listener->relay.relay_address;
  local.push(Component::bare(proto::kP2pCircuit));
  raw.local_addr = local;
  local.push(Component::p2p(source));
  raw.remote_addr = std::move(local);
  listener->queue.emplace_back(std::move(raw));
  listener->ready.notify_one();
}

}  // namespace p2p::relay
