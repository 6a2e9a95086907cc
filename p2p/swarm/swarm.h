#pragma once
// The swarm: listeners, dials, established connections and the behaviours that
// speak protocols over them. Its owner (the network loop) waits on
// `co_await swarm->next_event()` and calls the non-waiting methods in between.
//
// Threading: the swarm, its connections and its behaviours live on one strand,
// get_executor(): create() makes one, or keeps the executor it is given when that
// is a strand already. Every method must be called there: run the owner's loop
// with runtime::spawn_on(swarm->get_executor(), ...), or drive everything from one
// single-threaded io_context. Nothing here locks.
//
// Tasks: the swarm's own tasks and its behaviours' run in the swarm's task scope
// (spawn()), on that strand; each holds what it uses (the swarm, its behaviour,
// its connection) through its parameters. shutdown() closes listeners, dials and
// connections and cancels every one of those tasks.
//
// Lifetime: create() returns the owner's handle. When its last copy is released
// the swarm shuts down; the swarm itself is freed once its cancelled tasks have
// wound down on its executor (or with their io_context). Behaviours hold the swarm
// only weakly (Behaviour::swarm()).
//
// Bounds a remote cannot push past: at most `connection_event_buffer` events of one
// connection wait for the owner (past that the connection takes no new inbound
// stream and its behaviours wait in event_room), and at most
// `unsolicited_event_buffer` events that peers cause without a connection
// (incoming connections and their failures, listener errors); inbound
// connections refused at the pending limits are only counted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/io/async_stream.h"
#include "core/runtime/clock.h"
#include "core/runtime/notify.h"
#include "core/runtime/task_scope.h"
#include "p2p/multistream/multistream.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/events.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/transport/transport.h"

