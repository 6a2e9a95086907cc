/*
 * Serves the relay's hop protocol, one spawned task per inbound stream, each reading a single
 * request. A reserve request records a slot under the connection it came on, and a connect request
 * is checked against those slots and the circuit limits before the destination is asked over a
 * stop stream. Once both sides have agreed, the two streams are spliced and bytes are copied until
 * the circuit ends. The connection callbacks keep the shared maps in step, and the tasks reread
 * these after waiting, since other tasks change them meanwhile.
 */
#include "p2p/relay/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/io/stream_end.h"
#include "core/log/log.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"

namespace p2p::relay {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using quorbelle::io::AsyncStream;

constexpr const char* kLogTarget = "libp2p_relay";

HopMessage status_message(Status status) {
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.status = status;
  return m;
}

// A refusal is the stream's last message: it is closed, not dropped, so that the
// peer reads the status before the stream ends.
Task<void> refuse(AsyncStream& stream, Status status, quorbelle::runtime::Clock& clock,
                  quorbelle::runtime::Duration limit) {
  // If the status could not be written there is nothing for the peer to read, so the orderly close
  // is skipped.
  quorbelle::Status sent = co_await write_message(stream, encode(status_message(status)));
  if (sent) co_await quorbelle::io::finish(stream, clock, limit);
}

// Copies one direction of a circuit, up to `limit` bytes, then ends it.
Task<void> pump(AsyncStream& from, AsyncStream& to, std::optional<std::uint64_t> limit) {
  // Each direction has its own buffer, so a running circuit holds two of 16 KiB, 32 KiB together.
  std::array<std::uint8_t, 16384> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await from.read_some(buffer);
    // A read error and a plain end of stream are treated alike: both end this direction and pass
    // the end on through close_write.
    if (!n || *n == 0) break;
    // Checked before writing, so a chunk that would cross the limit is dropped whole. With 131072
    // bytes allowed, eight full reads of 16384 pass exactly and the next byte ends the direction;
    // with 131000, the eighth full read is not forwarded and 114688 bytes get through.
    if (limit && total + *n > *limit) break;
    total += *n;
    quorbelle::Status sent = co_await to.write_all(quorbelle::ByteView(buffer.data(), *n));
    if (!sent) break;
  }
  (void)co_await to.close_write();
}

Task<void> splice(AsyncStream& a, AsyncStream& b, std::optional<std::uint64_t> limit) {
  // Waits for both directions, so one side may finish sending and still receive. The limit applies
  // to each way separately: 128 KiB allows up to 256 KiB in all.
  co_await (pump(a, b, limit) && pump(b, a, limit));
}

}  // namespace

Server::Server(ServerConfig config) : config_(config) {
  // The clock is a plain pointer and not owned: one given in the config must outlive the server
  // and its tasks.
  clock_ = config_.clock ? config_.clock : &quorbelle::runtime::system_clock();
}

void Server::on_connection_established(const ConnectionEstablished& event) {
  // The circuit component may stand in either address, depending on which side dialled. serve()
  // reads this flag to refuse reservations and circuits over a circuit.
  relayed_[event.connection_id] = event.endpoint.remote_address().has(proto::kP2pCircuit) ||
                                  event.endpoint.local_addr.has(proto::kP2pCircuit);
}

void Server::on_connection_closed(const ConnectionClosed& event) {
  relayed_.erase(event.connection_id);
  // Reservations belong to a connection, not a peer: a peer with a second connection keeps the
  // slot made there.
  reservations_.erase(event.connection_id);
  reservation_holds_.erase(event.connection_id);
}

void Server::on_inbound_stream(InboundStream in) {
  auto swarm = this->swarm();
  if (!swarm) return;
  // The task owns a handle to the server, so the maps and counters it uses stay alive across its
  // waits.
  swarm->spawn(serve(shared_from_this(), swarm, std::move(in)));
}

bool Server::has_reservation(const PeerId& peer) const {
  auto now = clock_->now();
  for (const auto& [id, r] : reservations_) {
    // Entries are keyed by connection, so finding a peer means a scan. The expiry is tested here
    // too, because expired entries stay in the map until the next request sweeps them.
    if (r.first == peer && r.second > now) return true;
  }
  return false;
}

Limit Server::limit() const {
  Limit l;
  // Clamped before narrowing to 32 bits: 120 seconds stays 120, while 5000000000 becomes
  // 4294967295 rather than wrapping round.
  l.duration =
      static_cast<std::uint32_t>(std::min<std::int64_t>(config_.max_circuit_duration.count(), UINT32_MAX));
  l.data = config_.max_circuit_bytes;
  return l;
}

