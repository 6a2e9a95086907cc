#pragma once
// Kademlia on the swarm: answers the DHT requests of peers (server mode from the
// start) and runs this node's iterative queries over streams of the Kademlia
// protocol, one request per stream.
//
//   auto kad = std::make_shared<kad::Behaviour>(swarm->local_peer_id(), kad::Config{});
//   swarm->add_behaviour(kad);
//   kad->add_address(peer, address);            // the only way into the routing table
//   kad::QueryId id = kad->get_record(key);     // results come as OutboundQueryProgressed
//
// Peers enter the routing table only through add_address: a newly connected peer
// that is not in it is reported as RoutablePeer (we dialled it, so its address is
// known) or UnroutablePeer (it dialled us), and the owner decides.
//
// Events (kad::Event in a BehaviourEvent named "kademlia"): the steps of every
// query under the id its call returned; an InboundRequest for every request a peer
// made, counted against that peer's connection (the owner must keep reading them);
// RoutingUpdated, RoutablePeer and UnroutablePeer.
//
// Timers: a bootstrap every periodic_bootstrap_interval, and one
// automatic_bootstrap_throttle after the last peer that entered the table (never
// two at once); the node's own records are published again every
// record_publication_interval and the records it holds for others every
// record_replication_interval; its provider records every
// provider_publication_interval.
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

#include "core/runtime/clock.h"
#include "core/runtime/notify.h"
#include "p2p/kad/events.h"
#include "p2p/kad/protocol.h"
#include "p2p/kad/query.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/routing_table.h"
#include "p2p/swarm/swarm.h"

namespace p2p::kad {

inline constexpr const char* kBehaviourName = "kademlia";
inline constexpr const char* kLogTarget = "libp2p_kad";
// bootstrap() on an empty routing table.
inline constexpr const char* kNoKnownPeersText = "No known peers.";

struct Config {
  std::string protocol = kProtocol;
  QueryConfig query;
  StoreConfig store;
  RoutingTableConfig routing;
  // One request: the stream opened, the request written and the answer read.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // Inbound streams served at once per connection; more are reset.
  std::size_t max_inbound_streams = 32;
  Duration record_ttl = std::chrono::hours(24);
  Duration provider_ttl = std::chrono::hours(24);
  std::optional<Duration> record_replication_interval = std::chrono::hours(1);
  std::optional<Duration> record_publication_interval = std::chrono::hours(8);
  std::optional<Duration> provider_publication_interval = std::chrono::hours(8);
  std::optional<Duration> periodic_bootstrap_interval = std::chrono::seconds(300);
  std::optional<Duration> automatic_bootstrap_throttle = std::chrono::milliseconds(500);
  // Queries the republication jobs keep running at once.
  std::size_t max_job_queries = 100;
  // Time source of every timer above; the process clock when null.
  quorbelle::runtime::Clock* clock = nullptr;
};

// Counters for benchmarks and tests.
struct Stats {
  std::uint64_t requests_sent = 0;       // outbound requests handed to the network
  std::uint64_t requests_failed = 0;     // of which no answer came (dial, stream, time limit)
  std::uint64_t inbound_requests = 0;    // requests of peers answered or taken
  std::uint64_t inbound_refused = 0;     // requests of peers refused (bad record, ours, over a bound)
};

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  Behaviour(PeerId local, Config config = {});

  std::string_view name() const override { return kBehaviourName; }
  std::vector<std::string> protocols() const override { return {config_.protocol}; }
  void on_attached(Swarm& swarm) override;
  void on_inbound_stream(InboundStream stream) override;
  void on_connection_established(const ConnectionEstablished& event) override;
  void on_connection_closed(const ConnectionClosed& event) override;
  void on_dial_failure(const OutgoingConnectionError& event) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;

