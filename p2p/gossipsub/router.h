#pragma once
// The gossipsub v1.1 router as a state machine without I/O: it is told about
// peers, received RPCs, the owner's calls and the heartbeat, and it answers with
// actions (RPCs to send, peers to dial, events for the owner), which the caller
// takes with take_actions() after each call.
//
// What it keeps: the peers and their topics, the mesh and fanout of each topic,
// the message cache, the duplicate cache, our own recent message ids, backoffs,
// per-heartbeat IHAVE/IWANT counters, IWANT promises and the explicit peers.
// Everything that grows with what peers send is bounded: subscriptions per peer,
// backoffs (only for topics we joined, capped in time), promises (a few per IHAVE
// we answer), messages (only for topics we joined, for a fixed time).
//
// Messages are signed with the node key and every received one is verified
// against its source peer id; unsigned, badly signed or unstamped messages are
// dropped and never forwarded. No peer scoring and no peer exchange: where
// gossipsub v1.1 would lower a score (a GRAFT inside a backoff, IWANT promises
// not kept) the router only counts a behaviour penalty, which nothing reads but
// the logs and tests. Opportunistic grafting picks peers by score, so without
// scores it never fires and is not built.
//
// Time comes from the Clock given at construction (a ManualClock in tests).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/runtime/clock.h"
#include "p2p/gossipsub/caches.h"
#include "p2p/gossipsub/config.h"
#include "p2p/gossipsub/rpc.h"
#include "p2p/multiaddr/peer_id.h"

namespace p2p::gossipsub {

inline constexpr const char* kLogTarget = "libp2p_gossipsub";

// Bounds on what one peer's subscriptions may make us keep.
inline constexpr std::size_t kMaxTopicsPerPeer = 10'000;
inline constexpr std::size_t kMaxTopicBytesPerPeer = 1 << 20;
// A backoff a peer asks for in its PRUNE is kept at most this long.
inline constexpr std::chrono::seconds kMaxPeerBackoff{3600};

enum class PeerKind { kGossipsubV11, kGossipsubV10 };

// ---- events for the owner
// A new, valid message on a topic we joined.
struct Message {
  PeerId propagation_source;  // the peer that passed it to us
  PeerId source;              // the verified original publisher
  Bytes data;
  std::string topic;
  MessageId message_id;
  std::uint64_t sequence_number = 0;
};
struct Subscribed {
  PeerId peer_id;
  std::string topic;
};
struct Unsubscribed {
  PeerId peer_id;
  std::string topic;
};
struct GossipsubNotSupported {
  PeerId peer_id;
};
using Event = std::variant<Message, Subscribed, Unsubscribed, GossipsubNotSupported>;

enum class PublishError { kDuplicate, kInsufficientPeers, kMessageTooLarge };
// "Duplicate", "InsufficientPeers", "MessageTooLarge".
std::string to_string(PublishError error);

// Whether `message` fits the one frame that has to carry it alone; publish()
// refuses one that does not with kMessageTooLarge.
bool fits_one_frame(const Config& config, const RawMessage& message);
// The same for `data_size` bytes that `source` would publish on `topic`, for a
// caller that must know before it hands the message over.
bool publish_fits(const Config& config, const PeerId& source, const std::string& topic, std::size_t data_size);

// ---- actions for the caller
struct SendRpc {
  PeerId peer;
  Rpc rpc;  // encodes to at most max_transmit_size bytes
};
struct DialPeer {
  PeerId peer;
};
using Action = std::variant<SendRpc, DialPeer, Event>;

class Router {
 public:
  Router(Config config, Ed25519KeyPair keypair, const quorbelle::runtime::Clock& clock,
         std::uint64_t seed = std::random_device{}());

  const PeerId& local_peer_id() const { return local_peer_; }
  const Config& config() const { return config_; }

  // ---- peers. Connected: a connection to the peer is up (`outbound`: we
  // dialled the first one); every connection sends the peer our subscriptions,
  // and a further one keeps what is known of the peer and grafts it again in the
  // meshes it is in (a peer back from a restart knows nothing of them). Protocol: a gossipsub
  // stream with the peer was negotiated. Unsupported: the peer refused our
  // protocols; it is dropped like a disconnected one and GossipsubNotSupported
  // is reported.
  void on_peer_connected(const PeerId& peer, bool outbound);
  void on_peer_protocol(const PeerId& peer, PeerKind kind);
  void on_peer_unsupported(const PeerId& peer);
  void on_peer_disconnected(const PeerId& peer);

  void handle_rpc(const PeerId& from, Rpc rpc);

