#pragma once
// Gossipsub on the swarm: the router (router.h) fed by the peers' streams.
//
// Streams, as pubsub has them: one long-lived outbound stream per peer that only
// we write to, negotiated on our protocol ids in order, and the peer's own
// streams to us that we only read. Every RPC is one frame (an unsigned varint
// length, then the RPC). A frame above the size limit or one that does not
// decode ends that inbound stream; what the peer sent before stays handled.
//
// The outbound stream follows a live connection: it runs on the peer's newest
// connection that takes streams and has not failed us, moves to a newer one as
// it comes (a peer back from a restart), and to another when its own closes or
// stops answering. What was written is confirmed by a ping of the connection
// behind it; what a connection that stopped answering may have swallowed is
// written again on the next stream (the peer drops what it already has). The
// writer only ends with the peer's last connection, or when the peer takes none
// of our protocol ids (GossipsubNotSupported).
//
// Our streams do not keep a connection open: only a peer in one of our meshes,
// or an explicit peer, does (Swarm::keep_alive on the connection written to).
//
// What waits for a peer's stream or its confirmation is bounded per peer and
// for the whole node (QueueLimits); past a bound an RPC is dropped, counted, and
// said once until the peer's queue empties again.
//
// The owner's calls (subscribe, publish, ...) and every swarm callback come on
// the swarm's executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/notify.h"
#include "p2p/gossipsub/router.h"
#include "p2p/swarm/swarm.h"

namespace p2p::gossipsub {

inline constexpr const char* kBehaviourName = "gossipsub";
// Inbound streams read at once on one connection; a peer needs one.
inline constexpr std::size_t kMaxInboundStreamsPerConnection = 2;
// A connection whose ping behind what we wrote is not answered within this long,
// or that has not taken a write for this long, has stopped answering: the stream
// moves to another connection, if the peer has one.
inline constexpr std::chrono::seconds kConfirmTimeout{5};
// Waits between failed openings of a peer's stream: the heartbeat interval,
// doubled for every further failure in a row, at most this.
inline constexpr std::chrono::seconds kMaxReopenWait{30};

// What may wait for the peers' streams (queued, or written and not yet
// confirmed): RPCs and bytes per peer, and bytes for all peers together.
struct QueueLimits {
  std::size_t rpcs_per_peer = 5000;
  std::size_t bytes_per_peer = 8 << 20;
  std::size_t bytes = 64 << 20;
};

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // Fails when validate() refuses the settings. `clock` drives the heartbeat (the
  // system clock when null); `seed` makes the router's random choices repeatable.
  static Result<std::shared_ptr<Behaviour>> create(Config config, Ed25519KeyPair keypair,
                                                   quorbelle::runtime::Clock* clock = nullptr,
                                                   std::uint64_t seed = std::random_device{}(),
                                                   QueueLimits limits = {});

  std::string_view name() const override { return kBehaviourName; }
  std::vector<std::string> protocols() const override { return protocols_; }
  bool streams_keep_alive() const override { return false; }
  void on_attached(Swarm& swarm) override;
  void on_inbound_stream(InboundStream stream) override;
  void on_connection_established(const ConnectionEstablished& event) override;
  void on_connection_closed(const ConnectionClosed& event) override;

