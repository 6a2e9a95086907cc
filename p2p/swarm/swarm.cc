#include "p2p/swarm/swarm.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log/log.h"

namespace p2p {

namespace asio = boost::asio;
namespace log = quorbelle::log;
using namespace boost::asio::experimental::awaitable_operators;

struct Swarm::Connection {
  Connection(ConnectionId i, PeerId p, ConnectedPoint e, std::shared_ptr<yamux::Session> s)
      : id(i), peer(std::move(p)), endpoint(std::move(e)), session(std::move(s)) {}
  ConnectionId id;
  PeerId peer;
  ConnectedPoint endpoint;
  std::shared_ptr<yamux::Session> session;
  std::size_t negotiating = 0;
  bool closed_by_us = false;
  std::optional<Error> local_cause;
  bool removed = false;
};

struct Swarm::PendingDial {
  ConnectionId id;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  bool aborted = false;
};

struct Swarm::Listener {
  ListenerId id;
  std::unique_ptr<TransportListener> impl;
  std::vector<Multiaddr> addresses;
  bool closed = false;
};

namespace {

// Runs `on_expire` after `after` unless disarmed first. The timer's handler holds
// only the shared flag, so an expired or disarmed guard keeps nothing alive.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::chrono::milliseconds after, std::function<void()> on_expire)
      : timer_(std::make_shared<asio::steady_timer>(executor, after)), state_(std::make_shared<State>()) {
    state_->on_expire = std::move(on_expire);
    timer_->async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->disarmed) return;
      state->expired = true;
      if (state->on_expire) state->on_expire();
    });
  }
  ~Deadline() { disarm(); }
  void disarm() {
    state_->disarmed = true;
    state_->on_expire = nullptr;
    timer_->cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool disarmed = false;
    bool expired = false;
    std::function<void()> on_expire;
  };
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<State> state_;
};

Error timeout_error(const char* what, std::chrono::milliseconds limit) {
  return Error(ErrorCode::kTimeout, fmt::format("{} timed out after {} ms", what, limit.count()));
}

}  // namespace

std::shared_ptr<Swarm> Swarm::create(asio::any_io_executor executor, PeerId local_peer,
                                     std::unique_ptr<Transport> transport, std::shared_ptr<Upgrader> upgrader,
                                     SwarmConfig config) {
  return std::shared_ptr<Swarm>(
      new Swarm(std::move(executor), std::move(local_peer), std::move(transport), std::move(upgrader), config));
}

Swarm::Swarm(asio::any_io_executor executor, PeerId local_peer, std::unique_ptr<Transport> transport,
             std::shared_ptr<Upgrader> upgrader, SwarmConfig config)
    : executor_(executor),
      local_peer_(std::move(local_peer)),
      transport_(std::move(transport)),
      upgrader_(std::move(upgrader)),
      config_(config),
      events_ready_(executor) {}

Swarm::~Swarm() = default;

void Swarm::add_behaviour(std::shared_ptr<Behaviour> behaviour) {
  for (auto& protocol : behaviour->protocols()) {
    if (protocol_owner_.emplace(protocol, behaviour).second) protocol_list_.push_back(protocol);
  }
  behaviours_.push_back(behaviour);
  behaviour->on_attached(*this);
}

// ------------------------------------------------------------------ events

void Swarm::push(SwarmEvent event) {
  events_.push_back(std::move(event));
  events_ready_.notify_all();
}

void Swarm::emit(BehaviourEvent event) { push(std::move(event)); }

Task<SwarmEvent> Swarm::next_event() {
  auto self = shared_from_this();
  while (events_.empty()) co_await events_ready_.wait();
  SwarmEvent event = std::move(events_.front());
  events_.pop_front();
  co_return event;
}

