#include "p2p/ping/ping.h"

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

Behaviour::Behaviour(Config config) : config_(config) {
  clock_ = config_.clock ? config_.clock : &quorbelle::runtime::system_clock();
}

void Behaviour::on_inbound_stream(InboundStream stream) {
  boost::asio::co_spawn(swarm_->get_executor(), answer(std::move(stream.stream)), boost::asio::detached);
}

Task<void> Behaviour::answer(std::unique_ptr<quorbelle::io::AsyncStream> stream) {
  std::array<std::uint8_t, kPingSize> buf{};
  for (;;) {
    if (!co_await quorbelle::io::read_exact(*stream, buf)) co_return;  // end of stream or failure
    if (!co_await stream->write_all(quorbelle::ByteView(buf.data(), buf.size()))) co_return;
  }
}

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  live_.insert(event.connection_id);
  boost::asio::co_spawn(swarm_->get_executor(), shared_from_this()->run_connection(event.peer, event.connection_id),
                        boost::asio::detached);
}

void Behaviour::on_connection_closed(const ConnectionClosed& event) { live_.erase(event.connection_id); }

Task<Result<quorbelle::runtime::Duration>> Behaviour::ping_once(PeerId peer) {
  // Two proposals of the one protocol make the negotiation eager, so a refusal is
  // seen as such and not as a reset stream.
  std::vector<std::string> proposals{kProtocol, kProtocol};
  auto negotiated = co_await swarm_->open_stream(peer, std::move(proposals));
  if (!negotiated) co_return negotiated.error();
  auto& stream = *negotiated->stream;
  std::array<std::uint8_t, kPingSize> payload{};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  auto started = clock_->now();
  if (auto w = co_await stream.write_all(quorbelle::ByteView(payload.data(), payload.size())); !w) co_return w.error();
  std::array<std::uint8_t, kPingSize> echo{};
  if (auto r = co_await quorbelle::io::read_exact(stream, echo); !r) co_return r.error();
  if (echo != payload) co_return quorbelle::Error(quorbelle::ErrorCode::kInvalidData, "Ping payload mismatch");
  auto rtt = clock_->now() - started;
  (void)co_await stream.close_write();
  co_return rtt;
}

Task<void> Behaviour::run_connection(PeerId peer, ConnectionId id) {
  auto self = shared_from_this();
  std::uint32_t failures = 0;
  while (live_.count(id)) {
    auto result = co_await quorbelle::runtime::timeout(*clock_, config_.timeout, ping_once(peer));
    if (!live_.count(id)) co_return;
    if (result) {
      failures = 0;
      swarm_->emit(BehaviourEvent{"ping", Event{peer, id, std::nullopt, *result}});
    } else {
      const auto& e = result.error();
      if (e.code() == quorbelle::ErrorCode::kNotFound && e.message() == multistream::kNoProtocolMessage) {
        swarm_->emit(BehaviourEvent{"ping", Event{peer, id, Failure{Failure::Kind::kUnsupported, {}}, {}}});
        co_return;  // idle on this connection from now on
      }
      ++failures;
      Failure f = e.code() == quorbelle::ErrorCode::kTimeout ? Failure{Failure::Kind::kTimeout, {}}
                                                             : Failure{Failure::Kind::kOther, e};
      quorbelle::log::debug(kLogTarget, "Ping to {} failed ({} in a row): {}", peer.to_string(), failures,
                            f.to_string());
      if (failures >= 2) swarm_->emit(BehaviourEvent{"ping", Event{peer, id, std::move(f), {}}});
    }
    (void)co_await clock_->sleep(config_.interval);
  }
}

}  // namespace p2p::ping