namespace p2p {

inline constexpr const char* kSwarmLogTarget = "libp2p_swarm";

struct ConnectionLimits {
  std::optional<std::uint32_t> max_pending_incoming = 64;
  // Inbound connections from one IP address upgrading at once. More from that
  // address wait their turn (people behind one NAT who connect together), each
  // still holding a pending slot and within the upgrade time limit.
  std::optional<std::uint32_t> max_pending_incoming_per_address = 8;
  // Connections from one address waiting for such a turn; past it they are
  // refused, so that one host cannot take every pending slot.
  std::optional<std::uint32_t> max_queued_incoming_per_address = 24;
  // max_pending_incoming is shared among the source addresses: while it is
  // reached, a connection from an address holding fewer pending slots than
  // another takes one of that address's (its newest waiting one, else its
  // newest upgrading one), so a few hosts cannot hold every slot.
  std::optional<std::uint32_t> max_pending_outgoing = 32;
  std::optional<std::uint32_t> max_established_incoming = 256;
  std::optional<std::uint32_t> max_established_outgoing = 256;
  std::optional<std::uint32_t> max_established_per_peer;
  std::optional<std::uint32_t> max_established_total;
};

// The steps of one pass of event delivery, in their order, for an observer such as
// the node's poll tracing. A pass returns the oldest event that is ready for the
// owner; when there is none it takes one event from its sources, in this order:
// the behaviours (the first added that has one waiting), then the connection pool
// (connections established, closed or failed), then the transport (listen
// addresses, listeners, incoming connections), and hands it on, which readies it
// for the next pass. Between the sources events stay in the order they happened,
// so a behaviour's event never overtakes the pool event it follows from.
enum class PollStep : std::uint8_t {
  kBehaviourPoll,
  kBehaviourReady,
  kHandleBehaviourEnter,
  kHandleBehaviourDone,
  kPoolPoll,
  kPoolReady,
  kHandlePoolEnter,
  kHandlePoolDone,
  kTransportPoll,
  kTransportReady,
  kHandleTransportEnter,
  kHandleTransportDone,
};

class PollObserver {
 public:
  virtual ~PollObserver() = default;
  // The start of a pass, with the number of events ready for the owner; returns
  // the pass's number, which step() is then given.
  virtual std::uint64_t begin_pass(std::size_t pending_swarm_events) = 0;
  virtual void step(PollStep step, std::uint64_t pass) = 0;
};

struct SwarmConfig {
  std::chrono::milliseconds upgrade_timeout = std::chrono::seconds(10);
  // A connection nothing keeps (see Swarm::keep_alive) closes after this long.
  std::chrono::milliseconds idle_connection_timeout = std::chrono::seconds(600);
  std::size_t dial_concurrency = 3;
  std::size_t max_negotiating_inbound_streams = 128;
  // Inbound and outbound stream negotiation alike.
  std::chrono::milliseconds stream_negotiation_timeout = std::chrono::seconds(10);
  // A connection we close is cut off (socket shut, connection removed) when its
  // go-away has not gone out by then, for a peer that stopped reading.
  std::chrono::milliseconds close_timeout = std::chrono::seconds(10);
  // Events of one connection waiting for the owner.
  std::size_t connection_event_buffer = 7;
  // Outbound stream openings of one connection in flight at once (open_stream);
  // more wait their turn.
  std::size_t connection_command_buffer = 32;
  // Events peers cause without a connection, waiting for the owner; more are
  // dropped and counted.
  std::size_t unsolicited_event_buffer = 64;
  // How often the addresses of listeners on an unspecified address are read again,
  // so that interfaces that come or go after listen_on are announced (zero: never).
  std::chrono::milliseconds listen_address_poll_interval = std::chrono::seconds(60);
  // Once connections have closed and none has closed for this long (a burst of
  // them is over), the buffers the traffic left cached and the allocator's free
  // memory go back to the system, on a thread of their own (zero: never).
  std::chrono::milliseconds release_memory_after = std::chrono::seconds(1);
  ConnectionLimits limits;
  // Time source of every limit above; the process clock when null.
  quorbelle::runtime::Clock* clock = nullptr;
  // Told of every pass of event delivery; it must outlive the swarm.
  PollObserver* poll_observer = nullptr;
};

// Whether a stream keeps its connection from closing as idle. A behaviour whose
// streams last as long as the connection opens them with kNo and keeps the
// connections it needs by a hold of its own (Swarm::keep_alive).
enum class StreamKeepAlive : std::uint8_t { kYes, kNo };

struct DialOpts {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  PeerCondition condition = PeerCondition::kDisconnected;
  bool extend_addresses_through_behaviour = true;
  // Each address is dialled from a local port of its own, never a listener's
  // (Transport::dial_from_new_port): what gets through says the peer is
  // reachable by anyone, not only by those it has talked to.
  bool new_port = false;

  static DialOpts address(Multiaddr addr) {
    DialOpts o;
    o.peer = addr.peer_id();
    o.addresses.push_back(std::move(addr));
    o.condition = PeerCondition::kAlways;
    return o;
  }
  static DialOpts peer_id(PeerId id) {
    DialOpts o;
    o.peer = std::move(id);
    return o;
  }
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  static std::shared_ptr<Swarm> create(boost::asio::any_io_executor executor, PeerId local_peer,
                                       std::unique_ptr<Transport> transport, std::shared_ptr<Upgrader> upgrader,
                                       SwarmConfig config = {});
  ~Swarm();

  const PeerId& local_peer_id() const { return local_peer_; }
  // The swarm's strand.
  const boost::asio::any_io_executor& get_executor() const { return executor_; }
  quorbelle::runtime::Clock& clock() const { return clock_; }
  // Times a release of the memory left by a burst of closed connections began.
  std::uint64_t memory_releases() const { return memory_releases_; }
  const SwarmConfig& config() const { return config_; }

  // Adds a behaviour; its protocols are served from now on.
  void add_behaviour(std::shared_ptr<Behaviour> behaviour);
  // Every protocol served on inbound streams, in the order the behaviours named them.
  const std::vector<std::string>& supported_protocols() const { return protocol_list_; }