Task<void> Server::report(std::shared_ptr<Swarm> swarm, ConnectionId id, ServerEvent event) {
  co_await swarm->event_room(id);
  swarm->emit(id, BehaviourEvent{"relay_server", std::move(event)});
}

Task<void> Server::serve(std::shared_ptr<Server> self, std::shared_ptr<Swarm> swarm, InboundStream in) {
  auto request =
      co_await quorbelle::runtime::timeout(*self->clock_, self->config_.timeout, read_hop(*in.stream));
  if (!request) {
    // Only a message that was read but made no sense gets an answer; after a timeout or a broken
    // stream the task just ends.
    if (request.error().code() == quorbelle::ErrorCode::kInvalidData) {
      co_await refuse(*in.stream, Status::kMalformedMessage, *self->clock_, self->config_.timeout);
    }
    co_return;
  }
  auto link = self->relayed_.find(in.connection_id);
  const bool relayed = link != self->relayed_.end() && link->second;
  auto current = self->clock_->now();
  // Expired slots are removed here, not by a timer. This must come before the holds are swept, as
  // a hold goes when its reservation is no longer found.
  std::erase_if(self->reservations_, [&](const auto& r) { return r.second.second <= current; });
  std::erase_if(self->reservation_holds_, [&](const auto& h) { return !self->reservations_.count(h.first); });

  if (request->type == HopMessage::Type::kReserve) {
    auto deny = [&](Status status) { return ServerEvent(ReservationDenied{in.peer, status}); };
    std::optional<Status> refusal;
    // Looked up after the sweep, so a reservation that has just run out counts as new and must
    // pass the limits again.
    bool renewed = self->reservations_.count(in.connection_id) > 0;
    std::size_t mine = std::count_if(self->reservations_.begin(), self->reservations_.end(),
                                     [&](const auto& r) { return r.second.first == in.peer; });
    if (relayed) {
      // A renewal replaces its own entry and so skips the limits: with 128 of 128 slots taken, a
      // holder can still extend its slot.
      refusal = Status::kPermissionDenied;  // a slot must be reachable without us
    } else if (!renewed && (self->reservations_.size() >= self->config_.max_reservations ||
                            mine >= self->config_.max_reservations_per_peer)) {
      refusal = Status::kResourceLimitExceeded;
    }
    if (refusal) {
      co_await refuse(*in.stream, *refusal, *self->clock_, self->config_.timeout);
      ServerEvent denied = deny(*refusal);
      co_await report(swarm, in.connection_id, std::move(denied));
      co_return;
    }
    self->reservations_.insert_or_assign(
        in.connection_id, std::make_pair(in.peer, current + self->config_.reservation_duration));
    // A renewal keeps the hold it already has; only the expiry moves.
    if (!self->reservation_holds_.count(in.connection_id)) {
      self->reservation_holds_.emplace(in.connection_id, swarm->keep_alive(in.connection_id));
    }
    HopMessage answer = status_message(Status::kOk);
    Reservation r;
    // The peer gets wall-clock time, while the map uses the server's clock. Reserving at
    // 1700000000 with the default 3600 seconds gives 1700003600.
    r.expire = static_cast<std::uint64_t>(quorbelle::runtime::unix_seconds() +
                                          self->config_.reservation_duration.count());
    for (const auto& a : swarm->external_addresses()) {
      if (a.peer_id())
        r.addresses.push_back(a);
      else if (auto full = a.with_p2p(swarm->local_peer_id()))
        r.addresses.push_back(std::move(*full));
    }
    answer.reservation = std::move(r);
    answer.limit = self->limit();
    quorbelle::Status sent = co_await write_message(*in.stream, encode(answer));
    if (!sent) co_return;
    co_await quorbelle::io::finish(*in.stream, *self->clock_, self->config_.timeout);
    ServerEvent reservationaccepted = ReservationAccepted{in.peer, renewed};
    co_await report(swarm, in.connection_id, std::move(reservationaccepted));
    co_return;
  }

  if (request->type == HopMessage::Type::kConnect) {
    std::optional<Status> refusal;
    // The order matters: the reservation check below reads request->peer, so a missing one must be
    // caught first.
    if (!request->peer) {
      refusal = Status::kMalformedMessage;
    } else if (relayed) {
      refusal = Status::kPermissionDenied;  // no circuit over a circuit
    } else if (!self->has_reservation(request->peer->id)) {
      refusal = Status::kNoReservation;
    } else if (self->circuits_ >= self->config_.max_circuits ||
               self->circuits_of(in.peer) >= self->config_.max_circuits_per_peer) {
      refusal = Status::kResourceLimitExceeded;
    }
    if (refusal) {
      co_await refuse(*in.stream, *refusal, *self->clock_, self->config_.timeout);
      std::optional<PeerId> dst;
      if (request->peer) dst = request->peer->id;
      ServerEvent circuitdenied = CircuitDenied{in.peer, dst, *refusal};
      co_await report(swarm, in.connection_id, std::move(circuitdenied));
      co_return;
    }
    Peer destination = std::move(*request->peer);
    co_await run_circuit(self, swarm, std::move(in), std::move(destination));
    co_return;
  }
  co_await refuse(*in.stream, Status::kUnexpectedMessage, *self->clock_, self->config_.timeout);
}