  // ---- the owner's calls
  // True when newly subscribed, false when already subscribed.
  bool subscribe(const std::string& topic);
  // True when we were subscribed.
  bool unsubscribe(const std::string& topic);
  Result<MessageId, PublishError> publish(const std::string& topic, Bytes data);
  // Explicit peers are kept connected, get every message of their topics and are
  // never in a mesh.
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);

  void heartbeat();

  // Whether the peer's connection is worth keeping open: it is in one of our
  // meshes, or an explicit peer.
  bool wants_connected(const PeerId& peer) const;
  // Grows whenever what wants_connected() answers for some peer may have changed.
  std::uint64_t mesh_changes() const { return mesh_changes_; }

  std::vector<Action> take_actions();

  // ---- state, for the owner's diagnostics and for tests
  bool is_subscribed(const std::string& topic) const { return mesh_.count(topic) != 0; }
  std::vector<std::string> topics() const;
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> fanout_peers(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  std::vector<std::string> peer_topics(const PeerId& peer) const;
  std::optional<TimePoint> backoff_until(const std::string& topic, const PeerId& peer) const;
  std::uint64_t behaviour_penalty(const PeerId& peer) const;
  std::size_t cached_messages() const { return mcache_.size(); }
  std::size_t seen_messages() const { return seen_.size(); }
  std::size_t pending_promises() const;
  std::size_t backoff_entries() const;

 private:
  struct PeerState {
    bool outbound = false;
    std::optional<PeerKind> kind;
    std::set<std::string> topics;
    std::size_t topic_bytes = 0;
    // Reset every heartbeat.
    std::size_t ihave_received = 0;
    std::size_t iwant_asked = 0;
    std::uint64_t penalty = 0;
  };

  TimePoint now() const { return clock_.now(); }
  PeerState* find_peer(const PeerId& peer);
  bool is_gossip_peer(const PeerId& peer) const;
  Rpc& pending(const PeerId& peer) { return pending_[peer]; }
  void flush();
  void emit(Event event) { actions_.emplace_back(std::move(event)); }

  void handle_subscriptions(const PeerId& from, std::vector<SubOpts>& subscriptions);
  void handle_message(const PeerId& from, const std::shared_ptr<const RawMessage>& message);
  void handle_ihave(const PeerId& from, std::vector<ControlIHave>& ihave);
  void handle_iwant(const PeerId& from, const std::vector<ControlIWant>& iwant);
  void handle_graft(const PeerId& from, const std::vector<ControlGraft>& graft);
  void handle_prune(const PeerId& from, const std::vector<ControlPrune>& prune);

  // The reason a received message is refused, or nothing when it is valid.
  std::optional<std::string> verify(const RawMessage& message, PeerId& source, std::uint64_t& seqno) const;
  void forward(const MessageId& id, const std::shared_ptr<const RawMessage>& message, const PeerId& from,
               const PeerId& source);

  // Up to `n` random gossipsub peers of the topic that pass `keep`.
  template <class Keep>
  std::vector<PeerId> random_peers(const std::string& topic, std::size_t n, Keep keep);
  void graft(const PeerId& peer, const std::string& topic);
  void prune(const PeerId& peer, const std::string& topic, bool on_unsubscribe);
  void remove_from_mesh(const PeerId& peer, const std::string& topic,
                        std::optional<std::uint64_t> backoff_secs, bool always_update_backoff);
  void update_backoff(const std::string& topic, const PeerId& peer, Duration time);
  bool in_backoff_with_slack(const std::string& topic, const PeerId& peer) const;
  void forget_peer(const PeerId& peer);
  void maintain_mesh(const std::string& topic, std::set<PeerId>& peers);
  void maintain_fanout();
  void emit_gossip();
  void expire_promises();
  void check_explicit_peers();

  Config config_;
  Ed25519KeyPair keypair_;
  PeerId local_peer_;
  const quorbelle::runtime::Clock& clock_;
  std::mt19937_64 rng_;
  std::uint64_t next_seqno_;
  std::uint64_t heartbeat_ticks_ = 0;
  std::uint64_t mesh_changes_ = 0;

  std::map<PeerId, PeerState> peers_;
  std::map<std::string, std::set<PeerId>> topic_peers_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, TimePoint> fanout_last_pub_;
  std::set<PeerId> explicit_peers_;
  std::map<std::string, std::map<PeerId, TimePoint>> backoffs_;
  // IWANTs we sent: one id of each request and the peers that must deliver it by
  // the time given.
  std::unordered_map<MessageId, std::map<PeerId, TimePoint>> promises_;

  MessageCache mcache_;
  TimeCache seen_;
  TimeCache published_;

  std::map<PeerId, Rpc> pending_;
  std::vector<Action> actions_;
};

}  // namespace p2p::gossipsub