  // ---- tasks
  // Starts `task` on the swarm's strand in its task scope: shutdown() cancels it.
  // The task must hold what it uses (the swarm, its behaviour) itself. Dropped
  // unstarted once the swarm is shut down.
  void spawn(Task<void> task);

  // ---- events
  Task<SwarmEvent> next_event();
  std::optional<SwarmEvent> try_next_event();
  // Returns once an event may be ready, taking nothing, so that an owner waiting
  // on several sources in a `||` never loses an event to a cancelled branch: call
  // try_next_event() after it (it may still find nothing). Fails only with
  // kCancelled.
  Task<Status> wait_event_ready();
  // Wakes wait_event_ready() from any thread: an owner whose other sources ring it
  // too (Receiver::ring_when_ready) waits on all of them with that one call
  // instead of a `||` branch for each.
  quorbelle::runtime::NotifyRinger event_ready_ringer() const { return events_ready_.ringer(); }
  // For behaviours: an event for the owner that no remote caused on a connection
  // (the outcome of a request of ours, a dial failure).
  void emit(BehaviourEvent event);
  // For behaviours: an event that a remote caused on `connection`, counted against
  // that connection's buffer. Wait for event_room() first:
  //   co_await swarm->event_room(id);
  //   swarm->emit(id, BehaviourEvent{"ping", ...});
  // (two steps, so that no braced temporary sits in a co_await expression).
  void emit(ConnectionId connection, BehaviourEvent event);
  // Returns once `connection` has fewer than connection_event_buffer events
  // waiting for the owner (at once when it is gone). Meanwhile the connection
  // takes no new inbound stream.
  Task<void> event_room(ConnectionId connection);
  // Inbound connections refused at the pending limits, and events peers caused
  // without a connection that were dropped because too many were waiting.
  std::uint64_t refused_incoming() const { return refused_incoming_; }
  std::uint64_t dropped_events() const { return dropped_events_; }

  // ---- listening
  Result<ListenerId> listen_on(const Multiaddr& address);
  bool remove_listener(ListenerId id);
  std::vector<Multiaddr> listen_addresses() const;
  // Reads every listener's addresses again and reports the changes as
  // ExpiredListenAddr and NewListenAddr; the poller does this on its interval.
  void refresh_listen_addresses();

  // ---- dialing. Failures known at once are returned (and told to behaviours);
  // later ones arrive as OutgoingConnectionError.
  Result<ConnectionId, DialError> dial(DialOpts opts);
  bool is_dialing(const PeerId& peer) const;

  // ---- connections
  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  // Oldest first.
  std::vector<ConnectionId> connections_of(const PeerId& peer) const;
  std::size_t num_connections() const { return connections_.size(); }
  // The peer of a live connection.
  std::optional<PeerId> peer_of(ConnectionId id) const;
  // Closes every connection of the peer; false when there was none.
  bool disconnect_peer_id(const PeerId& peer);
  bool close_connection(ConnectionId id);

  // Opens a stream on connection `id` and negotiates one of `protocols` (lazily
  // when there is only one, eagerly within stream_negotiation_timeout otherwise).
  // Fails with kNotFound when the connection is gone, kClosed when it is closing,
  // kUnsupported when the remote takes none of them, kTimeout past the limit.
  Task<Result<multistream::Negotiated>> open_stream(ConnectionId id, std::vector<std::string> protocols,
                                                    StreamKeepAlive keep = StreamKeepAlive::kYes);
  // The same on the peer's newest connection that still takes streams; kNotFound
  // when not connected.
  Task<Result<multistream::Negotiated>> open_stream(const PeerId& peer, std::vector<std::string> protocols);
  // The peer's newest connection that still takes streams (not closing).
  std::optional<ConnectionId> stream_connection(const PeerId& peer) const;
  // Whether connection `id` is up and not closing.
  bool takes_streams(ConnectionId id) const;
  // Completes once the remote has answered a ping sent on connection `id` behind
  // everything queued on it so far (see MuxedConnection::ping): what was written
  // before has then reached the peer. kNotFound when the connection is gone.
  Task<Status> round_trip(ConnectionId id);

