/*
 * Dials, listens, upgrades sockets to multiplexed connections and hands their streams to
 * behaviours, while the owner reads what happened from one event queue. An accepted socket goes
 * through accept_loop and inbound_upgrade, a dial through run_dial; both meet in establish, which
 * starts serve_connection, and that task ends in remove. Events enter through stage and leave
 * through run_pass. There are no locks: the tasks run on one strand, which callers must share, so
 * state holds still between two co_awaits and has to be checked again after one.
 */
#include "p2p/swarm/swarm.h"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/io/block_cache.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/semaphore.h"
#include "core/runtime/timeout.h"

namespace p2p {

namespace asio = boost::asio;
namespace log = quorbelle::log;
namespace runtime = quorbelle::runtime;
using namespace boost::asio::experimental::awaitable_operators;

// What the owner has not yet taken of one connection's events.
struct Swarm::EventBudget {
  // Raised by push and lowered by take_ready, so an event counts while it is staged as well as
  // when it is ready. Queued events share the budget, which lets them count down after the
  // connection is gone.
  std::size_t queued = 0;
  runtime::Notify room;  // an event of the connection was taken
};

// Shared by the connection and its KeptStreams, so a stream that outlives the connection still has
// a counter to lower.
struct Swarm::StreamUse {
  std::size_t live = 0;
  // One opened or ended since the idle check last looked.
  bool changed = false;
};

// Hands every call to the stream below; counts itself on its connection while
// it lives, whatever the connection's own fate.
class Swarm::KeptStream final : public MuxedStream {
 public:
  KeptStream(std::unique_ptr<quorbelle::io::AsyncStream> inner, MuxedStream* muxed, std::shared_ptr<StreamUse> use)
      : inner_(std::move(inner)), muxed_(muxed), use_(std::move(use)) {
    ++use_->live;
    use_->changed = true;
  }
  ~KeptStream() override {
    --use_->live;
    // Marked at the end too, so that a stream which lived wholly between two sweeps restarts the
    // idle time.
    use_->changed = true;
  }
  KeptStream(const KeptStream&) = delete;
  KeptStream& operator=(const KeptStream&) = delete;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override { return inner_->read_some(buffer); }
  Task<Status> write_all(ByteView data) override { return inner_->write_all(data); }
  Task<Status> close_write() override { return inner_->close_write(); }
  Task<Status> write_vectored(std::span<const ByteView> pieces) override { return inner_->write_vectored(pieces); }
  Task<Status> write_consumable(std::span<std::uint8_t> data) override { return inner_->write_consumable(data); }
  Task<Status> wait_readable() override { return inner_->wait_readable(); }
  bool maybe_readable() override { return inner_->maybe_readable(); }
  std::size_t read_ready(std::span<std::uint8_t> buffer) override { return inner_->read_ready(buffer); }
  void reset() override {
    // inner_ is held as a plain AsyncStream, so the reset goes past it to the muxer's stream. The
    // raw pointer is good for as long as inner_ owns that stream, directly or through a wrapper.
    if (muxed_) muxed_->reset();
  }

