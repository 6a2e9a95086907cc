#pragma once
// A request-response protocol on the swarm, generic over its codec: every request
// goes on a new stream (one request, closed for writing, one answer, closed), and
// the exchange ends as exactly one event on each side.
//
//   auto sync = std::make_shared<request_response::Behaviour<wire::SyncCodec>>(
//       "history_sync", request_response::history_sync_config());
//   swarm->add_behaviour(sync);
//   RequestId id = sync->send_request(peer, wire::SyncRequest{...});
//
// Inbound requests arrive as a Message holding a Request with a ResponseChannel;
// answer through send_response(). A channel dropped unanswered ends the exchange
// as InboundFailure ResponseOmission, and the requester sees its stream end
// without an answer.
#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log/log.h"
#include "core/runtime/clock.h"
#include "core/runtime/notify.h"
#include "core/runtime/timeout.h"
#include "p2p/request_response/failure.h"
#include "p2p/swarm/swarm.h"

namespace p2p::request_response {

inline constexpr const char* kLogTarget = "libp2p_request_response";

namespace detail {

template <class T>
struct TaskValue;
template <class T>
struct TaskValue<quorbelle::io::Task<quorbelle::Result<T>>> {
  using type = T;
};

// What one inbound exchange waits for while the owner prepares the answer.
template <class Response>
struct PendingAnswer {
  std::optional<Response> response;
  bool channel_dropped = false;
  bool connection_closed = false;
  bool finished = false;  // no longer takes an answer
  quorbelle::runtime::Notify wake;
};

// Held by every copy of a ResponseChannel; the last copy gone unanswered marks the
// exchange as omitted.
template <class Response>
struct ChannelGuard {
  std::weak_ptr<PendingAnswer<Response>> answer;
  ~ChannelGuard() {
    if (auto a = answer.lock(); a && !a->response && !a->finished) {
      a->channel_dropped = true;
      a->wake.notify_one();
    }
  }
};

}  // namespace detail

template <class Codec>
class Behaviour;

// The way back to the peer that sent a request. Copies share one answer.
template <class Response>
class ResponseChannel {
 public:
  ResponseChannel() = default;
  // False once the exchange has ended (timed out, closed, answered).
  bool is_open() const {
    if (!guard_) return false;
    auto a = guard_->answer.lock();
    return a && !a->finished && !a->response;
  }