Task<void> Server::run_circuit(std::shared_ptr<Server> self, std::shared_ptr<Swarm> swarm, InboundStream in,
                               Peer destination) {
  // Counted before the first wait, so requests handled while the destination is being asked
  // already see this circuit in the limits.
  ++self->circuits_;
  ++self->circuits_of_[in.peer];
  struct Release {
    Server& s;
    PeerId peer;
    // Runs on each way out, cancellation included. A peer's entry is erased at zero, so the map
    // holds only peers with circuits.
    ~Release() {
      --s.circuits_;
      if (auto it = s.circuits_of_.find(peer); it != s.circuits_of_.end() && --it->second == 0)
        s.circuits_of_.erase(it);
    }
  } release{*self, in.peer};

  auto stop = [](std::shared_ptr<Swarm> on, PeerId source, PeerId target,
                 Limit limit) -> Task<Result<std::unique_ptr<AsyncStream>>> {
    // The protocol is proposed twice to make the negotiation eager, so a destination without it
    // fails here and not later as a reset stream.
    std::vector<std::string> proposals{kStopProtocol, kStopProtocol};
    auto negotiated = co_await on->open_stream(target, std::move(proposals));
    if (!negotiated) co_return negotiated.error();
    auto stream = std::move(negotiated->stream);
    StopMessage connect;
    connect.type = StopMessage::Type::kConnect;
    connect.peer = Peer{std::move(source), {}};
    connect.limit = limit;
    quorbelle::Status sent = co_await write_message(*stream, encode(connect));
    if (!sent) co_return sent.error();
    auto answer = co_await read_stop(*stream);
    if (!answer) co_return answer.error();
    if (answer->type != StopMessage::Type::kStatus || answer->status != Status::kOk) {
      co_return quorbelle::Error(quorbelle::ErrorCode::kUnavailable, "destination refused the circuit");
    }
    co_return stream;
  };
  // One time limit covers opening the stream, sending the connect and reading the answer together.
  auto other = co_await quorbelle::runtime::timeout(*self->clock_, self->config_.timeout,
                                                    stop(swarm, in.peer, destination.id, self->limit()));
  if (!other) {
    quorbelle::log::debug(kLogTarget, "Circuit from {} to {} failed: {}", in.peer.to_string(),
                          destination.id.to_string(), other.error().to_string());
    co_await refuse(*in.stream, Status::kConnectionFailed, *self->clock_, self->config_.timeout);
    ServerEvent circuitdenied = CircuitDenied{in.peer, destination.id, Status::kConnectionFailed};
    co_await report(swarm, in.connection_id, std::move(circuitdenied));
    co_return;
  }
  // Sent only after the destination has agreed, because what follows on this stream is the
  // circuit's own bytes.
  HopMessage ok = status_message(Status::kOk);
  ok.limit = self->limit();
  quorbelle::Status sent = co_await write_message(*in.stream, encode(ok));
  if (!sent) co_return;
  ServerEvent circuitaccepted = CircuitAccepted{in.peer, destination.id};
  co_await report(swarm, in.connection_id, std::move(circuitaccepted));
  // The circuit's duration limit ends it however busy it is.
  (void)co_await quorbelle::runtime::timeout(*self->clock_, self->config_.max_circuit_duration,
                                             splice(*in.stream, **other, self->config_.max_circuit_bytes));
  // Reported however the splice ended: both sides done, byte limit or time limit. The counts drop
  // only after this, when `release` is destroyed.
  ServerEvent circuitclosed = CircuitClosed{in.peer, destination.id};
  co_await report(swarm, in.connection_id, std::move(circuitclosed));
}

}  // namespace p2p::relay
