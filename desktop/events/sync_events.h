#pragma once
// The catch-up protocols of the handler: history pages (served and received, with
// the likes and reports they carry), thumbnail batches, the group directory,
// replication queries and pin requests, and the nerves' statistics snapshots.
// Each runs on the loop's task within one event; none waits.
//
// What a peer asks of this node's catch-up protocols (history pages, directory
// pages, thumbnail batches) is served away from the loop: a task reads the store
// on the blocking pool and hands the answer back on the prepared-replies channel,
// which the loop sends. Each peer is held to a rate per protocol
// (network::ServeRates); past it the request gets the protocol's empty answer at
// once, with no store work.
#include <cstdint>
#include <string>

#include "core/base/bytes.h"
#include "desktop/events/handler_context.h"
#include "desktop/events/nerve_stats.h"
#include "p2p/node/node_behaviour.h"

namespace quorbelle::events {

namespace node = p2p::node;

// What one history answer holds at most: messages read, and the bytes of its
// likes and reports batches (each stays under the requester's 5 MiB).
inline constexpr std::int64_t kHistoryPageLimit = 2000;
inline constexpr std::size_t kHistoryModerationCap = 4 * 1024 * 1024;

// History sync: serving, the answers to this node's own requests, and failures.
void handle_history_sync_event(node::HistorySyncBehaviour::Event event, HandlerContext& ctx);
void serve_history_request(const PeerId& peer, node::HistorySyncBehaviour::InboundRequest& request,
                           HandlerContext& ctx);
void handle_history_response(const PeerId& peer, network::RequestId id, wire::SyncResponse response,
                             HandlerContext& ctx);
// Whether `peer` may be served one more request of `protocol` now, taking one of
// its tokens of `buckets`; a refusal counts in `refused` and is logged for the
// first and then every ServeRates::kLogEvery.
bool within_serve_rate(network::TokenBuckets& buckets, std::uint64_t& refused, const PeerId& peer,
                       std::string_view protocol, const HandlerContext& ctx);
// The history answer of a refused request: no messages, marked cut, so that the
// requester ends its transfer without taking the group for fully synced.
wire::SyncResponse refused_history_page();
void handle_history_outbound_failure(const PeerId& peer, network::RequestId id, const std::string& failure,
                                     HandlerContext& ctx);

// A subscription of a connected peer (not a bootstrap server) to the topic of a
// joined group: the peer is a member the group's catch-up may ask.
void note_peer_topic(const PeerId& peer, const std::string& topic, HandlerContext& ctx);

// Likes and reports of a history page: only what its author signed is kept, and
// with this node's own weight of the author, never the score the record carries.
// Blocking: run off the loop.
void import_history_likes(const PeerId& peer, ByteView batch, store::Store& store);
void import_history_reports(const PeerId& peer, ByteView batch, store::Store& store);

void handle_thumbs_sync_event(node::ThumbsSyncBehaviour::Event event, HandlerContext& ctx);
void handle_dir_sync_event(node::DirSyncBehaviour::Event event, HandlerContext& ctx);
void handle_repl_query_event(node::ReplQueryBehaviour::Event event, HandlerContext& ctx);
void handle_pin_request_event(node::PinRequestBehaviour::Event event, HandlerContext& ctx);

// A nerve's statistics snapshot (gossip envelope type 9).
void handle_network_stats(ByteView payload, HandlerContext& ctx);

}  // namespace quorbelle::events