 private:
  template <class C>
  friend class Behaviour;
  explicit ResponseChannel(std::shared_ptr<detail::ChannelGuard<Response>> guard) : guard_(std::move(guard)) {}
  std::shared_ptr<detail::ChannelGuard<Response>> guard_;
};

template <class Codec>
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour<Codec>> {
 public:
  using Request = typename detail::TaskValue<decltype(Codec::read_request(
      std::string_view{}, std::declval<quorbelle::io::AsyncStream&>()))>::type;
  using Response = typename detail::TaskValue<decltype(Codec::read_response(
      std::string_view{}, std::declval<quorbelle::io::AsyncStream&>()))>::type;
  using Channel = ResponseChannel<Response>;

  struct InboundRequest {
    RequestId request_id;
    Request request;
    Channel channel;
  };
  struct OutboundResponse {
    RequestId request_id;
    Response response;
  };
  struct Message {
    PeerId peer;
    ConnectionId connection_id;
    std::variant<InboundRequest, OutboundResponse> message;
  };
  struct OutboundFailureEvent {
    PeerId peer;
    std::optional<ConnectionId> connection_id;  // absent when no connection was reached
    RequestId request_id;
    OutboundFailure error;
  };
  struct InboundFailureEvent {
    PeerId peer;
    ConnectionId connection_id;
    RequestId request_id;
    InboundFailure error;
  };
  struct ResponseSent {
    PeerId peer;
    ConnectionId connection_id;
    RequestId request_id;
  };
  using Event = std::variant<Message, OutboundFailureEvent, InboundFailureEvent, ResponseSent>;

  Behaviour(std::string name, Config config) : name_(std::move(name)), config_(std::move(config)) {
    clock_ = config_.clock ? config_.clock : &quorbelle::runtime::system_clock();
  }

  std::string_view name() const override { return name_; }
  std::vector<std::string> protocols() const override {
    if (config_.support == ProtocolSupport::kOutbound) return {};
    return config_.protocols;
  }
  void on_attached(Swarm& swarm) override { swarm_ = &swarm; }

  // Sends `request` to `peer`, dialling it when not connected. The exchange ends
  // with a Message holding the answer or an OutboundFailureEvent.
  RequestId send_request(const PeerId& peer, Request request) {
    RequestId id = ++last_request_id_;
    if (config_.support == ProtocolSupport::kInbound) {
      fail_outbound(peer, std::nullopt, id, {OutboundFailure::Kind::kUnsupportedProtocols, {}});
      return id;
    }
    if (!swarm_->connections_of(peer).empty()) {
      start_outbound(peer, id, std::move(request));
      return id;
    }
    waiting_for_connection_[peer].push_back({id, std::move(request)});
    if (!swarm_->is_dialing(peer)) {
      // A failure known at once reaches on_dial_failure during this call.
      (void)swarm_->dial(DialOpts::peer_id(peer));
    }
    return id;
  }

  // Answers an inbound request. Gives the answer back when the exchange has
  // already ended (time limit, closed connection, answered before).
  quorbelle::Result<void, Response> send_response(const Channel& channel, Response response) {
    if (!channel.guard_) return response;
    auto answer = channel.guard_->answer.lock();
    if (!answer || answer->finished || answer->response) return response;
    answer->response.emplace(std::move(response));
    answer->wake.notify_one();
    return {};
  }

  bool is_pending_outbound(RequestId id) const { return outbound_in_flight_.count(id) != 0; }
  std::size_t streams_on(ConnectionId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? 0 : it->second;
  }

  // ---- swarm callbacks
  void on_connection_established(const ConnectionEstablished& event) override {
    auto it = waiting_for_connection_.find(event.peer);
    if (it == waiting_for_connection_.end()) return;
    auto queued = std::move(it->second);
    waiting_for_connection_.erase(it);
    for (auto& q : queued) start_outbound(event.peer, q.id, std::move(q.request));
  }

  void on_dial_failure(const OutgoingConnectionError& event) override {
    if (!event.peer) return;
    // Another dial (or a connection) may still come; only fail when none is left.
    if (swarm_->is_dialing(*event.peer) || !swarm_->connections_of(*event.peer).empty()) return;
    auto it = waiting_for_connection_.find(*event.peer);
    if (it == waiting_for_connection_.end()) return;
    auto queued = std::move(it->second);
    waiting_for_connection_.erase(it);
    for (auto& q : queued) fail_outbound(*event.peer, std::nullopt, q.id, {OutboundFailure::Kind::kDialFailure, {}});
  }

  void on_connection_closed(const ConnectionClosed& event) override {
    auto it = answers_.find(event.connection_id);
    if (it != answers_.end()) {
      for (auto& weak : it->second) {
        if (auto a = weak.lock()) {
          a->connection_closed = true;
          a->wake.notify_one();
        }
      }
      answers_.erase(it);
    }
  }

  void on_inbound_stream(InboundStream in) override {
    if (config_.support == ProtocolSupport::kOutbound) return;
    if (streams_on(in.connection_id) >= config_.max_concurrent_streams) {
      quorbelle::log::warn(kLogTarget, "Dropping inbound stream because we are at capacity");
      return;  // the stream is reset as it goes
    }
    ++streams_[in.connection_id];
    RequestId id = ++last_request_id_;
    boost::asio::co_spawn(swarm_->get_executor(), this->shared_from_this()->serve_inbound(std::move(in), id),
                          boost::asio::detached);
  }

 private:
  struct Queued {
    RequestId id;
    Request request;
  };

  void emit(Event event) { swarm_->emit(BehaviourEvent{name_, std::any(std::move(event))}); }

  void fail_outbound(const PeerId& peer, std::optional<ConnectionId> connection, RequestId id, OutboundFailure f) {
    emit(OutboundFailureEvent{peer, connection, id, std::move(f)});
  }

  void release(ConnectionId id) {
    auto it = streams_.find(id);
    if (it != streams_.end() && --it->second == 0) streams_.erase(it);
  }

  void start_outbound(const PeerId& peer, RequestId id, Request request) {
    auto connections = swarm_->connections_of(peer);
    if (connections.empty()) {
      fail_outbound(peer, std::nullopt, id, {OutboundFailure::Kind::kConnectionClosed, {}});
      return;
    }
    // The swarm opens streams on the newest connection.
    ConnectionId connection = connections.back();
    if (streams_on(connection) >= config_.max_concurrent_streams) {
      fail_outbound(peer, connection, id,
                    {OutboundFailure::Kind::kIo,
                     quorbelle::Error(quorbelle::ErrorCode::kResourceExhausted,
                                      "too many concurrent streams on the connection")});
      return;
    }
    ++streams_[connection];
    outbound_in_flight_.insert(id);
    boost::asio::co_spawn(swarm_->get_executor(),
                          this->shared_from_this()->run_outbound(peer, connection, id, std::move(request)),
                          boost::asio::detached);
  }

  quorbelle::io::Task<quorbelle::Result<Response>> exchange(PeerId peer, Request request) {
    // With one protocol the swarm negotiates lazily, and a refusal then shows up as
    // a reset stream; proposing it twice makes the negotiation eager, so a peer
    // without the protocol is told apart from a failed exchange.
    auto proposals = config_.protocols;
    if (proposals.size() == 1) proposals.push_back(proposals.front());
    auto negotiated = co_await swarm_->open_stream(peer, std::move(proposals));
    if (!negotiated) co_return negotiated.error();
    auto stream = std::move(negotiated->stream);
    std::string protocol = negotiated->protocol;
    if (auto w = co_await Codec::write_request(protocol, *stream, std::move(request)); !w) co_return w.error();
    co_return co_await Codec::read_response(protocol, *stream);
  }

  quorbelle::io::Task<void> run_outbound(PeerId peer, ConnectionId connection, RequestId id, Request request) {
    auto self = this->shared_from_this();
    auto result = co_await quorbelle::runtime::timeout(*clock_, config_.request_timeout,
                                                       exchange(peer, std::move(request)));
    release(connection);
    outbound_in_flight_.erase(id);
    if (!result) {
      auto failure = detail::outbound_failure(result.error());
      quorbelle::log::debug(kLogTarget, "Outbound request {} to {} failed: {}", id, peer.to_string(),
                            failure.to_string());
      fail_outbound(peer, connection, id, std::move(failure));
      co_return;
    }
    emit(Message{peer, connection, OutboundResponse{id, std::move(*result)}});
  }

  quorbelle::io::Task<void> serve_inbound(InboundStream in, RequestId id) {
    auto self = this->shared_from_this();
    auto deadline = clock_->now() + config_.request_timeout;
    auto done = [&](std::optional<InboundFailure> failure) {
      release(in.connection_id);
      if (failure) {
        emit(InboundFailureEvent{in.peer, in.connection_id, id, std::move(*failure)});
      } else {
        emit(ResponseSent{in.peer, in.connection_id, id});
      }
    };
    auto remaining = [&] {
      auto left = deadline - clock_->now();
      return left > quorbelle::runtime::Duration::zero() ? left : quorbelle::runtime::Duration::zero();
    };

    auto request = co_await quorbelle::runtime::timeout(*clock_, remaining(),
                                                        Codec::read_request(in.protocol, *in.stream));
    if (!request) {
      done(detail::inbound_failure(request.error()));
      co_return;
    }

    auto answer = std::make_shared<detail::PendingAnswer<Response>>();
    auto& watchers = answers_[in.connection_id];
    watchers.push_back(answer);
    if (swarm_->connections_of(in.peer).empty()) answer->connection_closed = true;
    {
      auto guard = std::make_shared<detail::ChannelGuard<Response>>();
      guard->answer = answer;
      emit(Message{in.peer, in.connection_id, InboundRequest{id, std::move(*request), Channel(std::move(guard))}});
    }
    // The owner may have answered or dropped the channel right away; otherwise wait.
    while (!answer->response && !answer->channel_dropped && !answer->connection_closed) {
      auto woke = co_await quorbelle::runtime::timeout(*clock_, remaining(), answer->wake.notified());
      if (!woke) break;
    }
    answer->finished = true;
    forget(in.connection_id, answer);
    if (answer->connection_closed && !answer->response) {
      done(InboundFailure{InboundFailure::Kind::kConnectionClosed, {}});
      co_return;
    }
    if (!answer->response) {
      done(answer->channel_dropped ? InboundFailure{InboundFailure::Kind::kResponseOmission, {}}
                                   : InboundFailure{InboundFailure::Kind::kTimeout, {}});
      co_return;  // the stream is dropped, which resets it
    }
    auto written = co_await quorbelle::runtime::timeout(
        *clock_, remaining(), Codec::write_response(in.protocol, *in.stream, std::move(*answer->response)));
    if (!written) {
      done(detail::inbound_failure(written.error()));
      co_return;
    }
    done(std::nullopt);
  }

  void forget(ConnectionId connection, const std::shared_ptr<detail::PendingAnswer<Response>>& answer) {
    auto it = answers_.find(connection);
    if (it == answers_.end()) return;
    auto& list = it->second;
    std::erase_if(list, [&](const auto& weak) {
      auto a = weak.lock();
      return !a || a == answer;
    });
    if (list.empty()) answers_.erase(it);
  }

  std::string name_;
  Config config_;
  quorbelle::runtime::Clock* clock_ = nullptr;
  Swarm* swarm_ = nullptr;
  RequestId last_request_id_ = 0;
  std::unordered_map<PeerId, std::vector<Queued>> waiting_for_connection_;
  std::map<ConnectionId, std::size_t> streams_;
  std::set<RequestId> outbound_in_flight_;
  std::map<ConnectionId, std::vector<std::weak_ptr<detail::PendingAnswer<Response>>>> answers_;
};

}  // namespace p2p::request_response