std::optional<SwarmEvent> Swarm::try_next_event() {
  if (events_.empty()) return std::nullopt;
  SwarmEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// ------------------------------------------------------------------ listening

Result<ListenerId> Swarm::listen_on(const Multiaddr& address) {
  if (shut_down_) return Error(ErrorCode::kClosed, "swarm is shut down");
  ListenerId id = ++last_listener_id_;
  auto impl = transport_->listen(address, id);
  if (!impl) return impl.error();
  auto listener = std::make_shared<Listener>();
  listener->id = id;
  listener->impl = std::move(*impl);
  listener->addresses = listener->impl->addresses();
  listeners_.emplace(id, listener);
  for (const auto& addr : listener->addresses) push(NewListenAddr{id, addr});
  asio::co_spawn(executor_, accept_loop(listener), asio::detached);
  return id;
}

bool Swarm::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  auto listener = it->second;
  listeners_.erase(it);
  listener->closed = true;
  listener->impl->close();
  for (const auto& addr : listener->addresses) push(ExpiredListenAddr{id, addr});
  push(ListenerClosed{id, listener->addresses, std::nullopt});
  return true;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : listeners_) out.insert(out.end(), l->addresses.begin(), l->addresses.end());
  return out;
}

Task<void> Swarm::accept_loop(std::shared_ptr<Listener> listener) {
  auto self = shared_from_this();
  while (!listener->closed) {
    auto raw = co_await listener->impl->accept();
    if (listener->closed) break;
    if (!raw) {
      push(ListenerError{listener->id, raw.error()});
      // Out of descriptors and the like: pause instead of spinning on the error.
      asio::steady_timer pause(executor_, std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ConnectionId id = next_connection_id();
    auto limit = config_.limits.max_pending_incoming;
    if (limit && pending_incoming_ >= *limit) {
      raw->abort();
      push(IncomingConnectionError{id, raw->local_addr, raw->remote_addr,
                                   Error(ErrorCode::kResourceExhausted,
                                         fmt::format("connection denied: pending incoming limit {} reached", *limit))});
      continue;
    }
    push(IncomingConnection{id, raw->local_addr, raw->remote_addr});
    ++pending_incoming_;
    asio::co_spawn(executor_, inbound_upgrade(id, std::move(*raw)), asio::detached);
  }
}

Task<void> Swarm::inbound_upgrade(ConnectionId id, RawConnection raw) {
  auto self = shared_from_this();
  Multiaddr local = raw.local_addr;
  Multiaddr remote = raw.remote_addr;
  Deadline deadline(executor_, config_.upgrade_timeout, raw.abort);
  auto up = co_await upgrader_->upgrade(std::move(raw), Role::kListener);
  deadline.disarm();
  --pending_incoming_;
  if (!up) {
    Error error = deadline.expired() ? timeout_error("connection upgrade", config_.upgrade_timeout) : up.error();
    log::debug(kSwarmLogTarget, "incoming connection from {} failed: {}", remote.to_string(), error.message());
    push(IncomingConnectionError{id, local, remote, error});
    co_return;
  }
  std::optional<std::string> denied;
  if (shut_down_) denied = "swarm is shut down";
  if (!denied) denied = denied_established(up->peer, false);
  if (denied) {
    up->session->close();
    push(IncomingConnectionError{id, local, remote,
                                 Error(ErrorCode::kResourceExhausted, "connection denied: " + *denied)});
    co_return;
  }
  establish(id, std::move(*up), ConnectedPoint::listener(local, remote));
}

// ------------------------------------------------------------------ dialing

bool Swarm::is_dialing(const PeerId& peer) const {
  return std::any_of(pending_dials_.begin(), pending_dials_.end(),
                     [&](const auto& entry) { return entry.second->peer == peer; });
}

Result<ConnectionId, DialError> Swarm::dial(DialOpts opts) {
  ConnectionId id = next_connection_id();
  auto fail = [&](DialError error) -> Result<ConnectionId, DialError> {
    OutgoingConnectionError event{id, opts.peer, error};
    for (auto& b : behaviours_) b->on_dial_failure(event);
    return error;
  };
  if (opts.peer && *opts.peer == local_peer_) {
    DialError e{DialError::Kind::kLocalPeerId};
    return fail(e);
  }
  if (opts.peer) {
    bool connected = is_connected(*opts.peer);
    bool dialing = is_dialing(*opts.peer);
    bool ok = true;
    switch (opts.condition) {
      case PeerCondition::kAlways: break;
      case PeerCondition::kDisconnected: ok = !connected; break;
      case PeerCondition::kNotDialing: ok = !dialing; break;
      case PeerCondition::kDisconnectedAndNotDialing: ok = !connected && !dialing; break;
    }
    if (!ok) {
      DialError e{DialError::Kind::kDialConditionFalse};
      e.condition = opts.condition;
      return fail(e);
    }
  }
  std::vector<Multiaddr> addresses;
  auto add = [&](const Multiaddr& a) {
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  };
  for (const auto& a : opts.addresses) add(a);
  if (opts.peer && opts.extend_addresses_through_behaviour) {
    for (auto& b : behaviours_) {
      for (const auto& a : b->addresses_of_peer(*opts.peer)) add(a);
    }
  }
  if (addresses.empty()) return fail(DialError{DialError::Kind::kNoAddresses});
  auto limit = config_.limits.max_pending_outgoing;
  if (shut_down_ || (limit && pending_dials_.size() >= *limit)) {
    DialError e{DialError::Kind::kDenied};
    e.cause = shut_down_ ? "swarm is shut down" : fmt::format("pending outgoing limit {} reached", *limit);
    return fail(e);
  }
  auto pending = std::make_shared<PendingDial>();
  pending->id = id;
  pending->peer = opts.peer;
  pending->addresses = std::move(addresses);
  pending_dials_.emplace(id, pending);
  push(Dialing{opts.peer, id});
  asio::co_spawn(executor_, run_dial(pending), asio::detached);
  return id;
}

Task<Result<UpgradedConnection>> Swarm::dial_one(Multiaddr address) {
  auto self = shared_from_this();
  auto started = std::chrono::steady_clock::now();
  asio::steady_timer timer(executor_, config_.upgrade_timeout);
  auto raced = co_await (transport_->dial(address) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return timeout_error("dial", config_.upgrade_timeout);
  auto raw = std::move(std::get<0>(raced));
  if (!raw) co_return raw.error();
  auto left = config_.upgrade_timeout -
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  Deadline deadline(executor_, std::max(left, std::chrono::milliseconds(1)), raw->abort);
  auto up = co_await upgrader_->upgrade(std::move(*raw), Role::kDialer);
  deadline.disarm();
  if (!up && deadline.expired()) co_return timeout_error("connection upgrade", config_.upgrade_timeout);
  co_return up;
}

struct Swarm::DialAttempts {
  explicit DialAttempts(const asio::any_io_executor& ex) : changed(ex) {}
  std::size_t next = 0;
  std::size_t running = 0;
  std::optional<std::pair<Multiaddr, UpgradedConnection>> winner;
  std::vector<std::pair<Multiaddr, Error>> errors;
  Notify changed;
};

Task<void> Swarm::attempt_dial(std::shared_ptr<Swarm> self, std::shared_ptr<DialAttempts> attempts,
                               std::shared_ptr<PendingDial> dial, Multiaddr address) {
  auto result = co_await self->dial_one(address);
  --attempts->running;
  if (result) {
    if (attempts->winner || dial->aborted) {
      result->session->close();  // a slower address of a dial already won
    } else {
      attempts->winner.emplace(std::move(address), std::move(*result));
    }
  } else {
    attempts->errors.emplace_back(std::move(address), result.error());
  }
  attempts->changed.notify_all();
}

Task<void> Swarm::run_dial(std::shared_ptr<PendingDial> dial) {
  auto self = shared_from_this();
  auto attempts = std::make_shared<DialAttempts>(executor_);
  auto launch = [&] {
    while (!attempts->winner && !dial->aborted && attempts->running < config_.dial_concurrency &&
           attempts->next < dial->addresses.size()) {
      ++attempts->running;
      asio::co_spawn(executor_, attempt_dial(self, attempts, dial, dial->addresses[attempts->next++]), asio::detached);
    }
  };
  launch();
  while (!attempts->winner && !dial->aborted && (attempts->running > 0 || attempts->next < dial->addresses.size())) {
    co_await attempts->changed.wait();
    launch();
  }
  pending_dials_.erase(dial->id);

  auto report = [&](DialError error) {
    log::debug(kSwarmLogTarget, "dial {} failed: {}", dial->id, error.to_string());
    OutgoingConnectionError event{dial->id, dial->peer, std::move(error)};
    for (auto& b : behaviours_) b->on_dial_failure(event);
    push(std::move(event));
  };
  if (!attempts->winner) {
    if (dial->aborted) {
      report(DialError{DialError::Kind::kAborted});
    } else {
      DialError e{DialError::Kind::kTransport};
      e.transport_errors = std::move(attempts->errors);
      report(std::move(e));
    }
    co_return;
  }
  auto [address, up] = std::move(*attempts->winner);
  if (dial->aborted || shut_down_) {
    up.session->close();
    report(DialError{DialError::Kind::kAborted});
    co_return;
  }
  if (dial->peer && up.peer != *dial->peer) {
    up.session->close();
    DialError e{DialError::Kind::kWrongPeerId};
    e.obtained = up.peer;
    e.endpoint = ConnectedPoint::dialer(address);
    report(std::move(e));
    co_return;
  }
  if (up.peer == local_peer_) {
    up.session->close();
    DialError e{DialError::Kind::kLocalPeerId};
    e.endpoint = ConnectedPoint::dialer(address);
    report(std::move(e));
    co_return;
  }
  if (auto denied = denied_established(up.peer, true)) {
    up.session->close();
    DialError e{DialError::Kind::kDenied};
    e.cause = *denied;
    report(std::move(e));
    co_return;
  }
  establish(dial->id, std::move(up), ConnectedPoint::dialer(address));
}

std::optional<std::string> Swarm::denied_established(const PeerId& peer, bool outbound) const {
  const auto& l = config_.limits;
  std::uint32_t in = 0, out = 0;
  for (const auto& [id, c] : connections_) (c->endpoint.is_dialer() ? out : in)++;
  if (outbound && l.max_established_outgoing && out >= *l.max_established_outgoing) {
    return fmt::format("established outgoing limit {} reached", *l.max_established_outgoing);
  }
  if (!outbound && l.max_established_incoming && in >= *l.max_established_incoming) {
    return fmt::format("established incoming limit {} reached", *l.max_established_incoming);
  }
  if (l.max_established_total && in + out >= *l.max_established_total) {
    return fmt::format("established total limit {} reached", *l.max_established_total);
  }
  if (l.max_established_per_peer) {
    auto it = by_peer_.find(peer);
    if (it != by_peer_.end() && it->second.size() >= *l.max_established_per_peer) {
      return fmt::format("established per-peer limit {} reached", *l.max_established_per_peer);
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ connections

void Swarm::establish(ConnectionId id, UpgradedConnection up, ConnectedPoint endpoint) {
  auto connection = std::make_shared<Connection>(id, up.peer, std::move(endpoint), std::move(up.session));
  connections_.emplace(id, connection);
  auto& ids = by_peer_[connection->peer];
  ids.push_back(id);
  ConnectionEstablished event{connection->peer, id, connection->endpoint, static_cast<std::uint32_t>(ids.size())};
  log::debug(kSwarmLogTarget, "connection established: {}", event.to_string());
  for (auto& b : behaviours_) b->on_connection_established(event);
  push(std::move(event));
  asio::co_spawn(executor_, serve_inbound_streams(connection), asio::detached);
  asio::co_spawn(executor_, watch_connection(connection), asio::detached);

  // Idle check: holds only a weak reference, so a closed connection ends it.
  std::weak_ptr<Connection> weak = connection;
  auto timeout = config_.idle_connection_timeout;
  auto interval = std::clamp(timeout / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(30000));
  std::weak_ptr<Swarm> weak_swarm = shared_from_this();
  asio::co_spawn(
      executor_,
      [weak, weak_swarm, timeout, interval, executor = executor_]() -> Task<void> {
        asio::steady_timer timer(executor);
        auto idle_since = std::chrono::steady_clock::now();
        for (;;) {
          timer.expires_after(interval);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          auto c = weak.lock();
          auto swarm = weak_swarm.lock();
          if (!c || !swarm || c->removed || c->session->is_closed()) co_return;
          auto now = std::chrono::steady_clock::now();
          if (c->session->num_streams() > 0 || c->negotiating > 0) {
            idle_since = now;
          } else if (now - idle_since >= timeout) {
            swarm->close_with(c, Error(ErrorCode::kTimeout, "KeepAliveTimeout"));
            co_return;
          }
        }
      },
      asio::detached);
}

Task<void> Swarm::watch_connection(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  Error reason = co_await connection->session->wait_closed();
  connection->removed = true;
  connections_.erase(connection->id);
  std::uint32_t remaining = 0;
  if (auto it = by_peer_.find(connection->peer); it != by_peer_.end()) {
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), connection->id), ids.end());
    remaining = static_cast<std::uint32_t>(ids.size());
    if (ids.empty()) by_peer_.erase(it);
  }
  std::optional<Error> cause;
  if (connection->closed_by_us) {
    cause = connection->local_cause;
  } else {
    cause = reason;
  }
  ConnectionClosed event{connection->peer, connection->id, connection->endpoint, remaining, cause};
  log::debug(kSwarmLogTarget, "connection closed: {}", event.to_string());
  for (auto& b : behaviours_) b->on_connection_closed(event);
  push(std::move(event));
}

void Swarm::close_with(const std::shared_ptr<Connection>& connection, std::optional<Error> cause) {
  if (connection->closed_by_us || connection->removed) return;
  connection->closed_by_us = true;
  connection->local_cause = std::move(cause);
  connection->session->close();
}

bool Swarm::is_connected(const PeerId& peer) const { return by_peer_.count(peer) != 0; }

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [peer, ids] : by_peer_) out.push_back(peer);
  return out;
}

std::vector<ConnectionId> Swarm::connections_of(const PeerId& peer) const {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return {};
  return it->second;
}

bool Swarm::disconnect_peer_id(const PeerId& peer) {
  auto ids = connections_of(peer);
  for (auto id : ids) close_connection(id);
  return !ids.empty();
}

bool Swarm::close_connection(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  close_with(it->second, std::nullopt);
  return true;
}

Task<void> Swarm::serve_inbound_streams(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  for (;;) {
    auto stream = co_await connection->session->accept_stream();
    if (!stream) co_return;
    if (connection->negotiating >= config_.max_negotiating_inbound_streams) {
      log::debug(kSwarmLogTarget, "dropping inbound stream of {}: {} already negotiating",
                 connection->peer.to_string(), connection->negotiating);
      (*stream)->reset();
      continue;
    }
    ++connection->negotiating;
    asio::co_spawn(executor_, negotiate_inbound(connection, std::move(*stream)), asio::detached);
  }
}

Task<void> Swarm::negotiate_inbound(std::shared_ptr<Connection> connection, std::unique_ptr<yamux::Stream> stream) {
  auto self = shared_from_this();
  auto protocols = protocol_list_;
  auto* raw = stream.get();
  Deadline deadline(executor_, config_.stream_negotiation_timeout, [raw] { raw->reset(); });
  auto chosen = co_await multistream::listener_select(*stream, std::span<const std::string>(protocols));
  deadline.disarm();
  --connection->negotiating;
  if (!chosen) {
    log::debug(kSwarmLogTarget, "inbound stream negotiation with {} failed: {}", connection->peer.to_string(),
               chosen.error().message());
    co_return;  // dropping the stream resets it
  }
  auto owner = protocol_owner_.find(*chosen);
  if (owner == protocol_owner_.end()) co_return;
  owner->second->on_inbound_stream(InboundStream{connection->peer, connection->id, *chosen, std::move(stream)});
}

Task<Result<multistream::Negotiated>> Swarm::open_stream(const PeerId& peer, std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) co_return Error(ErrorCode::kNotFound, "peer not connected: " + peer.to_string());
  // The newest connection that still takes streams.
  std::shared_ptr<yamux::Session> session;
  for (auto id = it->second.rbegin(); id != it->second.rend(); ++id) {
    auto& c = connections_.at(*id);
    if (!c->session->is_closed() && !c->closed_by_us) {
      session = c->session;
      break;
    }
  }
  if (!session) co_return Error(ErrorCode::kClosed, "no open connection to " + peer.to_string());
  auto stream = session->open_stream();
  if (!stream) co_return stream.error();
  co_return co_await multistream::dialer_select(std::unique_ptr<quorbelle::io::AsyncStream>(std::move(*stream)),
                                                std::move(protocols), true);
}

// ------------------------------------------------------------------ misc

void Swarm::add_external_address(const Multiaddr& address) { external_.insert(address); }
void Swarm::remove_external_address(const Multiaddr& address) { external_.erase(address); }

void Swarm::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  std::vector<ListenerId> ids;
  for (const auto& [id, l] : listeners_) ids.push_back(id);
  for (auto id : ids) remove_listener(id);
  for (auto& [id, d] : pending_dials_) d->aborted = true;
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [id, c] : connections_) all.push_back(c);
  for (auto& c : all) close_with(c, std::nullopt);
}

}  // namespace p2p