  // ---- keeping connections. A connection closes once idle_connection_timeout
  // has passed with no stream (StreamKeepAlive::kYes) open or opened or closed
  // on it, nothing negotiating, no exchange in flight and no keep-alive hold.
  // Keeps connection `id` open until the returned hold is dropped; null when the
  // connection is gone. The hold does not keep the connection, nor the swarm.
  std::shared_ptr<void> keep_alive(ConnectionId id);

  // ---- exchanges
  // Marks an exchange in flight on connection `id` (a request awaiting its answer)
  // until the returned hold is dropped. The duplicate-connection cap spares a
  // connection while it carries one, so only bounded exchanges should hold it.
  // Null when the connection is gone.
  std::shared_ptr<void> hold_for_exchange(ConnectionId id);
  bool carries_exchange(ConnectionId id) const;

  // ---- external addresses
  // For behaviours: a guess at an address others reach us at, handed to every
  // behaviour (on_new_external_addr_candidate) for it to check or announce; it
  // becomes no external address by this.
  void add_external_address_candidate(const Multiaddr& address);
  void add_external_address(const Multiaddr& address);
  void remove_external_address(const Multiaddr& address);
  std::vector<Multiaddr> external_addresses() const { return {external_.begin(), external_.end()}; }

  // Closes listeners, pending dials and connections (at once, without waiting
  // for go-aways to be sent) and cancels every task of the swarm and its
  // behaviours. Idempotent.
  void shutdown();
  bool is_shut_down() const { return shut_down_; }

 private:
  struct Connection;
  // The streams of a connection that keep it open, and the wrapper that counts
  // one while a behaviour holds it.
  struct StreamUse;
  class KeptStream;
  struct PendingDial;
  struct Listener;
  struct DialAttempts;
  struct EventBudget;
  struct Queued {
    SwarmEvent event;
    std::shared_ptr<EventBudget> budget;  // the connection whose event it is
    bool unsolicited = false;
    std::uint64_t seq = 0;  // order of arrival among the staged events
  };
  enum class Source : std::uint8_t { kReady, kBehaviour, kPool, kTransport };

  Swarm(boost::asio::any_io_executor executor, PeerId local_peer, std::unique_ptr<Transport> transport,
        std::shared_ptr<Upgrader> upgrader, SwarmConfig config);

  void push(SwarmEvent event, std::shared_ptr<EventBudget> budget = nullptr);
  void stage(Queued queued);
  // One pass of event delivery (see PollStep): an event for the owner, or none
  // when every source is idle (after moving a staged event on, or not).
  enum class Pass : std::uint8_t { kEvent, kProgress, kIdle };
  Pass run_pass(std::optional<SwarmEvent>& out);
  Queued take_ready();
  // An event a peer caused without a connection: dropped past the bound.
  void push_unsolicited(SwarmEvent event);
  ConnectionId next_connection_id() { return ++last_connection_id_; }
  std::optional<std::string> denied_established(const PeerId& peer, bool outbound) const;
  std::shared_ptr<Connection> open_connection(const PeerId& peer) const;
  void establish(ConnectionId id, UpgradedConnection up, ConnectedPoint endpoint);
  void remove(const std::shared_ptr<Connection>& connection, std::optional<Error> cause);
  void close_with(const std::shared_ptr<Connection>& connection, std::optional<Error> cause);
  void sweep_idle();
  // One inbound connection's share of the pending counts, given back however its
  // upgrade ends (cancellation included), or taken from it for another address.
  struct PendingSlot;
  // The inbound connections of one source address: upgrading, and waiting for
  // a turn to upgrade (woken, oldest first, as turns free up); their slots in
  // the order they came.
  struct SourceAdmission {
    std::size_t upgrading = 0;
    std::size_t queued = 0;
    std::shared_ptr<quorbelle::runtime::Notify> turn = std::make_shared<quorbelle::runtime::Notify>();
    std::vector<std::weak_ptr<PendingSlot>> slots;
  };
  void release_pending_incoming(PendingSlot& slot);
  // While every pending slot is taken: frees one of the address holding the most
  // for a connection from `source`, which holds `from_source`, when that address
  // holds at least two more. False when no address holds that many.
  bool displace_pending_for(const std::optional<boost::asio::ip::address>& source, std::size_t from_source);