 private:
  std::unique_ptr<quorbelle::io::AsyncStream> inner_;
  MuxedStream* muxed_;  // the muxer's stream inside inner_ (or inner_ itself)
  std::shared_ptr<StreamUse> use_;
};

// One established connection. It is in connections_ and by_peer_ until remove takes it out, but
// waiting coroutines may hold it longer; they look at `removed` when they resume.
struct Swarm::Connection {
  Connection(ConnectionId i, PeerId p, ConnectedPoint e, std::shared_ptr<MuxedConnection> s, std::size_t commands)
      : id(i), peer(std::move(p)), endpoint(std::move(e)), session(std::move(s)), opening(commands) {}
  ConnectionId id;
  PeerId peer;
  ConnectedPoint endpoint;
  std::shared_ptr<MuxedConnection> session;
  std::size_t negotiating = 0;  // inbound streams being negotiated
  std::size_t exchanges = 0;    // holds of exchanges in flight
  std::size_t kept = 0;         // keep-alive holds
  std::shared_ptr<StreamUse> streams = std::make_shared<StreamUse>();
  bool closing = false;         // closed by us, go-away on its way
  // What ConnectionClosed reports when the close was ours: empty for a close the owner asked for,
  // the idle error for one by sweep_idle.
  std::optional<Error> local_cause;
  bool removed = false;
  runtime::TimePoint idle_since{};
  std::shared_ptr<EventBudget> budget = std::make_shared<EventBudget>();
  runtime::Semaphore opening;  // outbound stream openings in flight
};

// Shared by run_dial, its attempts and pending_dials_. shutdown sets both flags from outside:
// `aborted` stops further attempts, `reported` keeps run_dial from telling the outcome a second
// time.
struct Swarm::PendingDial {
  ConnectionId id;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  bool new_port = false;
  bool aborted = false;
  bool reported = false;  // its outcome was told (shutdown tells it at once)
};

// `addresses` is what the owner has been told of and not yet told expired, so the two watchers
// compare against it and change it together with the events they push.
struct Swarm::Listener {
  ListenerId id;
  std::unique_ptr<TransportListener> impl;
  std::vector<Multiaddr> addresses;
  bool closed = false;
};

// State of one dial's race. `next` indexes the first address not yet started and `running` counts
// the attempts under way; an attempt that ends signals `changed`, so that run_dial can start
// another or stop.
struct Swarm::DialAttempts {
  std::size_t next = 0;
  std::size_t running = 0;
  std::optional<std::pair<Multiaddr, UpgradedConnection>> winner;
  std::vector<std::pair<Multiaddr, Error>> errors;
  runtime::Notify changed;
};

namespace {

Error timeout_error(const char* what, std::chrono::milliseconds limit) {
  return Error(ErrorCode::kTimeout, fmt::format("{} timed out after {} ms", what, limit.count()));
}

// The upgrade's own time limit ran out, as opposed to one inside it (a QUIC
// handshake's, say), whose error already says what timed out and when.
bool upgrade_limit_passed(const Error& error) {
  return error.code() == ErrorCode::kTimeout && error.message() == runtime::kTimeoutText;
}

// The upgrader's work, or nothing more for a connection that came secured.
Task<Result<UpgradedConnection>> upgrade(std::shared_ptr<Upgrader> upgrader, RawConnection raw, Role role) {
  if (raw.secured) co_return co_await raw.secured();
  co_return co_await upgrader->upgrade(std::move(raw), role);
}

// Runs connecting and upgrading as one task, so the single time limit in dial_one spans both and
// cancelling it drops whichever is in progress. The transport is taken by reference: the caller
// keeps the swarm, and with it the transport, alive.
Task<Result<UpgradedConnection>> connect_and_upgrade(Transport& transport, std::shared_ptr<Upgrader> upgrader,
                                                     Multiaddr address, bool new_port) {
  // Named first: g++ 12 miscompiles a co_await of a conditional expression.
  Task<Result<RawConnection>> dialling = new_port ? transport.dial_from_new_port(address) : transport.dial(address);
  auto raw = co_await std::move(dialling);
  if (!raw) co_return raw.error();
  co_return co_await upgrade(std::move(upgrader), std::move(*raw), Role::kDialer);
}

// Gives a session that was closed (go-away queued) `limit` to end; a remote that
// stopped reading would otherwise hold its writer, and the socket, for ever.
Task<void> close_within(runtime::Clock& clock, std::shared_ptr<MuxedConnection> session,
                        std::chrono::milliseconds limit) {
  auto raced = co_await (session->wait_closed() || clock.sleep(limit));
  // The || cancels the side that lost. The session is cut off only when the sleep came first and
  // ran its full time: a sleep that failed, as on cancellation, leaves it alone.
  if (raced.index() == 1 && std::get<1>(raced) && !session->is_closed()) {
    log::debug(kSwarmLogTarget, "connection did not close within {} ms; cutting it off", limit.count());
    session->abort(Error(ErrorCode::kTimeout, "close timed out"));
  }
}

}  // namespace

// Makes two handles with separate counts. Tasks use the inner one through shared_from_this, so
// they keep the object alive without keeping the owner's handle alive; otherwise the sweeper,
// which loops until it is cancelled, would stop the deleter from running at all. The strand lets
// an executor with several threads be used without locks.
std::shared_ptr<Swarm> Swarm::create(asio::any_io_executor executor, PeerId local_peer,
                                     std::unique_ptr<Transport> transport, std::shared_ptr<Upgrader> upgrader,
                                     SwarmConfig config) {
  std::shared_ptr<Swarm> core(new Swarm(runtime::as_strand(executor), std::move(local_peer), std::move(transport),
                                        std::move(upgrader), config));
  core->spawn(idle_sweeper(core));
  if (config.listen_address_poll_interval.count() > 0) core->spawn(listen_address_poller(core));
  // The owner's handle. Its last copy gone, the swarm shuts down; its tasks, which
  // hold `core`, then wind down and let it go.
  return std::shared_ptr<Swarm>(core.get(), [core](Swarm* swarm) mutable {
    swarm->shutdown();
    core.reset();
  });
}

Swarm::Swarm(asio::any_io_executor executor, PeerId local_peer, std::unique_ptr<Transport> transport,
             std::shared_ptr<Upgrader> upgrader, SwarmConfig config)
    : executor_(std::move(executor)),
      local_peer_(std::move(local_peer)),
      transport_(std::move(transport)),
      upgrader_(std::move(upgrader)),
      config_(config),
      clock_(config.clock ? *config.clock : runtime::system_clock()),
      tasks_(executor_) {}

Swarm::~Swarm() = default;

// The first behaviour to name a protocol owns it: a later one's emplace fails and the list gains
// no duplicate. Connections that exist already are not announced to the newcomer here.
void Swarm::add_behaviour(std::shared_ptr<Behaviour> behaviour) {
  for (auto& protocol : behaviour->protocols()) {
    if (protocol_owner_.emplace(protocol, behaviour).second) protocol_list_.push_back(protocol);
  }
  // Its staged events come before those of every behaviour added later (and of
  // names no behaviour has, which stay last).
  std::size_t rank = behaviours_.size();
  behaviour_rank_.emplace(std::string(behaviour->name()), rank);
  // behaviour_stage_ has one queue more than there are behaviours, the last for unknown names.
  // With two behaviours the queues are 0, 1 and 2 (unknown); a third is inserted at 2 and the
  // unknown queue moves to 3.
  behaviour_stage_.insert(behaviour_stage_.begin() + static_cast<std::ptrdiff_t>(rank), std::deque<Queued>{});
  behaviours_.push_back(behaviour);
  // Set before on_attached, so that the behaviour can reach the swarm from inside that call.
  behaviour->swarm_ = weak_from_this();
  behaviour->on_attached(*this);
}

void Swarm::spawn(Task<void> task) { tasks_.spawn(std::move(task)); }

// ------------------------------------------------------------------ events

void Swarm::push(SwarmEvent event, std::shared_ptr<EventBudget> budget) {
  if (budget) ++budget->queued;
  stage(Queued{std::move(event), std::move(budget), false, 0});
}

// For events that remotes or a failing listener can cause without end. They share one cap and are
// dropped beyond it, whereas push queues its event whatever the length.
void Swarm::push_unsolicited(SwarmEvent event) {
  if (queued_unsolicited_ >= config_.unsolicited_event_buffer) {
    // Logs the 1st, 1001st, 2001st drop and so on: the counter is tested before it is raised and
    // printed after.
    if (dropped_events_++ % 1000 == 0) {
      log::debug(kSwarmLogTarget, "owner is not taking events: {} dropped so far", dropped_events_);
    }
    return;
  }
  ++queued_unsolicited_;
  stage(Queued{std::move(event), nullptr, true, 0});
}

void Swarm::stage(Queued queued) {
  // One sequence across the sources lets run_pass put staged events in order of time though they
  // sit in separate queues.
  queued.seq = ++stage_seq_;
  // There is no catch-all overload, so a new event type does not compile until it is given a
  // source here.
  struct Classify {
    Source operator()(const BehaviourEvent&) const { return Source::kBehaviour; }
    Source operator()(const ConnectionEstablished&) const { return Source::kPool; }
    Source operator()(const ConnectionClosed&) const { return Source::kPool; }
    Source operator()(const IncomingConnectionError&) const { return Source::kPool; }
    Source operator()(const OutgoingConnectionError&) const { return Source::kPool; }
    Source operator()(const IncomingConnection&) const { return Source::kTransport; }
    Source operator()(const NewListenAddr&) const { return Source::kTransport; }
    Source operator()(const ExpiredListenAddr&) const { return Source::kTransport; }
    Source operator()(const ListenerClosed&) const { return Source::kTransport; }
    Source operator()(const ListenerError&) const { return Source::kTransport; }
    // Known to the owner the moment it dials.
    Source operator()(const Dialing&) const { return Source::kReady; }
  };
  Source source = std::visit(Classify{}, queued.event);
  if (source == Source::kReady) {
    events_.push_back(std::move(queued));
  } else if (source == Source::kBehaviour) {
    auto it = behaviour_rank_.find(std::get<BehaviourEvent>(queued.event).behaviour);
    std::size_t rank = it == behaviour_rank_.end() ? behaviour_stage_.size() - 1 : it->second;
    behaviour_stage_[rank].push_back(std::move(queued));
  } else {
    pool_transport_stage_.emplace_back(source, std::move(queued));
  }
  events_ready_.notify_one();
}

void Swarm::emit(BehaviourEvent event) { push(std::move(event)); }

void Swarm::emit(ConnectionId connection, BehaviourEvent event) {
  // A connection already gone adds no more than the streams it had left.
  std::shared_ptr<EventBudget> budget;
  if (auto it = connections_.find(connection); it != connections_.end()) budget = it->second->budget;
  push(std::move(event), std::move(budget));
}

// Lets a producer wait until the owner has taken enough of a connection's events. It returns at
// once for a connection that is unknown, and after a removal too, since remove wakes the waiters;
// the shared pointer keeps the budget valid until then.
Task<void> Swarm::event_room(ConnectionId connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) co_return;
  auto c = it->second;
  while (!c->removed && c->budget->queued >= config_.connection_event_buffer) {
    Status woke = co_await c->budget->room.notified();
    if (!woke) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

Task<SwarmEvent> Swarm::next_event() {
  for (;;) {
    if (auto event = try_next_event()) co_return std::move(*event);
    Status woke = co_await events_ready_.notified();
    if (!woke) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

Task<Status> Swarm::wait_event_ready() { co_return co_await events_ready_.notified(); }

std::optional<SwarmEvent> Swarm::try_next_event() {
  std::optional<SwarmEvent> out;
  for (;;) {
    // A staged event takes two passes: the first moves it to events_ and answers kProgress, the
    // second takes it out and answers kEvent.
    Pass pass = run_pass(out);
    if (pass != Pass::kProgress) return out;
  }
}

// events_ must not be empty. Undoes the counts made when the event was pushed, and wakes the
// waiters as a group, since serve_connection and several producers may wait on one budget.
Swarm::Queued Swarm::take_ready() {
  Queued q = std::move(events_.front());
  events_.pop_front();
  if (q.unsolicited) --queued_unsolicited_;
  if (q.budget) {
    --q.budget->queued;
    q.budget->room.notify_waiters();
  }
  return q;
}

// Does one step: hands out a ready event, or moves a single staged event to the ready queue. The
// observer's notes mark the stages of that step and have no part in the choice.
Swarm::Pass Swarm::run_pass(std::optional<SwarmEvent>& out) {
  PollObserver* observer = config_.poll_observer;
  std::uint64_t n = observer ? observer->begin_pass(events_.size()) : 0;
  auto note = [&](PollStep step) {
    if (observer) observer->step(step, n);
  };
  if (!events_.empty()) {
    out = std::move(take_ready().event);
    return Pass::kEvent;
  }

  // Behaviour events that happened before the oldest pool or transport event, the
  // first behaviour's first.
  note(PollStep::kBehaviourPoll);
  // Example: behaviour 0 has an event with sequence 7, behaviour 1 one with 4, and the pool's
  // oldest is 5. The first is passed over as 7 > 5, so the order is 4, 5, 7. With nothing from
  // pool or transport the bound is UINT64_MAX and behaviour 0 goes first: 7, then 4.
  std::uint64_t before =
      pool_transport_stage_.empty() ? UINT64_MAX : pool_transport_stage_.front().second.seq;
  for (auto& staged : behaviour_stage_) {
    if (staged.empty() || staged.front().seq > before) continue;
    note(PollStep::kBehaviourReady);
    note(PollStep::kHandleBehaviourEnter);
    events_.push_back(std::move(staged.front()));
    staged.pop_front();
    note(PollStep::kHandleBehaviourDone);
    return Pass::kProgress;
  }

  note(PollStep::kPoolPoll);
  bool pool = !pool_transport_stage_.empty() && pool_transport_stage_.front().first == Source::kPool;
  if (!pool) note(PollStep::kTransportPoll);
  if (pool_transport_stage_.empty()) return Pass::kIdle;
  note(pool ? PollStep::kPoolReady : PollStep::kTransportReady);
  note(pool ? PollStep::kHandlePoolEnter : PollStep::kHandleTransportEnter);
  events_.push_back(std::move(pool_transport_stage_.front().second));
  pool_transport_stage_.pop_front();
  note(pool ? PollStep::kHandlePoolDone : PollStep::kHandleTransportDone);
  return Pass::kProgress;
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
  spawn(accept_loop(shared_from_this(), listener));
  spawn(watch_listen_addresses(shared_from_this(), listener));
  return id;
}

bool Swarm::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  auto listener = it->second;
  listeners_.erase(it);
  // Set before close(), which ends the pending accept: accept_loop then sees the flag and leaves
  // instead of reporting a ListenerError.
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

// Example: with A and B held and B and C reported now, A is announced as expired and C as new,
// while B causes no event.
void Swarm::refresh_listen_addresses() {
  for (const auto& [id, listener] : listeners_) {
    auto now = listener->impl->addresses();
    auto held = [](const std::vector<Multiaddr>& in, const Multiaddr& addr) {
      return std::find(in.begin(), in.end(), addr) != in.end();
    };
    for (const auto& addr : listener->addresses) {
      if (!held(now, addr)) push(ExpiredListenAddr{id, addr});
    }
    for (const auto& addr : now) {
      if (!held(listener->addresses, addr)) push(NewListenAddr{id, addr});
    }
    listener->addresses = std::move(now);
  }
}

Task<void> Swarm::listen_address_poller(std::shared_ptr<Swarm> self) {
  for (;;) {
    Status slept = co_await self->clock_.sleep(self->config_.listen_address_poll_interval);
    if (!slept || self->shut_down_) co_return;
    self->refresh_listen_addresses();
  }
}

Task<void> Swarm::watch_listen_addresses(std::shared_ptr<Swarm> self, std::shared_ptr<Listener> listener) {
  // Changes come as the kernel reports them; the interval's re-reading stays as
  // the fallback for listeners that do not watch, and for a watcher that failed.
  // Both keep one set, so an address is announced once whichever sees it first.
  for (;;) {
    auto change = co_await listener->impl->next_address_change();
    // Looked at before the result: remove_listener has announced these addresses as expired
    // already, and a change handled now would announce them anew.
    if (listener->closed || self->shut_down_) co_return;
    if (!change) {
      auto code = change.error().code();
      if (code != ErrorCode::kUnsupported && code != ErrorCode::kClosed) {
        self->push_unsolicited(ListenerError{listener->id, change.error()});
      }
      co_return;
    }
    auto& held = listener->addresses;
    auto it = std::find(held.begin(), held.end(), change->address);
    if (change->up && it == held.end()) {
      held.push_back(change->address);
      self->push(NewListenAddr{listener->id, change->address});
    } else if (!change->up && it != held.end()) {
      held.erase(it);
      self->push(ExpiredListenAddr{listener->id, change->address});
    }
  }
}

// Takes sockets one after another, decides whether there is room and leaves the upgrade to a task
// of its own, so one slow remote does not hold up the next.
Task<void> Swarm::accept_loop(std::shared_ptr<Swarm> self, std::shared_ptr<Listener> listener) {
  const auto& limits = self->config_.limits;
  while (!listener->closed) {
    auto raw = co_await listener->impl->accept();
    if (listener->closed) break;
    if (!raw) {
      self->push_unsolicited(ListenerError{listener->id, raw.error()});
      // Out of descriptors and the like: pause instead of spinning on the error.
      Status paused = co_await self->clock_.sleep(std::chrono::milliseconds(200));
      if (!paused) co_return;
      continue;
    }
    // Refused connections are counted, not reported one by one: a host that
    // connects in a loop must not fill the owner's queue.
    auto source = raw->remote_addr.ip();
    const auto per_address = limits.max_pending_incoming_per_address;
    std::size_t from_source = 0;
    // Without an IP in the remote address there is no per-address accounting, and the total limit
    // alone applies.
    if (source) {
      if (auto it = self->pending_by_address_.find(*source); it != self->pending_by_address_.end()) {
        from_source = it->second.upgrading + it->second.queued;
      }
    }
    // In the second condition displace_pending_for stands last because it acts: when it returns
    // true it has taken a slot away, so it must run only once the total is reached.
    std::optional<std::string> refused;
    // An address may hold both allowances together: with 4 upgrading and 8 queued, the 13th
    // pending socket is refused. This test comes first so that an address past its own share takes
    // no slot from another.
    if (source && per_address && limits.max_queued_incoming_per_address &&
        from_source >= std::size_t{*per_address} + *limits.max_queued_incoming_per_address) {
      refused = fmt::format("pending incoming limit {} per address reached",
                            *per_address + *limits.max_queued_incoming_per_address);
    } else if (limits.max_pending_incoming && self->pending_incoming_ >= *limits.max_pending_incoming &&
               !self->displace_pending_for(source, from_source)) {
      refused = fmt::format("pending incoming limit {} reached", *limits.max_pending_incoming);
    }
    if (refused) {
      raw->abort();
      ++self->refused_incoming_;
      log::debug(kSwarmLogTarget, "incoming connection from {} refused: {}", raw->remote_addr.to_string(), *refused);
      continue;
    }
    ConnectionId id = self->next_connection_id();
    self->push_unsolicited(IncomingConnection{id, raw->local_addr, raw->remote_addr});
    ++self->pending_incoming_;
    // Upgrades start in the order connections came: while some wait, a newcomer
    // of the same address waits behind them.
    bool admitted = true;
    SourceAdmission* entry = nullptr;
    if (source) {
      entry = &self->pending_by_address_[*source];
      if (per_address && (entry->upgrading >= *per_address || entry->queued > 0)) {
        admitted = false;
        ++entry->queued;
      } else {
        ++entry->upgrading;
      }
    }
    // Made before the task is spawned, so that the counts raised above go back even if the task is
    // cancelled before it starts.
    auto slot = std::make_shared<PendingSlot>(*self, source, admitted);
    if (entry) entry->slots.push_back(slot);
    self->spawn(inbound_upgrade(self, id, std::move(*raw), std::move(slot)));
  }
}

// One place among the pending incoming connections. It can be given up early, by inbound_upgrade
// or by a displacement, and the destructor covers the other ways out; `released` makes the counts
// drop once.
struct Swarm::PendingSlot {
  PendingSlot(Swarm& s, std::optional<asio::ip::address> a, bool admitted) : swarm(s), source(a), upgrading(admitted) {}
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot() { release(); }
  void release() {
    if (released) return;
    released = true;
    swarm.release_pending_incoming(*this);
  }
  Swarm& swarm;
  std::optional<asio::ip::address> source;
  bool upgrading;
  bool released = false;
  // Set, with the slot released, when another address took it; the upgrade
  // (or its wait for a turn) is then cancelled.
  bool displaced = false;
  runtime::Notify displacement;
};

void Swarm::release_pending_incoming(PendingSlot& slot) {
  --pending_incoming_;
  if (!slot.source) return;
  auto it = pending_by_address_.find(*slot.source);
  if (it == pending_by_address_.end()) return;
  auto& entry = it->second;
  // When the destructor calls, the weak pointer to this slot no longer locks, so it goes out as
  // expired; on an early release it is found by comparing pointers.
  std::erase_if(entry.slots, [&](const std::weak_ptr<PendingSlot>& weak) {
    auto held = weak.lock();
    return !held || held.get() == &slot;
  });
  if (slot.upgrading) {
    --entry.upgrading;
    if (entry.queued > 0) entry.turn->notify_one();
  } else {
    --entry.queued;
  }
  // Keeps the map to addresses with something pending, so it does not grow with the number of
  // remotes seen.
  if (entry.upgrading == 0 && entry.queued == 0) pending_by_address_.erase(it);
}

// Makes room when the total limit is reached by taking a slot from the address that holds the
// largest number, the newcomer's own excepted. Returns true with the slot already released, so the
// caller can count the newcomer in its place. Example: the newcomer's address holds 1. Another
// with 3 gives one up and both end with 2; another with 2 does not, as 2 < 1 + 2.
bool Swarm::displace_pending_for(const std::optional<asio::ip::address>& source, std::size_t from_source) {
  SourceAdmission* most = nullptr;
  std::size_t most_held = 0;
  for (auto& [address, entry] : pending_by_address_) {
    const std::size_t held = entry.upgrading + entry.queued;
    if (held > most_held && (!source || address != *source)) {
      most = &entry;
      most_held = held;
    }
  }
  // Two more, so that the slot changing hands leaves the newcomer's address no
  // more than the other's: no two addresses take a slot back and forth.
  if (!most || most_held < from_source + 2) return false;
  std::shared_ptr<PendingSlot> victim;
  // The newest waiting socket goes first, as no upgrade work is lost with it; the second loop
  // falls back to the newest one that is upgrading.
  for (auto it = most->slots.rbegin(); it != most->slots.rend() && !victim; ++it) {
    if (auto slot = it->lock(); slot && !slot->upgrading && !slot->released) victim = slot;
  }
  for (auto it = most->slots.rbegin(); it != most->slots.rend() && !victim; ++it) {
    if (auto slot = it->lock(); slot && !slot->released) victim = slot;
  }
  if (!victim) return false;
  log::debug(kSwarmLogTarget, "pending incoming slot of {} given to {}",
             victim->source ? victim->source->to_string() : std::string("?"),
             source ? source->to_string() : std::string("?"));
  victim->displaced = true;
  // Released before it is woken, so the counts are right at once and do not depend on when the
  // cancelled task runs.
  victim->release();
  victim->displacement.notify_one();
  return true;
}

// Waits until the address has a free turn, then upgrades. The test and the change of counters have
// no co_await between them, so two waiters cannot take the same turn.
Task<Result<UpgradedConnection>> Swarm::upgrade_in_turn(std::shared_ptr<Swarm> self, std::shared_ptr<PendingSlot> slot,
                                                        RawConnection raw) {
  while (!slot->upgrading) {
    if (slot->released) co_return Error(ErrorCode::kResourceExhausted, "pending incoming slot given to another address");
    auto it = self->pending_by_address_.find(*slot->source);
    if (it == self->pending_by_address_.end()) co_return Error(ErrorCode::kInternal, "inbound admission lost");
    auto& entry = it->second;
    const auto limit = self->config_.limits.max_pending_incoming_per_address;
    if (!limit || entry.upgrading < *limit) {
      --entry.queued;
      ++entry.upgrading;
      slot->upgrading = true;
      // A turn left over goes on to the next in line.
      if (entry.queued > 0 && (!limit || entry.upgrading < *limit)) entry.turn->notify_one();
      break;
    }
    // A copy of the shared pointer: the map entry can be erased while this waits.
    auto turn = entry.turn;
    Status woke = co_await turn->notified();
    if (!woke) co_return woke.error();
  }
  co_return co_await upgrade(self->upgrader_, std::move(raw), Role::kListener);
}

Task<Result<UpgradedConnection>> Swarm::upgrade_unless_displaced(std::shared_ptr<Swarm> self,
                                                                 std::shared_ptr<PendingSlot> slot, RawConnection raw) {
  // Whichever ends first cancels the other: a displacement drops the upgrade with its socket, a
  // finished upgrade drops the wait.
  auto outcome = co_await (upgrade_in_turn(self, slot, std::move(raw)) || slot->displacement.notified());
  if (outcome.index() == 1) {
    co_return Error(ErrorCode::kResourceExhausted, "pending incoming slot given to another address");
  }
  co_return std::move(std::get<0>(outcome));
}

Task<void> Swarm::inbound_upgrade(std::shared_ptr<Swarm> self, ConnectionId id, RawConnection raw,
                                  std::shared_ptr<PendingSlot> slot) {
  Multiaddr local = raw.local_addr;
  Multiaddr remote = raw.remote_addr;
  // Past the limit the upgrade (or the wait for its turn) is cancelled, which
  // drops (closes) the socket; so is one whose slot another address took.
  auto up = co_await runtime::timeout(self->clock_, self->config_.upgrade_timeout,
                                      upgrade_unless_displaced(self, slot, std::move(raw)));
  // The slot covers the upgrade alone; given back now, it lets the next in line start without
  // waiting for this coroutine to end.
  slot->release();
  if (!up) {
    Error error = up.error();
    if (upgrade_limit_passed(error)) error = timeout_error("connection upgrade", self->config_.upgrade_timeout);
    log::debug(kSwarmLogTarget, "incoming connection from {} failed: {}", remote.to_string(), error.message());
    self->push_unsolicited(IncomingConnectionError{id, local, remote, error});
    co_return;
  }
  std::optional<std::string> denied;
  // These checks wait until here because the peer's id is known only once the upgrade is done, and
  // the swarm or its counts may have changed meanwhile.
  if (self->shut_down_) denied = "swarm is shut down";
  if (!denied) denied = self->denied_established(up->peer, false);
  if (denied) {
    up->connection->close();
    self->spawn(close_within(self->clock_, up->connection, self->config_.close_timeout));
    self->push_unsolicited(IncomingConnectionError{
        id, local, remote, Error(ErrorCode::kResourceExhausted, "connection denied: " + *denied)});
    co_return;
  }
  self->establish(id, std::move(*up), ConnectedPoint::listener(local, remote));
}

// ------------------------------------------------------------------ dialing

bool Swarm::is_dialing(const PeerId& peer) const {
  return std::any_of(pending_dials_.begin(), pending_dials_.end(),
                     [&](const auto& entry) { return entry.second->peer == peer; });
}

// Checks what it can at once and leaves the connecting to run_dial. A failure found here goes to
// the behaviours and to the caller as the return value but is not queued as an event; one found
// later comes as an OutgoingConnectionError with this id.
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
  // An address ending with the dialled peer's own id is the same address as
  // without it (address caches keep the bare form): both forms in one dial would
  // race as two connections and two handshakes to one place. The first form
  // given is the one dialled.
  std::vector<Multiaddr> addresses;
  std::vector<Multiaddr> places;
  auto add = [&](const Multiaddr& a) {
    // `places` holds the form compared and `addresses` the form dialled. For peer P, A and A/p2p/P
    // both have the place A and the first given stays; A/p2p/Q keeps its id and counts as another
    // place.
    Multiaddr place = opts.peer && a.peer_id() == opts.peer ? a.without_p2p() : a;
    if (std::find(places.begin(), places.end(), place) != places.end()) return;
    places.push_back(std::move(place));
    addresses.push_back(a);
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
  pending->new_port = opts.new_port;
  // Entered before the task is spawned, so is_dialing and the limit above see this dial as soon as
  // the function returns.
  pending_dials_.emplace(id, pending);
  push(Dialing{opts.peer, id});
  spawn(run_dial(shared_from_this(), pending));
  return id;
}

// The limit runs for each address on its own, so a dial with several can take longer than
// upgrade_timeout as a whole.
Task<Result<UpgradedConnection>> Swarm::dial_one(std::shared_ptr<Swarm> self, Multiaddr address, bool new_port) {
  auto up = co_await runtime::timeout(
      self->clock_, self->config_.upgrade_timeout,
      connect_and_upgrade(*self->transport_, self->upgrader_, std::move(address), new_port));
  if (!up && upgrade_limit_passed(up.error())) {
    co_return timeout_error("connection upgrade", self->config_.upgrade_timeout);
  }
  co_return up;
}

Task<void> Swarm::attempt_dial(std::shared_ptr<Swarm> self, std::shared_ptr<DialAttempts> attempts,
                               std::shared_ptr<PendingDial> dial, Multiaddr address) {
  auto result = co_await dial_one(self, address, dial->new_port);
  // Lowered first, so that run_dial finds the place free when `changed` wakes it.
  --attempts->running;
  if (result) {
    if (attempts->winner || dial->aborted) {
      // A faster address of this dial already won.
      result->connection->abort(Error(ErrorCode::kCancelled, "dial already won"));
    } else {
      attempts->winner.emplace(std::move(address), std::move(*result));
    }
  } else {
    attempts->errors.emplace_back(std::move(address), result.error());
  }
  attempts->changed.notify_one();
}

// Races the addresses of one dial, takes the first that upgrades and judges it. The outcome is
// told once, by establish or by report, unless shutdown has told it already.
Task<void> Swarm::run_dial(std::shared_ptr<Swarm> self, std::shared_ptr<PendingDial> dial) {
  auto attempts = std::make_shared<DialAttempts>();
  // The attempts of this dial: once one wins (or the dial is given up), the others
  // are cancelled at once rather than left to finish their handshakes.
  runtime::TaskScope racing(self->executor_);
  auto launch = [&] {
    // With a concurrency of 2 and three addresses, 0 and 1 start together; when one fails,
    // `running` falls to 1 and address 2 starts.
    while (!attempts->winner && !dial->aborted && attempts->running < self->config_.dial_concurrency &&
           attempts->next < dial->addresses.size()) {
      ++attempts->running;
      racing.spawn(attempt_dial(self, attempts, dial, dial->addresses[attempts->next++]));
    }
  };
  launch();
  while (!attempts->winner && !dial->aborted && (attempts->running > 0 || attempts->next < dial->addresses.size())) {
    Status woke = co_await attempts->changed.notified();
    // The wait fails when the tasks are cancelled, and shutdown has reported the dial by then.
    if (!woke) co_return;
    launch();
  }
  racing.cancel();
  if (dial->reported) co_return;
  dial->reported = true;
  // Out of the map before the behaviours hear of it, so a new dial from on_dial_failure does not
  // find this one still pending.
  self->pending_dials_.erase(dial->id);

  auto report = [&](DialError error) {
    log::debug(kSwarmLogTarget, "dial {} failed: {}", dial->id, error.to_string());
    OutgoingConnectionError event{dial->id, dial->peer, std::move(error)};
    for (auto& b : self->behaviours_) b->on_dial_failure(event);
    self->push(std::move(event));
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
  // Named variables, not a structured binding: clang 14 cannot capture those.
  Multiaddr address = std::move(attempts->winner->first);
  UpgradedConnection up = std::move(attempts->winner->second);
  auto refuse = [&](DialError error) {
    up.connection->close();
    self->spawn(close_within(self->clock_, up.connection, self->config_.close_timeout));
    report(std::move(error));
  };
  if (dial->aborted || self->shut_down_) co_return refuse(DialError{DialError::Kind::kAborted});
  // A wrong peer is looked for before our own id, so the check below finds our id only for dials
  // that named no peer: dial() refuses our own id as a target.
  if (dial->peer && up.peer != *dial->peer) {
    DialError e{DialError::Kind::kWrongPeerId};
    e.obtained = up.peer;
    e.endpoint = ConnectedPoint::dialer(address);
    co_return refuse(std::move(e));
  }
  if (up.peer == self->local_peer_) {
    DialError e{DialError::Kind::kLocalPeerId};
    e.endpoint = ConnectedPoint::dialer(address);
    co_return refuse(std::move(e));
  }
  if (auto denied = self->denied_established(up.peer, true)) {
    DialError e{DialError::Kind::kDenied};
    e.cause = *denied;
    co_return refuse(std::move(e));
  }
  self->establish(dial->id, std::move(up), ConnectedPoint::dialer(address));
}

// Walks the connections to count them by direction. Those still closing count too, as they stay in
// the map until remove. A limit of 8 lets the 8th in and refuses the 9th; an unset limit refuses
// nothing.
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
  auto connection = std::make_shared<Connection>(id, up.peer, std::move(endpoint), std::move(up.connection),
                                                 config_.connection_command_buffer);
  connection->idle_since = clock_.now();
  // In both maps before the behaviours are told, so they can look it up and open streams from the
  // callback; the count in the event includes this connection.
  connections_.emplace(id, connection);
  auto& ids = by_peer_[connection->peer];
  ids.push_back(id);
  ConnectionEstablished event{connection->peer, id, connection->endpoint, static_cast<std::uint32_t>(ids.size())};
  log::debug(kSwarmLogTarget, "connection established: {}", event.to_string());
  // Behaviours hear of it at once and the owner's event is queued after them, so what they emit in
  // the callback has a lower sequence number and reaches the owner first.
  for (auto& b : behaviours_) b->on_connection_established(event);
  push(std::move(event));
  spawn(serve_connection(shared_from_this(), connection));
}

// Both serve_connection and shutdown can get here, so a second call does nothing. The maps are
// changed before the behaviours are told, and `remaining` counts the peer's other connections.
void Swarm::remove(const std::shared_ptr<Connection>& connection, std::optional<Error> cause) {
  if (connection->removed) return;
  connection->removed = true;
  connections_.erase(connection->id);
  std::uint32_t remaining = 0;
  if (auto it = by_peer_.find(connection->peer); it != by_peer_.end()) {
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), connection->id), ids.end());
    remaining = static_cast<std::uint32_t>(ids.size());
    if (ids.empty()) by_peer_.erase(it);
  }
  ConnectionClosed event{connection->peer, connection->id, connection->endpoint, remaining, std::move(cause)};
  log::debug(kSwarmLogTarget, "connection closed: {}", event.to_string());
  for (auto& b : behaviours_) b->on_connection_closed(event);
  push(std::move(event));
  // Producers waiting for room on this connection go on (their events are few).
  connection->budget->room.notify_waiters();
  last_close_ = clock_.now();
  // One waiter is enough: later closes only move last_close_, which it reads again after each
  // sleep.
  if (config_.release_memory_after.count() > 0 && !release_pending_) {
    release_pending_ = true;
    spawn(release_memory_when_quiet(shared_from_this()));
  }
}

Task<void> Swarm::release_memory_when_quiet(std::shared_ptr<Swarm> self) {
  const auto quiet = self->config_.release_memory_after;
  for (;;) {
    // Example: with 30 s of quiet asked for and closes at 0 and 20 s, the first sleep ends at 30
    // s, finds 10 s passed and sleeps 20 s more.
    const auto since = self->clock_.now() - self->last_close_;
    if (since >= quiet) break;
    Status slept = co_await self->clock_.sleep(std::chrono::duration_cast<quorbelle::runtime::Duration>(quiet - since));
    if (!slept) {
      self->release_pending_ = false;
      co_return;
    }
  }
  self->release_pending_ = false;
  // Not on the blocking pool: its answer would come back to this loop, which may
  // be gone by then.
  if (quorbelle::io::release_cached_memory_in_background()) ++self->memory_releases_;
}

// Starts a close and leaves the connection in the maps: serve_connection sees the session end and
// calls remove. `closing` keeps new outbound streams off it until then, and the first cause given
// stays.
void Swarm::close_with(const std::shared_ptr<Connection>& connection, std::optional<Error> cause) {
  if (connection->closing || connection->removed) return;
  connection->closing = true;
  connection->local_cause = std::move(cause);
  connection->session->close();
  spawn(close_within(clock_, connection->session, config_.close_timeout));
}

Task<void> Swarm::idle_sweeper(std::shared_ptr<Swarm> self) {
  // A tenth of the timeout, kept between 10 ms and 30 s: 10 s gives 1 s, and 10 min gives 60 s,
  // cut to 30 s. An idle connection can thus live about one interval past its timeout.
  auto interval = std::clamp(self->config_.idle_connection_timeout / 10, std::chrono::milliseconds(10),
                             std::chrono::milliseconds(30000));
  for (;;) {
    Status slept = co_await self->clock_.sleep(interval);
    if (!slept) co_return;
    self->sweep_idle();
  }
}

void Swarm::sweep_idle() {
  auto now = clock_.now();
  // Collected first and closed after the loop, so connections_ is not touched while it is being
  // walked.
  std::vector<std::shared_ptr<Connection>> idle;
  for (const auto& [id, c] : connections_) {
    if (c->closing || c->session->is_closed()) continue;
    // A stream that came and went between two looks counts as much as one open.
    const bool used = c->streams->live > 0 || c->streams->changed;
    c->streams->changed = false;
    if (used || c->negotiating > 0 || c->exchanges > 0 || c->kept > 0) {
      c->idle_since = now;
    } else if (now - c->idle_since >= config_.idle_connection_timeout) {
      idle.push_back(c);
    }
  }
  for (auto& c : idle) close_with(c, Error(ErrorCode::kTimeout, "KeepAliveTimeout"));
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

std::optional<PeerId> Swarm::peer_of(ConnectionId id) const {
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  return it->second->peer;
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

// Takes the remote's streams until the connection ends, then removes it. The task runs for the
// connection's whole life and is the way into remove for ends that shutdown did not cause.
Task<void> Swarm::serve_connection(std::shared_ptr<Swarm> self, std::shared_ptr<Connection> connection) {
  auto budget = connection->budget;
  for (;;) {
    // Backpressure: while the owner has not taken this connection's events, no
    // new stream of it is taken (the remote's streams wait in the muxer), and
    // only the connection's end is watched for.
    bool ended = false;
    while (!ended && budget->queued >= self->config_.connection_event_buffer) {
      auto woke = co_await (budget->room.notified() || connection->session->wait_closed());
      if (woke.index() == 1) ended = true;
      if ((woke.index() == 0 && !std::get<0>(woke)) || connection->removed) co_return;
    }
    if (ended) break;
    auto stream = co_await connection->session->accept_stream();
    // The muxer takes no more streams once the connection has ended.
    if (!stream) break;
    // The remote decides how many streams it opens, so the excess is reset rather than left to
    // pile up as tasks.
    if (connection->negotiating >= self->config_.max_negotiating_inbound_streams) {
      log::debug(kSwarmLogTarget, "dropping inbound stream of {}: {} already negotiating",
                 connection->peer.to_string(), connection->negotiating);
      (*stream)->reset();
      continue;
    }
    ++connection->negotiating;
    self->spawn(negotiate_inbound(self, connection, std::move(*stream)));
  }
  Error reason = co_await connection->session->wait_closed();
  // Cancelled with the swarm's tasks at shutdown, which takes the connections down.
  if (reason.code() == ErrorCode::kCancelled && !connection->session->is_closed()) co_return;
  // For a close of ours the session's reason only reflects that close, so the stored cause is
  // reported instead, which may be empty.
  self->remove(connection, connection->closing ? connection->local_cause : std::optional<Error>(reason));
}

Task<void> Swarm::negotiate_inbound(std::shared_ptr<Swarm> self, std::shared_ptr<Connection> connection,
                                    std::unique_ptr<MuxedStream> stream) {
  // A copy: the span points into it during the wait, while add_behaviour may move the member's
  // storage.
  auto protocols = self->protocol_list_;
  auto chosen = co_await runtime::timeout(self->clock_, self->config_.stream_negotiation_timeout,
                                          multistream::listener_select(*stream, std::span<const std::string>(protocols)));
  --connection->negotiating;
  if (!chosen) {
    log::debug(kSwarmLogTarget, "inbound stream negotiation with {} failed: {}", connection->peer.to_string(),
               chosen.error().message());
    co_return;  // dropping the stream resets it
  }
  auto owner = self->protocol_owner_.find(*chosen);
  if (owner == self->protocol_owner_.end() || connection->removed) co_return;
  std::unique_ptr<quorbelle::io::AsyncStream> handed;
  if (owner->second->streams_keep_alive()) {
    // Fetched before `stream` gives up ownership, so that KeptStream::reset can reach the muxer's
    // stream.
    MuxedStream* muxed = stream.get();
    handed = std::make_unique<KeptStream>(std::move(stream), muxed, connection->streams);
  } else {
    handed = std::move(stream);
  }
  owner->second->on_inbound_stream(InboundStream{connection->peer, connection->id, *chosen, std::move(handed)});
}

// Prefers the newest connection, as establish appends ids, and passes over those that are ending.
// connections_.at relies on both maps being changed together. Returns null when there is none to
// use, even if the peer still counts as connected.
std::shared_ptr<Swarm::Connection> Swarm::open_connection(const PeerId& peer) const {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return nullptr;
  for (auto id = it->second.rbegin(); id != it->second.rend(); ++id) {
    const auto& c = connections_.at(*id);
    if (!c->session->is_closed() && !c->closing) return c;
  }
  return nullptr;
}

std::optional<ConnectionId> Swarm::stream_connection(const PeerId& peer) const {
  auto connection = open_connection(peer);
  if (!connection) return std::nullopt;
  return connection->id;
}

namespace {

// Counts itself in one of a connection's counters while it lives. Weak: a hold
// outliving its connection (or the swarm) keeps neither. Dropped on the swarm's
// strand, like everything that uses the swarm.
template <class C>
struct CountedHold {
  CountedHold(const std::shared_ptr<C>& c, std::size_t C::*counter) : connection(c), counter(counter) {
    ++((*c).*counter);
  }
  CountedHold(const CountedHold&) = delete;
  CountedHold& operator=(const CountedHold&) = delete;
  ~CountedHold() {
    if (auto c = connection.lock()) --((*c).*counter);
  }
  std::weak_ptr<C> connection;
  std::size_t C::*counter;
};

}  // namespace

// The hold lasts until the last copy of the pointer goes; null means the connection is unknown.
// The count also shows in carries_exchange, unlike the one from keep_alive.
std::shared_ptr<void> Swarm::hold_for_exchange(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return nullptr;
  return std::make_shared<CountedHold<Connection>>(it->second, &Connection::exchanges);
}

std::shared_ptr<void> Swarm::keep_alive(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return nullptr;
  return std::make_shared<CountedHold<Connection>>(it->second, &Connection::kept);
}

bool Swarm::takes_streams(ConnectionId id) const {
  auto it = connections_.find(id);
  return it != connections_.end() && !it->second->closing && !it->second->removed &&
         !it->second->session->is_closed();
}

Task<Status> Swarm::round_trip(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return Error(ErrorCode::kNotFound, fmt::format("no connection {}", id));
  auto session = it->second->session;
  co_return co_await session->ping();
}

bool Swarm::carries_exchange(ConnectionId id) const {
  auto it = connections_.find(id);
  return it != connections_.end() && it->second->exchanges > 0;
}

Task<Result<multistream::Negotiated>> Swarm::open_stream(const PeerId& peer, std::vector<std::string> protocols) {
  auto connection = open_connection(peer);
  if (!connection) {
    if (!is_connected(peer)) co_return Error(ErrorCode::kNotFound, "peer not connected: " + peer.to_string());
    co_return Error(ErrorCode::kClosed, "no open connection to " + peer.to_string());
  }
  co_return co_await open_stream(connection->id, std::move(protocols));
}

Task<Result<multistream::Negotiated>> Swarm::open_stream(ConnectionId id, std::vector<std::string> protocols,
                                                         StreamKeepAlive keep) {
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return Error(ErrorCode::kNotFound, fmt::format("no connection {}", id));
  // Held while we wait: the connection (and its session) stays valid to us even
  // when it is removed meanwhile. The swarm is kept by the caller.
  auto connection = it->second;
  auto closed = [&] { return connection->removed || connection->closing || connection->session->is_closed(); };
  if (closed()) co_return Error(ErrorCode::kClosed, fmt::format("connection {} is closing", id));
  // The permit stays in this frame until the function returns, so the negotiation is counted as
  // well as the opening.
  auto permit = co_await connection->opening.acquire();
  if (!permit) co_return permit.error();
  // Asked again after the wait for a permit, since the connection may have begun to close
  // meanwhile.
  if (closed()) co_return Error(ErrorCode::kClosed, fmt::format("connection {} is closing", id));
  // There is no KeptStream until the negotiation is done, so the use is marked here for the next
  // sweep.
  if (keep == StreamKeepAlive::kYes) connection->streams->changed = true;
  auto stream = co_await connection->session->open_stream();
  if (!stream) co_return stream.error();
  // Kept because dialer_select takes the stream over; KeptStream needs it to reset what lies
  // inside the stream that comes back.
  MuxedStream* muxed = stream->get();
  auto limit = config_.stream_negotiation_timeout;
  auto negotiated = co_await runtime::timeout(
      clock_, limit,
      multistream::dialer_select(std::unique_ptr<quorbelle::io::AsyncStream>(std::move(*stream)), std::move(protocols),
                                 true));
  if (!negotiated && negotiated.error().code() == ErrorCode::kTimeout) {
    co_return timeout_error("outbound stream negotiation", limit);
  }
  if (negotiated && keep == StreamKeepAlive::kYes) {
    negotiated->stream = std::make_unique<KeptStream>(std::move(negotiated->stream), muxed, connection->streams);
  }
  co_return negotiated;
}

// ------------------------------------------------------------------ misc

void Swarm::add_external_address_candidate(const Multiaddr& address) {
  // A copy: a behaviour may add another while it is told.
  auto behaviours = behaviours_;
  for (const auto& b : behaviours) b->on_new_external_addr_candidate(address);
}

void Swarm::add_external_address(const Multiaddr& address) { external_.insert(address); }
void Swarm::remove_external_address(const Multiaddr& address) { external_.erase(address); }

// Ends listeners, dials and connections and reports them. The events stay queued, so an owner that
// keeps its handle can still read them afterwards.
void Swarm::shutdown() {
  if (shut_down_) return;
  // Set first, so that listen_on and dial called by a behaviour during the steps below are
  // refused.
  shut_down_ = true;
  std::vector<ListenerId> ids;
  for (const auto& [id, l] : listeners_) ids.push_back(id);
  for (auto id : ids) remove_listener(id);
  // Dials and connections end here, not in their tasks, which are cancelled below.
  auto dials = std::move(pending_dials_);
  pending_dials_.clear();
  for (auto& [id, d] : dials) {
    d->aborted = true;
    d->reported = true;
    OutgoingConnectionError event{id, d->peer, DialError{DialError::Kind::kAborted}};
    for (auto& b : behaviours_) b->on_dial_failure(event);
    push(std::move(event));
  }
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [id, c] : connections_) all.push_back(c);
  for (auto& c : all) {
    c->session->abort(Error(ErrorCode::kClosed, "swarm shut down"));
    remove(c, c->closing ? c->local_cause : std::nullopt);
  }
  // Last, once the listeners, dials and connections are reported: a cancelled run_dial or
  // serve_connection tells no outcome itself.
  tasks_.cancel();
}

}  // namespace p2p
