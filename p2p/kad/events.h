#pragma once
// What the Kademlia behaviour reports to its owner: the steps and results of the
// queries it started (by query id), inbound requests, and routing-table news.
// Every event has a display text for the "[DHT] ..." log lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "p2p/kad/message.h"
#include "p2p/kad/record.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::kad {

using QueryId = std::uint64_t;

enum class QueryKind {
  kBootstrap,
  kGetClosestPeers,
  kGetProviders,
  kStartProviding,
  kRepublishProvider,
  kGetRecord,
  kPutRecord,
  kRepublishRecord,
};
std::string_view query_kind_name(QueryKind kind);

struct QueryError {
  enum class Kind {
    kTimeout,       // the query limit passed
    kNotFound,      // a record lookup ended without a record
    kQuorumFailed,  // fewer peers than the quorum took the record
    kNoPeers,       // a provider announcement reached no peer
  };
  Kind kind = Kind::kTimeout;
  Bytes key;
  // kNotFound and a lookup's kTimeout: the closest peers reached; kQuorumFailed
  // and a put's kTimeout: the peers that stored the record.
  std::vector<PeerId> peers;
  std::size_t quorum = 0;

  // "the request timed out", "the record was not found",
  // "the quorum failed; needed N peers", "the provider record reached no peer".
  std::string to_string() const;
};

struct BootstrapOk {
  PeerId peer;  // the target of this step
  std::uint32_t num_remaining = 0;
};
struct GetClosestPeersOk {
  Bytes key;
  std::vector<PeerId> peers;
};
// A provider lookup step with providers not reported before.
struct FoundProviders {
  Bytes key;
  std::vector<PeerId> providers;
};
struct FoundRecord {
  std::optional<PeerId> peer;  // none: found in the local store
  Record record;
};
// The last step of a lookup that reported something: for records the peers the
// found record could be cached at, for providers the closest peers reached.
struct FinishedWithNoAdditionalRecord {
  std::vector<PeerId> peers;
};
// Start providing, republish provider, put record, republish record.
struct KeyOk {
  Bytes key;
};

struct QueryResult {
  using Outcome = std::variant<BootstrapOk, GetClosestPeersOk, FoundProviders, FoundRecord,
                               FinishedWithNoAdditionalRecord, KeyOk, QueryError>;
  QueryKind kind = QueryKind::kGetClosestPeers;
  Outcome outcome;

  bool is_error() const { return std::holds_alternative<QueryError>(outcome); }
  const QueryError* error() const { return std::get_if<QueryError>(&outcome); }
  std::string to_string() const;
};

struct ProgressStep {
  std::uint32_t count = 1;  // 1 for the first step of a query
  bool last = false;
};

struct OutboundQueryProgressed {
  QueryId id = 0;
  QueryResult result;
  ProgressStep step;
};

struct InboundRequest {
  PeerId peer;
  MessageType type = MessageType::kFindNode;
};

// A peer entered the routing table.
struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = true;
  std::vector<Multiaddr> addresses;
  std::size_t bucket = 0;
  std::optional<PeerId> old_peer;  // the entry it replaced
};

// A newly connected peer that is not in the routing table, with the address we
// reached it at; the owner decides whether to add it.
struct RoutablePeer {
  PeerId peer;
  Multiaddr address;
};
// The same for a peer whose address we do not know (it connected to us).
struct UnroutablePeer {
  PeerId peer;
};

using Event = std::variant<OutboundQueryProgressed, InboundRequest, RoutingUpdated, RoutablePeer, UnroutablePeer>;

std::string to_string(const Event& event);
// Key bytes for display texts: printable ASCII as it is, other bytes as \xNN.
std::string printable_key(quorbelle::ByteView key);

}  // namespace p2p::kad
