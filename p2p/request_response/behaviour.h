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
#include <algorithm>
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

// The bytes an answer holds, for the budgets of answers in flight: a codec's
// message type tells it with an answer_size() found beside it; others count as
// none (their number is still bounded).
inline std::size_t answer_size(const std::string& text) { return text.size(); }
template <class Response>
std::size_t weigh_answer(const Response& response) {
  if constexpr (requires(const Response& r) { answer_size(r); }) {
    return static_cast<std::size_t>(answer_size(response));
  } else {
    return 0;
  }
}

// The answers in flight on one connection (see Config), and the wake-up of the
// requests waiting for room there.
struct ConnectionAnswers {
  std::size_t bytes = 0;
  std::size_t preparing = 0;
  std::size_t waiting = 0;
  std::shared_ptr<quorbelle::runtime::Notify> room = std::make_shared<quorbelle::runtime::Notify>();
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
    if (!config_.node_answers) config_.node_answers = std::make_shared<AnswerBudget>();
  }

  std::string_view name() const override { return name_; }
  std::vector<std::string> protocols() const override {
    if (config_.support == ProtocolSupport::kOutbound) return {};
    return config_.protocols;
  }
  // Sends `request` to `peer`, dialling it when not connected. The exchange ends
  // with a Message holding the answer or an OutboundFailureEvent.
  RequestId send_request(const PeerId& peer, Request request) {
    RequestId id = ++last_request_id_;
    auto swarm = this->swarm();
    if (config_.support == ProtocolSupport::kInbound || !swarm) {
      fail_outbound(peer, std::nullopt, id, {OutboundFailure::Kind::kUnsupportedProtocols, {}});
      return id;
    }
    if (!swarm->connections_of(peer).empty()) {
      start_outbound(swarm, peer, id, std::move(request));
      return id;
    }
    waiting_for_connection_[peer].push_back({id, std::move(request)});
    if (!swarm->is_dialing(peer)) {
      // A failure known at once reaches on_dial_failure during this call.
      (void)swarm->dial(DialOpts::peer_id(peer));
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
  // Bytes of this member's answers being written on a connection, and requests
  // of it handed to the owner and not answered yet.
  std::size_t answer_bytes_on(ConnectionId id) const {
    auto it = connection_answers_.find(id);
    return it == connection_answers_.end() ? 0 : it->second.bytes;
  }
  std::size_t preparing_on(ConnectionId id) const {
    auto it = connection_answers_.find(id);
    return it == connection_answers_.end() ? 0 : it->second.preparing;
  }
  const AnswerBudget& node_answers() const { return *config_.node_answers; }

  // ---- swarm callbacks
  void on_connection_established(const ConnectionEstablished& event) override {
    auto it = waiting_for_connection_.find(event.peer);
    auto swarm = this->swarm();
    if (it == waiting_for_connection_.end() || !swarm) return;
    auto queued = std::move(it->second);
    waiting_for_connection_.erase(it);
    for (auto& q : queued) start_outbound(swarm, event.peer, q.id, std::move(q.request));
  }

  void on_dial_failure(const OutgoingConnectionError& event) override {
    auto swarm = this->swarm();
    if (!event.peer || !swarm) return;
    // Another dial (or a connection) may still come; only fail when none is left.
    if (swarm->is_dialing(*event.peer) || !swarm->connections_of(*event.peer).empty()) return;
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
    auto swarm = this->swarm();
    if (config_.support == ProtocolSupport::kOutbound || !swarm) return;
    if (streams_on(in.connection_id) >= config_.max_concurrent_streams) {
      quorbelle::log::warn(kLogTarget, "Dropping inbound stream because we are at capacity");
      return;  // the stream is reset as it goes
    }
    ++streams_[in.connection_id];
    RequestId id = ++last_request_id_;
    // Until the answer is written: the duplicate-connection cap spares the
    // connection meanwhile.
    auto hold = swarm->hold_for_exchange(in.connection_id);
    swarm->spawn(serve_inbound(this->shared_from_this(), swarm, std::move(in), id, std::move(hold)));
  }

 private:
  struct Queued {
    RequestId id;
    Request request;
  };

  using Self = std::shared_ptr<Behaviour>;

  void emit(Event event) {
    if (auto swarm = this->swarm()) swarm->emit(BehaviourEvent{name_, std::any(std::move(event))});
  }
  // An event of an exchange on `connection`; wait for the swarm's event_room first.
  void emit_on(Swarm& swarm, ConnectionId connection, Event event) {
    swarm.emit(connection, BehaviourEvent{name_, std::any(std::move(event))});
  }

  void fail_outbound(const PeerId& peer, std::optional<ConnectionId> connection, RequestId id, OutboundFailure f) {
    emit(OutboundFailureEvent{peer, connection, id, std::move(f)});
  }

  void release(ConnectionId id) {
    auto it = streams_.find(id);
    if (it != streams_.end() && --it->second == 0) streams_.erase(it);
  }

  void start_outbound(const std::shared_ptr<Swarm>& swarm, const PeerId& peer, RequestId id, Request request) {
    // The newest connection that still takes streams carries the exchange, and its
    // stream limit counts it: one closing (a duplicate the cap let go) would fail it.
    auto open = swarm->stream_connection(peer);
    if (!open) {
      fail_outbound(peer, std::nullopt, id, {OutboundFailure::Kind::kConnectionClosed, {}});
      return;
    }
    ConnectionId connection = *open;
    if (streams_on(connection) >= config_.max_concurrent_streams) {
      fail_outbound(peer, connection, id,
                    {OutboundFailure::Kind::kIo,
                     quorbelle::Error(quorbelle::ErrorCode::kResourceExhausted,
                                      "too many concurrent streams on the connection")});
      return;
    }
    ++streams_[connection];
    outbound_in_flight_.insert(id);
    auto hold = swarm->hold_for_exchange(connection);
    swarm->spawn(
        run_outbound(this->shared_from_this(), swarm, peer, connection, id, std::move(request), std::move(hold)));
  }

  static quorbelle::io::Task<quorbelle::Result<Response>> exchange(Self self, std::shared_ptr<Swarm> swarm,
                                                                   ConnectionId connection, Request request) {
    // With one protocol the swarm negotiates lazily, and a refusal then shows up as
    // a reset stream; proposing it twice makes the negotiation eager, so a peer
    // without the protocol is told apart from a failed exchange.
    auto proposals = self->config_.protocols;
    if (proposals.size() == 1) proposals.push_back(proposals.front());
    auto negotiated = co_await swarm->open_stream(connection, std::move(proposals));
    if (!negotiated) co_return negotiated.error();
    auto stream = std::move(negotiated->stream);
    std::string protocol = negotiated->protocol;
    if (auto w = co_await Codec::write_request(protocol, *stream, std::move(request)); !w) co_return w.error();
    co_return co_await Codec::read_response(protocol, *stream);
  }

  static quorbelle::io::Task<void> run_outbound(Self self, std::shared_ptr<Swarm> swarm, PeerId peer,
                                                ConnectionId connection, RequestId id, Request request,
                                                std::shared_ptr<void> hold) {
    auto result = co_await quorbelle::runtime::timeout(*self->clock_, self->config_.request_timeout,
                                                       exchange(self, swarm, connection, std::move(request)));
    hold.reset();
    self->release(connection);
    self->outbound_in_flight_.erase(id);
    if (!result) {
      auto failure = detail::outbound_failure(result.error());
      quorbelle::log::debug(kLogTarget, "Outbound request {} to {} failed: {}", id, peer.to_string(),
                            failure.to_string());
      co_await swarm->event_room(connection);
      self->emit_on(*swarm, connection, OutboundFailureEvent{peer, connection, id, std::move(failure)});
      co_return;
    }
    co_await swarm->event_room(connection);
    // A named message rather than a temporary: g++ 12 takes the temporary's variant
    // for one that may hold an uninitialised InboundRequest.
    Message answered{peer, connection, OutboundResponse{id, std::move(*result)}};
    self->emit_on(*swarm, connection, std::move(answered));
  }

  static quorbelle::io::Task<void> serve_inbound(Self self, std::shared_ptr<Swarm> swarm, InboundStream in,
                                                 RequestId id, std::shared_ptr<void> hold) {
    auto& clock = *self->clock_;
    auto deadline = clock.now() + self->config_.request_timeout;
    std::optional<InboundFailure> failure;
    auto remaining = [&] {
      auto left = deadline - clock.now();
      return left > quorbelle::runtime::Duration::zero() ? left : quorbelle::runtime::Duration::zero();
    };
    // Counted down however the exchange ends, cancellation included.
    struct Release {
      Release(Behaviour& b, ConnectionId c) : behaviour(&b), connection(c) {}
      Release(const Release&) = delete;
      Release& operator=(const Release&) = delete;
      ~Release() { now(); }
      void now() {
        if (behaviour) behaviour->release(connection);
        behaviour = nullptr;
      }
      Behaviour* behaviour;
      ConnectionId connection;
    } release(*self, in.connection_id);
    auto finish = [&]() -> quorbelle::io::Task<void> {
      release.now();
      hold.reset();
      co_await swarm->event_room(in.connection_id);
      if (failure) {
        self->emit_on(*swarm, in.connection_id, InboundFailureEvent{in.peer, in.connection_id, id, std::move(*failure)});
      } else {
        self->emit_on(*swarm, in.connection_id, ResponseSent{in.peer, in.connection_id, id});
      }
    };

    auto request = co_await quorbelle::runtime::timeout(clock, remaining(),
                                                        Codec::read_request(in.protocol, *in.stream));
    if (!request) {
      failure = detail::inbound_failure(request.error());
      co_await finish();
      co_return;
    }

    // Room on this connection first: while its answers in flight are at their
    // bound, the request waits for the peer to read them (a peer that never
    // reads makes its own requests time out, and nobody else's).
    AnswerShare share(*self, in.connection_id, in.peer);
    auto& node = *self->config_.node_answers;
    auto node_full = [&] { return node.bytes >= node.max_bytes || node.preparing >= node.max_preparing; };
    auto refuse = [&] {
      quorbelle::log::debug(kLogTarget, "Refusing inbound request {} from {}: answers in flight at the node's bound",
                            id, in.peer.to_string());
      failure = InboundFailure{InboundFailure::Kind::kIo,
                               quorbelle::Error(quorbelle::ErrorCode::kResourceExhausted,
                                                "answers in flight at the node's bound")};
    };
    if (node_full()) {
      refuse();
      co_await finish();
      co_return;
    }
    // In the order the requests came: a newcomer queues behind those waiting
    // (a requester that reads its answers in order must get them in order).
    for (bool queued = false;; queued = true) {
      auto& room = self->connection_answers_[in.connection_id];
      if ((queued || room.waiting == 0) && self->has_room(room)) break;
      auto wake = room.room;
      ++room.waiting;
      auto woke = co_await quorbelle::runtime::timeout(clock, remaining(), wake->notified());
      --self->connection_answers_[in.connection_id].waiting;
      if (!woke) {
        self->tidy_answers(in.connection_id);
        failure = InboundFailure{InboundFailure::Kind::kTimeout, {}};
        co_await finish();
        co_return;
      }
    }
    // Then room in the peer's share, over all its connections and the members,
    // in the same order: a peer that does not read waits for itself however
    // many connections it opens, and the node's budget stays for the others.
    for (bool queued = false;; queued = true) {
      auto& mine = node.peers[in.peer];
      if ((queued || mine.waiting == 0) && node.peer_has_room(mine)) break;
      auto wake = mine.room;
      ++mine.waiting;
      auto woke = co_await quorbelle::runtime::timeout(clock, remaining(), wake->notified());
      --node.peers[in.peer].waiting;
      if (!woke) {
        node.tidy_peer(in.peer);
        self->tidy_answers(in.connection_id);
        failure = InboundFailure{InboundFailure::Kind::kTimeout, {}};
        co_await finish();
        co_return;
      }
    }
    if (node_full()) {
      node.tidy_peer(in.peer);
      self->tidy_answers(in.connection_id);
      refuse();
      co_await finish();
      co_return;
    }
    share.start_preparing();
    // Room left: the next in line may go on too.
    self->tidy_answers(in.connection_id);
    node.tidy_peer(in.peer);

    auto answer = std::make_shared<detail::PendingAnswer<Response>>();
    auto& watchers = self->answers_[in.connection_id];
    watchers.push_back(answer);
    if (swarm->connections_of(in.peer).empty()) answer->connection_closed = true;
    co_await swarm->event_room(in.connection_id);
    {
      auto guard = std::make_shared<detail::ChannelGuard<Response>>();
      guard->answer = answer;
      self->emit_on(*swarm, in.connection_id,
                    Message{in.peer, in.connection_id, InboundRequest{id, std::move(*request), Channel(std::move(guard))}});
    }
    // The owner may have answered or dropped the channel right away; otherwise wait.
    while (!answer->response && !answer->channel_dropped && !answer->connection_closed) {
      auto woke = co_await quorbelle::runtime::timeout(clock, remaining(), answer->wake.notified());
      if (!woke) break;
    }
    answer->finished = true;
    self->forget(in.connection_id, answer);
    if (answer->connection_closed && !answer->response) {
      failure = InboundFailure{InboundFailure::Kind::kConnectionClosed, {}};
    } else if (!answer->response) {
      failure = answer->channel_dropped ? InboundFailure{InboundFailure::Kind::kResponseOmission, {}}
                                        : InboundFailure{InboundFailure::Kind::kTimeout, {}};
      // The stream is dropped with the task, which resets it.
    } else {
      const std::size_t size = detail::weigh_answer(*answer->response);
      if (node.bytes > 0 && size > node.max_bytes - std::min(node.bytes, node.max_bytes)) {
        // Made already, but kept no longer: the node holds its bound of answers
        // that peers have not read.
        answer->response.reset();
        refuse();
      } else {
        // From prepared to being written in one step: no other request sees
        // the room between the two.
        share.start_writing(size);
        share.end_preparing();
        auto written = co_await quorbelle::runtime::timeout(
            clock, remaining(), Codec::write_response(in.protocol, *in.stream, std::move(*answer->response)));
        if (!written) failure = detail::inbound_failure(written.error());
      }
    }
    share.end();
    co_await finish();
  }

  // One inbound exchange's share of the answers in flight, given back however
  // the exchange ends (cancellation included).
  class AnswerShare {
   public:
    AnswerShare(Behaviour& b, ConnectionId c, PeerId peer) : behaviour_(b), connection_(c), peer_(std::move(peer)) {}
    AnswerShare(const AnswerShare&) = delete;
    AnswerShare& operator=(const AnswerShare&) = delete;
    ~AnswerShare() { end(); }
    void start_preparing() {
      auto& node = *behaviour_.config_.node_answers;
      ++behaviour_.connection_answers_[connection_].preparing;
      ++node.preparing;
      ++node.peers[peer_].preparing;
      preparing_ = true;
    }
    void end_preparing() {
      if (!preparing_) return;
      preparing_ = false;
      auto& node = *behaviour_.config_.node_answers;
      --behaviour_.connection_answers_[connection_].preparing;
      --node.preparing;
      --node.peers[peer_].preparing;
      behaviour_.room_freed(connection_);
      node.tidy_peer(peer_);
    }
    void start_writing(std::size_t bytes) {
      auto& node = *behaviour_.config_.node_answers;
      behaviour_.connection_answers_[connection_].bytes += bytes;
      node.bytes += bytes;
      node.peers[peer_].bytes += bytes;
      bytes_ = bytes;
      writing_ = true;
    }
    void end() {
      end_preparing();
      if (!writing_) return;
      writing_ = false;
      auto& node = *behaviour_.config_.node_answers;
      behaviour_.connection_answers_[connection_].bytes -= bytes_;
      node.bytes -= bytes_;
      node.peers[peer_].bytes -= bytes_;
      behaviour_.room_freed(connection_);
      node.tidy_peer(peer_);
    }

   private:
    Behaviour& behaviour_;
    ConnectionId connection_;
    PeerId peer_;
    bool preparing_ = false;
    bool writing_ = false;
    std::size_t bytes_ = 0;
  };

  // Wakes the oldest request waiting for room on the connection when there is
  // room (it passes the wake-up on when room is left), and forgets a connection
  // with nothing in flight.
  void room_freed(ConnectionId connection) { tidy_answers(connection); }
  void tidy_answers(ConnectionId connection) {
    tidy_answers_of(connection_answers_, connection, [this](const auto& a) { return has_room(a); });
  }
  bool has_room(const detail::ConnectionAnswers& a) const {
    return a.bytes < config_.max_answer_bytes_per_connection && a.preparing < config_.max_preparing_per_connection;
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
  RequestId last_request_id_ = 0;
  std::unordered_map<PeerId, std::vector<Queued>> waiting_for_connection_;
  std::map<ConnectionId, std::size_t> streams_;
  std::set<RequestId> outbound_in_flight_;
  std::map<ConnectionId, std::vector<std::weak_ptr<detail::PendingAnswer<Response>>>> answers_;
  std::map<ConnectionId, detail::ConnectionAnswers> connection_answers_;
};

}  // namespace p2p::request_response