  // ---- routing table
  RoutingUpdate add_address(const PeerId& peer, const Multiaddr& address);
  std::optional<EntryView> remove_peer(const PeerId& peer);
  bool remove_address(const PeerId& peer, const Multiaddr& address);
  std::size_t routing_table_size() const { return routing_.size(); }
  const RoutingTable& routing_table() const { return routing_; }

  // ---- queries; each result arrives as OutboundQueryProgressed with the id given
  // Fails (kNotFound, kNoKnownPeersText) when the routing table is empty.
  Result<QueryId> bootstrap();
  QueryId get_closest_peers(Bytes key);
  QueryId get_record(Bytes key);
  // Stores the record as this node's own (publisher: this node; a record without
  // expiry is kept until removed, and its copies on peers live record_ttl) and
  // sends it to the closest peers. Fails when the local store refuses it.
  Result<QueryId> put_record(Record record);
  void remove_record(quorbelle::ByteView key) { store_.remove(key); }
  // Announces this node as a provider of `key`. Fails when the store holds the
  // most keys it may provide.
  Result<QueryId> start_providing(Bytes key);
  void stop_providing(quorbelle::ByteView key) { store_.remove_local_provider(key); }
  QueryId get_providers(Bytes key);

  RecordStore& store() { return store_; }
  const Stats& stats() const { return stats_; }
  std::size_t running_queries() const { return engine_.running(); }
  // Peers a running query keeps in view (tests of the bounds).
  std::size_t query_candidates(QueryId id) const { return engine_.candidate_count(id); }
  const Config& config() const { return config_; }

 private:
  static Task<void> drive(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm);
  static Task<void> exchange(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, OutboundRequest request);
  static Task<Result<Message>> request_once(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                                            PeerId peer, Message message, bool expects_response);
  static Task<void> serve(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in);

  TimePoint now() const { return clock_->now(); }
  void wake() { wake_.notify_one(); }
  // Everything due: pending entries, timers, jobs, requests, events.
  void pump(Swarm& swarm);
  std::optional<TimePoint> next_wakeup() const;
  void send(Swarm& swarm, OutboundRequest request);
  void finish_request(const OutboundRequest& request, Result<Message> response);
  void fail_waiting(const PeerId& peer, const Error& error);
  void emit_event(Event event);
  void peer_entered(const PeerId& peer, const std::vector<Multiaddr>& addresses, std::size_t bucket,
                    std::optional<PeerId> old_peer);
  void run_jobs(TimePoint now);
  std::vector<PeerId> bootstrap_targets();
  // The answer to a peer's request, or none when it gets none (refused, or a
  // request that takes no answer).
  std::optional<Message> answer(const PeerId& peer, Message request, bool& refused);
  std::vector<PeerInfo> closer_peers(const Key& target, const PeerId& requester) const;
  std::vector<Multiaddr> local_addresses() const;
  PeerInfo peer_info(const PeerId& peer, std::vector<Multiaddr> addresses) const;

  PeerId local_;
  Config config_;
  quorbelle::runtime::Clock* clock_;
  RoutingTable routing_;
  RecordStore store_;
  QueryEngine engine_;
  Stats stats_;
  std::weak_ptr<Swarm> attached_;
  quorbelle::runtime::Notify wake_;

  // Requests waiting for a connection to their peer.
  std::unordered_map<PeerId, std::vector<OutboundRequest>> waiting_;
  std::map<ConnectionId, std::size_t> inbound_streams_;
  std::vector<Event> pending_events_;

  // Bootstrap timers.
  std::size_t bootstraps_running_ = 0;
  std::optional<TimePoint> next_periodic_bootstrap_;
  std::optional<TimePoint> automatic_bootstrap_at_;
  // Republication jobs.
  struct Job {
    QueryKind kind;
    Bytes key;
  };
  std::optional<TimePoint> next_replication_;
  std::optional<TimePoint> next_publication_;
  std::optional<TimePoint> next_provider_publication_;
  std::deque<Job> jobs_;
  std::size_t job_queries_ = 0;
  std::set<QueryId> job_ids_;
};

}  // namespace p2p::kad
