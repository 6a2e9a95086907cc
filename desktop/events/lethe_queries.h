#pragma once
// The Vezuz query protocol as this node answers it, and the answers to its own
// attestation queries. Storage peers and the nodes whose media they keep ask here
// whether a CID (or a batch of them) is held, list a shard, notify a piece this
// node could take, push an attestation or ask for attestations.
//
// The network loop never waits here: every answer that needs the store or the
// disk comes from a detached task (the lookups on the blocking pool), which hands
// its reply back on the prepared-replies channel; the rest is answered at once. A
// requested text that is not a CID in its written form (64 lower-case hex digits)
// is "not held" before any lookup, so no path is ever made of it. The Vezuz
// settings come from the snapshot their writers refresh, never from the settings'
// own lock. Attestations are signed for a peer only within its allowance per
// minute (signing is what such a query costs), and the notices handed to the
// ingest queue wait there in a bounded number.
//
// The answers to the node's own HasCid, HasCids, Notify and ListByShard requests
// are settled by the loop itself (loop_events.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/runtime/task.h"
#include "desktop/events/handler_context.h"
#include "desktop/network/ingest_handover.h"
#include "desktop/network/media_serving.h"
#include "p2p/node/node_behaviour.h"

namespace quorbelle::events {

// The most CIDs one ListByShard answer lists, whatever it asks for.
inline constexpr std::uint32_t kShardListingLimit = 1000;
// Attestations signed for one peer per minute.
inline constexpr std::size_t kAttestationSignaturesPerMinute = 2000;

// Per peer, the attestation signatures it may still have in its current minute.
class SignatureAllowance {
 public:
  static constexpr auto kWindow = std::chrono::minutes(1);
  // Past this many peers, those whose minute is over are forgotten.
  static constexpr std::size_t kPeersKept = 1024;

  explicit SignatureAllowance(std::size_t per_minute = kAttestationSignaturesPerMinute) : per_minute_(per_minute) {}

  // Takes up to `wanted` signatures of `peer`'s allowance at `now`; how many it got.
  std::size_t take(const PeerId& peer, std::size_t wanted, runtime::TimePoint now);

 private:
  struct Window {
    runtime::TimePoint start;
    std::size_t used = 0;
  };
  std::mutex lock_;
  std::unordered_map<PeerId, Window> windows_;
  std::size_t per_minute_;
};

// What the handler keeps from one Vezuz query to the next.
struct LetheQueryState {
  explicit LetheQueryState(std::size_t signatures_per_minute = kAttestationSignaturesPerMinute,
                           std::size_t waiting_ingest_sends = network::kWaitingIngestSends)
      : signatures(signatures_per_minute), ingest(waiting_ingest_sends) {}

  SignatureAllowance signatures;
  network::IngestHandover ingest;
};

// One event of the lethe-query member: inbound requests are answered, the answers
// to our attestation queries are checked and recorded, failures of inbound
// exchanges and sent answers are ignored.
void handle_lethe_query_event(p2p::node::LetheQueryBehaviour::Event event, HandlerContext& ctx);

// The serving tasks, each handing one reply to the loop through handles.replies.
// HasCid: held or not; logs a held CID at debug level.
runtime::Task<void> serve_has_cid(std::string cid, PeerId peer, p2p::node::LetheQueryBehaviour::Channel channel,
                                  network::ServingHandles handles);
// HasCids: one flag per asked CID, in order; past network::kHasCidsServedLimit the
// rest are answered false unlooked-at.
runtime::Task<void> serve_has_cids(std::vector<std::string> cids, PeerId peer,
                                   p2p::node::LetheQueryBehaviour::Channel channel, network::ServingHandles handles);
// ListByShard: at most min(limit, kShardListingLimit) CIDs of the shard stored at
// or after `since`, oldest first, with the second to go on from.
runtime::Task<void> serve_list_by_shard(wire::LetheQueryRequest::ListByShard query, PeerId peer,
                                        p2p::node::LetheQueryBehaviour::Channel channel,
                                        network::ServingHandles handles);
// AttestationQuery: an attestation signed now for each asked CID that is held, in
// order, as far as the peer's allowance at `asked_at` goes.
runtime::Task<void> serve_attestation_query(std::vector<std::string> cids, PeerId peer, runtime::TimePoint asked_at,
                                            p2p::node::LetheQueryBehaviour::Channel channel,
                                            network::ServingHandles handles,
                                            std::shared_ptr<const crypto::Ed25519KeyPair> keypair,
                                            std::shared_ptr<LetheQueryState> state);

}  // namespace quorbelle::events
