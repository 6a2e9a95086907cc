/*
 * Pings each connection as soon as it is established and again one interval after the previous
 * round ended, and echoes the pings of remote peers. A round opens a fresh stream, times the echo
 * under a time limit, reports the outcome and puts the connection back on a timetable, which one
 * shared task watches to start the next round. The map of live connections ties this together: a
 * round looks its connection up again after waiting, and ends quietly if it has closed meanwhile.
 * Tasks hold a shared pointer to the behaviour, so it outlives them.
 */
#include "p2p/ping/ping.h"

#include <algorithm>
#include <array>
#include <random>

#include "core/log/log.h"
#include "core/runtime/timeout.h"
#include "p2p/multistream/multistream.h"

namespace p2p::ping {

namespace {
constexpr const char* kLogTarget = "libp2p_ping";
}

std::string Failure::to_string() const {
  switch (kind) {
    case Kind::kTimeout:
      return "Timeout";
    case Kind::kUnsupported:
      return "Unsupported";
    case Kind::kOther:
      break;
  }
  return "Other(" + error.to_string() + ")";
}

// The members are declared in this order too, which matters: clock_ reads config_, and due_
// dereferences clock_.
Behaviour::Behaviour(Config config)
    : config_(config),
      clock_(config_.clock ? config_.clock : &quorbelle::runtime::system_clock()),
      due_(*clock_) {}

void Behaviour::on_inbound_stream(InboundStream stream) {
  auto swarm = this->swarm();
  if (!swarm) return;
  // A new peer gets an entry at zero here. It cannot stay at zero, since the limit is 2 and the
  // count is raised below before the task is spawned.
  auto& count = answering_[stream.peer];
  if (count >= kMaxInboundStreamsPerPeer) {
    quorbelle::log::debug(kLogTarget, "Refusing a ping stream from {}: {} already open", stream.peer.to_string(),
                          count);
    return;  // dropping the stream resets it
  }
  ++count;
  swarm->spawn(answer(shared_from_this(), stream.peer, std::move(stream.stream)));
}

Task<void> Behaviour::answer(std::shared_ptr<Behaviour> self, PeerId peer,
                             std::unique_ptr<quorbelle::io::AsyncStream> stream) {
  // Counted down however the task ends, cancellation included.
  struct Release {
    Behaviour& behaviour;
    const PeerId& peer;
    ~Release() {
      auto it = behaviour.answering_.find(peer);
      // Erasing at zero keeps only peers with a stream being answered: 2 falls to 1 and stays, 1
      // falls to 0 and goes.
      if (it != behaviour.answering_.end() && --it->second == 0) behaviour.answering_.erase(it);
    }
  } release{*self, peer};
  std::array<std::uint8_t, kPingSize> buf{};
  for (;;) {
    // One stream serves many pings. An echo goes out only for a full 32 bytes, so a payload cut
    // short by the end of the stream is dropped.
    Status got = co_await quorbelle::io::read_exact(*stream, buf);
    if (!got) co_return;  // end of stream or failure
    Status sent = co_await stream->write_all(quorbelle::ByteView(buf.data(), buf.size()));
    if (!sent) co_return;
  }
}

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  auto swarm = this->swarm();
  if (!swarm) return;
  // Must come before the round is spawned, which gives up when it finds no entry here.
  live_.insert_or_assign(event.connection_id, Live{event.peer});
  if (!timetable_running_) {
    timetable_running_ = true;
    swarm->spawn(run_timetable(shared_from_this(), swarm));
  }
  swarm->spawn(ping_round(shared_from_this(), swarm, event.connection_id));
}

void Behaviour::on_connection_closed(const ConnectionClosed& event) {
  if (live_.erase(event.connection_id) == 0) return;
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
    // The connection may have closed after falling due. The round is spawned, not awaited, so a
    // slow ping does not hold up the others.
    if (self->live_.count(*id)) swarm->spawn(ping_round(self, swarm, *id));
  }
}

Task<Result<quorbelle::runtime::Duration>> Behaviour::ping_once(std::shared_ptr<Behaviour> self,
                                                                std::shared_ptr<Swarm> swarm, ConnectionId id) {
  // Two proposals of the one protocol make the negotiation eager, so a refusal is
  // seen as such and not as a reset stream.
  std::vector<std::string> proposals{kProtocol, kProtocol};
  auto negotiated = co_await swarm->open_stream(id, std::move(proposals), StreamKeepAlive::kNo);
  if (!negotiated) co_return negotiated.error();
  auto& stream = *negotiated->stream;
  std::array<std::uint8_t, kPingSize> payload{};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  // Started after the negotiation and read before the stream is closed, so the round trip covers
  // only the payload and its echo.
  auto started = self->clock_->now();
  Status written = co_await stream.write_all(quorbelle::ByteView(payload.data(), payload.size()));
  if (!written) co_return written.error();
  std::array<std::uint8_t, kPingSize> echo{};
  Status read = co_await quorbelle::io::read_exact(stream, echo);
  if (!read) co_return read.error();
  if (echo != payload) co_return quorbelle::Error(quorbelle::ErrorCode::kInvalidData, "Ping payload mismatch");
  auto rtt = self->clock_->now() - started;
  (void)co_await stream.close_write();
  co_return rtt;
}

Task<void> Behaviour::ping_round(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId id) {
  auto& clock = *self->clock_;
  // The limit covers the whole ping, opening and negotiating the stream included.
  auto result = co_await quorbelle::runtime::timeout(clock, self->config_.timeout, ping_once(self, swarm, id));
  auto live = self->live_.find(id);
  if (live == self->live_.end()) co_return;
  // Copied, because the entry may be erased while the task waits for event room below.
  const PeerId peer = live->second.peer;
  std::optional<Event> report;
  bool unsupported = false;
  if (result) {
    live->second.failures = 0;
    report = Event{peer, id, std::nullopt, *result};
  } else {
    const auto& e = result.error();
    unsupported = e.code() == quorbelle::ErrorCode::kUnsupported;
    Failure f{Failure::Kind::kUnsupported, {}};
    if (!unsupported) {
      // A first failure gives 1 and is only logged; 2 and every later one in the row is reported.
      // A success between resets the count, so timeout, success, timeout reports no failure.
      const std::uint32_t failures = ++live->second.failures;
      f = e.code() == quorbelle::ErrorCode::kTimeout ? Failure{Failure::Kind::kTimeout, {}}
                                                     : Failure{Failure::Kind::kOther, e};
      quorbelle::log::debug(kLogTarget, "Ping to {} failed ({} in a row): {}", peer.to_string(), failures,
                            f.to_string());
      if (failures >= 2) report = Event{peer, id, std::move(f), {}};
    } else {
      report = Event{peer, id, std::move(f), {}};
    }
  }
  if (report) {
    co_await swarm->event_room(id);
    swarm->emit(id, BehaviourEvent{"ping", std::move(*report)});
  }
  // Returning before the schedule call is what stops the pings. Otherwise the interval counts from
  // now: with the defaults, a ping that times out after 20 s is followed by the next about 35 s
  // after it began.
  if (unsupported) co_return;  // idle on this connection from now on
  // The connection may have closed while the event waited for room.
  if (self->live_.count(id)) self->due_.schedule(id, clock.now() + self->config_.interval);
}

}  // namespace p2p::ping
