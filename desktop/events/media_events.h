#pragma once
// The media protocols in the handler: requests from peers (one flood window per
// peer, then a serving task that answers off the loop), the whole-file answers to
// this node's own media v1 requests (verified against their CID, filtered, then
// stored), media v1 failures (zombie connections and retries at other peers), and
// the media v2 answers handed to the requesters that wait for them.
#include "core/runtime/task.h"
#include "desktop/events/handler_context.h"
#include "desktop/network/media_serving.h"
#include "p2p/node/node_behaviour.h"

namespace quorbelle::events {

// Two timeouts of one ordinary peer within this span close its connections.
inline constexpr std::chrono::seconds kZombieWindow{60};
// Retries of a failed media v1 download at other connected peers.
inline constexpr std::uint32_t kMediaRetries = 3;

// Suspends only while a received whole file is checked and written (on the
// blocking pool).
runtime::Task<void> handle_media_v1_event(p2p::node::MediaV1Behaviour::Event event, HandlerContext& ctx);
void handle_media_v2_event(p2p::node::MediaV2Behaviour::Event event, HandlerContext& ctx);

// The handles a serving task gets a copy of.
network::ServingHandles serving_handles(const HandlerContext& ctx);

}  // namespace quorbelle::events
