#pragma once
// The iterative queries of Kademlia, apart from any network: which peers to ask
// next, what to ask them, what their answers mean and when a query is done. The
// behaviour sends the requests this engine hands out and gives back the answers.
//
// A lookup walks towards a key: it asks at most alpha peers at a time, takes up
// to k of the closer peers each answer names, and ends once the k nearest peers
// it has seen have all answered (or nobody is left to ask). Record and provider
// puts then send the value to those k peers. Each query ends after its time limit
// at the latest.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "p2p/kad/events.h"
#include "p2p/kad/key.h"
#include "p2p/kad/message.h"
#include "p2p/kad/record.h"
#include "p2p/kad/routing_table.h"

namespace p2p::kad {

struct QueryConfig {
  std::size_t replication_factor = 20;  // k
  std::size_t parallelism = 3;          // alpha
  Duration timeout = std::chrono::seconds(60);
  std::size_t quorum = 1;
  // Peers a found record is cached at afterwards.
  std::size_t cache_peers = 1;
  // Peers a lookup keeps in view, and addresses kept per peer: an answer full of
  // made-up peers cannot make a query grow.
  std::size_t max_candidates = 200;
  std::size_t max_addresses = 8;
  std::size_t max_value_bytes = 66560;
  Duration record_ttl = std::chrono::hours(24);
};

class ClosestPeersIter {
 public:
  enum class State { kNotContacted, kWaiting, kSucceeded, kFailed };

  ClosestPeersIter(Key target, PeerId local, std::size_t k, std::size_t alpha, std::size_t max_candidates,
                   std::size_t max_addresses);

  // Adds a peer to ask (seeds, and closer peers from answers).
  void add_candidate(const PeerId& peer, const std::vector<Multiaddr>& addresses);
  // The next peer to ask, marked as waiting; none while alpha answers are out or
  // nobody is left.
  std::optional<PeerId> next_contact();
  bool finished();
  void on_success(const PeerId& peer, const std::vector<PeerInfo>& closer);
  void on_failure(const PeerId& peer);
  bool is_waiting_for(const PeerId& peer) const;

  // The nearest peers that answered, at most k.
  std::vector<PeerId> closest_succeeded() const;
  std::vector<Multiaddr> addresses(const PeerId& peer) const;
  std::size_t candidate_count() const { return peers_.size(); }
  std::size_t waiting() const;

 private:
  struct Candidate {
    PeerId peer;
    Distance distance;
    State state = State::kNotContacted;
    std::vector<Multiaddr> addresses;
  };
  Candidate* find(const PeerId& peer);
  const Candidate* find(const PeerId& peer) const;
  void merge_addresses(Candidate& c, const std::vector<Multiaddr>& addresses) const;
  void trim();

  Key target_;
  PeerId local_;
  std::size_t k_;
  std::size_t alpha_;
  std::size_t max_candidates_;
  std::size_t max_addresses_;
  std::vector<Candidate> peers_;  // nearest first
  bool finished_ = false;
};

// A request for the behaviour to send. `addresses` are those the query learnt
// for the peer (the routing table may know more).
struct OutboundRequest {
  QueryId query = 0;
  PeerId peer;
  std::vector<Multiaddr> addresses;
  Message message;
  bool expects_response = true;
};

class QueryEngine {
 public:
  // The routing table's nearest entries to a key: where lookups start.
  using Seeds = std::function<std::vector<EntryView>(const Key& target, std::size_t count)>;

  QueryEngine(PeerId local, QueryConfig config, Seeds seeds);

  const QueryConfig& config() const { return config_; }

  // `targets`: the local peer id first, then one random id per bucket to refresh.
  QueryId bootstrap(std::vector<PeerId> targets, TimePoint now);
  QueryId get_closest_peers(Bytes key, TimePoint now);
  // `local`: the record of the local store, which answers at once.
  QueryId get_record(Bytes key, std::optional<Record> local, TimePoint now);
  // `record` with the expiry the stored copies get. kind: kPutRecord or kRepublishRecord.
  QueryId put_record(Record record, QueryKind kind, TimePoint now);
  // `self`: this node as the provider, with its addresses. kind: kStartProviding or kRepublishProvider.
  QueryId add_provider(Bytes key, PeerInfo self, QueryKind kind, TimePoint now);
  // `local`: the providers of the local store, reported as the first step.
  QueryId get_providers(Bytes key, std::vector<PeerId> local, TimePoint now);

  // Ends the queries past their time limit and hands out every request that the
  // running queries may send now.
  std::vector<OutboundRequest> poll(TimePoint now);
  // The answer of `peer` to a request of query `id`, or why there was none. For a
  // request that expects no answer, any Message means it was delivered.
  void on_response(QueryId id, const PeerId& peer, Result<Message> response, TimePoint now);
  std::vector<OutboundQueryProgressed> take_events();

  std::optional<TimePoint> next_deadline() const;
  bool is_running(QueryId id) const { return queries_.count(id) != 0; }
  std::size_t running() const { return queries_.size(); }
  std::size_t running(QueryKind kind) const;
  // Addresses any running query learnt for the peer.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  // For tests: peers a running lookup keeps in view.
  std::size_t candidate_count(QueryId id) const;

 private:
  enum class Phase { kLookup, kSend };
  struct Query {
    QueryId id = 0;
    QueryKind kind = QueryKind::kGetClosestPeers;
    Bytes key;
    TimePoint deadline;
    std::uint32_t steps = 0;
    Phase phase = Phase::kLookup;
    std::optional<ClosestPeersIter> iter;
    Message request;  // what each contacted peer is sent
    // bootstrap
    std::vector<PeerId> targets;
    std::size_t target = 0;
    // get record
    std::size_t found = 0;
    std::set<PeerId> without_record;
    // put record, add provider
    Message to_send;
    std::set<PeerId> outstanding;
    std::vector<PeerId> stored;
    // get providers
    std::set<PeerId> providers_seen;
  };

  QueryId start(QueryKind kind, Bytes key, Message request, TimePoint now);
  void start_lookup(Query& q, const Key& target);
  void emit(Query& q, QueryResult::Outcome outcome, bool last);
  void advance(Query& q);
  // Ends the lookup phase; false when the query is over.
  bool lookup_finished(Query& q);
  void finish_send(Query& q);
  void timed_out(Query& q);
  void cache_found_record(Query& q, const Record& record, TimePoint now);

  PeerId local_;
  QueryConfig config_;
  Seeds seeds_;
  QueryId last_id_ = 0;
  std::map<QueryId, Query> queries_;
  std::vector<QueryId> done_;
  std::vector<OutboundRequest> outbox_;
  std::vector<OutboundQueryProgressed> events_;
};

}  // namespace p2p::kad
