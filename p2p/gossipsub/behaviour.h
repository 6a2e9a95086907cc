#pragma once
// Gossipsub on the swarm: the router (router.h) fed by the peers' streams.
//
// Streams, as pubsub has them: one long-lived outbound stream per peer, on its
// newest connection, that only we write to, negotiated on our protocol ids in order, and
// the peer's own streams to us that we only read. Every RPC is one frame (an
// unsigned varint length, then the RPC). A frame above the size limit or one that
// does not decode ends that inbound stream; what the peer sent before stays
// handled.
//
// A peer that takes none of our protocol ids is reported as
// GossipsubNotSupported and left out. Each peer's queue of RPCs waiting for its
// stream is bounded; past the bound further RPCs to that peer are dropped.
//
// The owner's calls (subscribe, publish, ...) and every swarm callback come on
// the swarm's executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// What may wait for one peer's outbound stream.
inline constexpr std::size_t kMaxQueuedRpcs = 5000;
inline constexpr std::size_t kMaxQueuedBytes = 64 << 20;
// Inbound streams read at once on one connection; a peer needs one.
inline constexpr std::size_t kMaxInboundStreamsPerConnection = 2;
// Attempts at the outbound stream of a connected peer before we stop trying.
inline constexpr int kMaxOutboundAttempts = 5;

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // Fails when validate() refuses the settings. `clock` drives the heartbeat (the
  // system clock when null); `seed` makes the router's random choices repeatable.
  static Result<std::shared_ptr<Behaviour>> create(Config config, Ed25519KeyPair keypair,
                                                   quorbelle::runtime::Clock* clock = nullptr,
                                                   std::uint64_t seed = std::random_device{}());

  std::string_view name() const override { return kBehaviourName; }
  std::vector<std::string> protocols() const override { return protocols_; }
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
  // RPCs dropped because a peer's queue was full.
  std::uint64_t dropped_rpcs() const { return dropped_rpcs_; }

  // Use create().
  Behaviour(Config config, Ed25519KeyPair keypair, quorbelle::runtime::Clock& clock, std::uint64_t seed);

 private:
  struct Queued {
    Rpc rpc;
    std::size_t size;
  };
  struct Outbound {
    std::deque<Queued> queue;
    std::size_t bytes = 0;  // encoded size of what is queued
    quorbelle::runtime::Notify ready;
    bool stopped = false;
    // The connection the stream runs on, and whether it closed under it while the
    // peer still has another.
    std::optional<ConnectionId> connection;
    bool reopen = false;
    // Whether its writer task still runs.
    bool running = true;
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
  static std::optional<PeerKind> kind_of(const Config& config, std::string_view protocol);
  // Emits events a remote caused on `connection`, waiting for room in its buffer.
  static Task<void> emit_from(std::shared_ptr<Swarm> swarm, ConnectionId connection, std::vector<Event> events);

  static Task<void> run_outbound(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, PeerId peer,
                                 std::shared_ptr<Outbound> out);
  static Task<void> run_inbound(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in);
  static Task<void> run_heartbeat(std::shared_ptr<Behaviour> self);

  Config config_;
  std::vector<std::string> protocols_;
  quorbelle::runtime::Clock& clock_;
  Router router_;
  std::map<PeerId, Peer> peers_;
  std::uint64_t dropped_rpcs_ = 0;
};

}  // namespace p2p::gossipsub
