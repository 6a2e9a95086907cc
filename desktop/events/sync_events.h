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
// messages, likes and reports batches (each stays under the requester's 5 MiB).
inline constexpr std::int64_t kHistoryPageLimit = 2000;
inline constexpr std::size_t kHistoryModerationCap = 4 * 1024 * 1024;
// A page of at least this many messages is followed by the next one even when the
// peer says it reached the end.
inline constexpr std::size_t kFollowPageAtLeast = 50;
inline constexpr std::chrono::milliseconds kNextPagePause{500};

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

// Catching up with a peer after a gap. A subscription of a connected peer (not a
// bootstrap server) to the topic of a joined group queues that group for the
// peer, once per connection; continue_catch_up starts the peer's next group when
// no transfer with it is under way (the open group first, a bounded number a
// minute). The end of each transfer continues the queue.
void note_peer_topic(const PeerId& peer, const std::string& topic, HandlerContext& ctx);
void continue_catch_up(const PeerId& peer, HandlerContext& ctx);

// The gossip copy of `m` from its verified publisher arrived: true when a history
// page brought a row of the same id moments ago, which is then to give way to it
// (the mark is taken), so that a page cannot pre-empt a message's id.
bool history_page_row_gives_way(const wire::ChatMessage& m, HandlerContext& ctx);

// Likes and reports of a history page: only what its author signed is kept, and
// with this node's own weight of the author, never the score the record carries.
void import_history_likes(const PeerId& peer, ByteView batch, HandlerContext& ctx);
void import_history_reports(const PeerId& peer, ByteView batch, HandlerContext& ctx);

void handle_thumbs_sync_event(node::ThumbsSyncBehaviour::Event event, HandlerContext& ctx);
void handle_dir_sync_event(node::DirSyncBehaviour::Event event, HandlerContext& ctx);
void handle_repl_query_event(node::ReplQueryBehaviour::Event event, HandlerContext& ctx);
void handle_pin_request_event(node::PinRequestBehaviour::Event event, HandlerContext& ctx);

// A nerve's statistics snapshot (gossip envelope type 9).
void handle_network_stats(ByteView payload, HandlerContext& ctx);

}  // namespace quorbelle::events