  static Task<void> accept_loop(std::shared_ptr<Swarm> self, std::shared_ptr<Listener> listener);
  static Task<void> inbound_upgrade(std::shared_ptr<Swarm> self, ConnectionId id, RawConnection raw,
                                    std::shared_ptr<PendingSlot> slot);
  static Task<Result<UpgradedConnection>> upgrade_in_turn(std::shared_ptr<Swarm> self,
                                                          std::shared_ptr<PendingSlot> slot, RawConnection raw);
  static Task<Result<UpgradedConnection>> upgrade_unless_displaced(std::shared_ptr<Swarm> self,
                                                                   std::shared_ptr<PendingSlot> slot, RawConnection raw);
  static Task<void> run_dial(std::shared_ptr<Swarm> self, std::shared_ptr<PendingDial> dial);
  static Task<void> attempt_dial(std::shared_ptr<Swarm> self, std::shared_ptr<DialAttempts> attempts,
                                 std::shared_ptr<PendingDial> dial, Multiaddr address);
  static Task<Result<UpgradedConnection>> dial_one(std::shared_ptr<Swarm> self, Multiaddr address, bool new_port);
  // Takes the connection's inbound streams and, once it has ended, removes it.
  static Task<void> serve_connection(std::shared_ptr<Swarm> self, std::shared_ptr<Connection> connection);
  static Task<void> negotiate_inbound(std::shared_ptr<Swarm> self, std::shared_ptr<Connection> connection,
                                      std::unique_ptr<MuxedStream> stream);
  static Task<void> idle_sweeper(std::shared_ptr<Swarm> self);
  static Task<void> release_memory_when_quiet(std::shared_ptr<Swarm> self);
  static Task<void> listen_address_poller(std::shared_ptr<Swarm> self);
  static Task<void> watch_listen_addresses(std::shared_ptr<Swarm> self, std::shared_ptr<Listener> listener);

  boost::asio::any_io_executor executor_;
  PeerId local_peer_;
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<Upgrader> upgrader_;
  SwarmConfig config_;
  quorbelle::runtime::Clock& clock_;
  quorbelle::runtime::TimePoint last_close_{};
  bool release_pending_ = false;
  std::uint64_t memory_releases_ = 0;
  quorbelle::runtime::TaskScope tasks_;
  bool shut_down_ = false;

  std::vector<std::shared_ptr<Behaviour>> behaviours_;
  std::map<std::string, std::shared_ptr<Behaviour>, std::less<>> protocol_owner_;
  std::vector<std::string> protocol_list_;

  // Events ready for the owner, and the staged ones of each source: the
  // behaviours' by the order they were added (one more for events under a name no
  // behaviour has), pool and transport events together in their order.
  std::deque<Queued> events_;
  std::vector<std::deque<Queued>> behaviour_stage_{1};
  std::map<std::string, std::size_t, std::less<>> behaviour_rank_;
  std::deque<std::pair<Source, Queued>> pool_transport_stage_;
  std::uint64_t stage_seq_ = 0;
  std::size_t queued_unsolicited_ = 0;
  quorbelle::runtime::Notify events_ready_;
  std::uint64_t refused_incoming_ = 0;
  std::uint64_t dropped_events_ = 0;

  ListenerId last_listener_id_ = 0;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
  ConnectionId last_connection_id_ = 0;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer_;
  std::map<ConnectionId, std::shared_ptr<PendingDial>> pending_dials_;
  std::size_t pending_incoming_ = 0;
  std::map<boost::asio::ip::address, SourceAdmission> pending_by_address_;
  std::set<Multiaddr> external_;
};

}  // namespace p2p