  // True when newly subscribed, false when already subscribed.
  bool subscribe(const std::string& topic);
  // True when we were subscribed.
  bool unsubscribe(const std::string& topic);
  // The message id, or why nothing was sent.
  Result<MessageId, PublishError> publish(const std::string& topic, Bytes data);
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);

  const Router& router() const { return router_; }
  // RPCs dropped at a bound of QueueLimits.
  std::uint64_t dropped_rpcs() const { return dropped_rpcs_; }
  // Bytes waiting for all peers' streams or their confirmation, and for one peer.
  std::size_t queued_bytes() const { return held_bytes_; }
  std::size_t queued_bytes(const PeerId& peer) const;
  // The connection the peer's stream runs on (or is being opened on).
  std::optional<ConnectionId> stream_connection(const PeerId& peer) const;

  // Use create().
  Behaviour(Config config, Ed25519KeyPair keypair, quorbelle::runtime::Clock& clock, std::uint64_t seed,
            QueueLimits limits = {});

 private:
  struct Queued {
    Rpc rpc;
    std::size_t size;
  };
  struct Outbound {
    std::list<Queued> queue;  // a list: empty, it holds no block
    std::size_t bytes = 0;  // encoded size of what is queued
    // Frames written on the stream, in order, that no answered ping has
    // confirmed yet; the next stream starts with them. Its front `confirmed`
    // bytes were confirmed and go at the writer's next turn.
    Bytes unconfirmed;
    std::size_t confirmed = 0;
    // Whether these bytes still count in the node's total.
    bool counted = true;
    quorbelle::runtime::Notify ready;
    bool stopped = false;
    // The stream, kept open while the writer rests (it runs only while there is
    // something to write or confirm); the connection it runs on, and whether it
    // must move.
    std::unique_ptr<quorbelle::io::AsyncStream> stream;
    std::optional<ConnectionId> connection;
    bool reopen = false;
    bool running = false;
    // Streams opened so far; the one whose writes a check in flight covers.
    std::uint64_t serial = 0;
    std::optional<std::uint64_t> checking;
    // When the write in progress began: one that waits too long (the connection
    // takes no more bytes, so no ping can follow them) moves the stream as well.
    std::optional<quorbelle::runtime::TimePoint> writing_since;
    // Connections that failed a stream or a check: another goes first.
    std::set<ConnectionId> failed;
    // Keeps `connection` open while the router wants the peer.
    std::shared_ptr<void> keep;
    std::optional<ConnectionId> kept;
    // RPCs dropped since the queue last emptied; said at the first.
    std::uint64_t dropping = 0;
  };
  struct Peer {
    std::set<ConnectionId> connections;
    std::map<ConnectionId, std::size_t> inbound_streams;
    std::shared_ptr<Outbound> outbound;
    bool kind_known = false;
  };

  // Carries out the router's actions and returns its events for the owner.
  std::vector<Event> drain();
  // drain(), with the events emitted as caused by no connection (calls of the
  // owner, the heartbeat).
  void drain_and_emit();
  void enqueue(const PeerId& peer, Rpc rpc);
  // Adds to the node's total what the peer's queue or unconfirmed bytes grew by.
  void count_held(Outbound& out, std::ptrdiff_t delta);
  // Takes a peer's bytes out of the node's total for good.
  void release(Outbound& out);
  // Holds the connection the peer's stream runs on while the router wants the
  // peer connected, and lets it go when not.
  void update_keep(const PeerId& peer, Outbound& out);
  // The connection for the peer's next stream: the newest that takes streams and
  // has not failed us, else the newest that takes streams.
  static std::optional<ConnectionId> pick_connection(const Swarm& swarm, const PeerId& peer, const Outbound& out);
  static std::optional<PeerKind> kind_of(const Config& config, std::string_view protocol);
  // Emits events a remote caused on `connection`, waiting for room in its buffer.
  static Task<void> emit_from(std::shared_ptr<Swarm> swarm, ConnectionId connection, std::vector<Event> events);

  // Starts the peer's writer, or wakes it when it runs.
  void wake_writer(const PeerId& peer, const std::shared_ptr<Outbound>& out);
  static Task<void> run_outbound(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, PeerId peer,
                                 std::shared_ptr<Outbound> out);
  // Confirms the first `bytes` unconfirmed bytes of stream `serial` by a ping of
  // its connection, or finds the connection no longer answering.
  static Task<void> confirm(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, PeerId peer,
                            std::shared_ptr<Outbound> out, ConnectionId connection, std::uint64_t serial,
                            std::size_t bytes);
  static Task<void> run_inbound(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in);
  static Task<void> run_heartbeat(std::shared_ptr<Behaviour> self);
  // Moves, at each heartbeat, the streams whose write has waited past
  // kConfirmTimeout to another connection of their peer.
  void move_stuck_writes();

  Config config_;
  QueueLimits limits_;
  std::vector<std::string> protocols_;
  quorbelle::runtime::Clock& clock_;
  Router router_;
  std::map<PeerId, Peer> peers_;
  std::uint64_t dropped_rpcs_ = 0;
  std::size_t held_bytes_ = 0;
  std::uint64_t keeps_updated_at_ = 0;  // the router's mesh_changes() when the holds were last updated
};

}  // namespace p2p::gossipsub
