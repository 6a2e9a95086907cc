#pragma once
// The node events the loop itself settles before handing the event on: the
// answers to the requests the command handler left in the pending tables, for the
// protocols whose handling is not in the event handler yet. Without an event
// handler, an inbound request gets the answer of a node that has nothing to serve:
// "not found" for media, the empty answer for Vezuz queries; a request of the other
// protocols is left unanswered, which the peer sees as a failed request.
#include <functional>
#include <string_view>

#include "core/runtime/task.h"
#include "desktop/network/loop_context.h"

namespace quorbelle::network {

// What the media v2 member answers for content this node does not serve.
inline constexpr std::string_view kMediaNotFound = "not found";
// What a Vezuz shard listing is told when its request failed on the way.
inline constexpr std::string_view kOutboundFailure = "outbound failure";

// The node event's label in the loop's log lines and statistics ("gossipsub",
// "conn_established", "other", ...).
std::string_view event_label(const p2p::SwarmEvent& event);

// The loop's own part of a node event; `event` stays whole for the handler.
void settle_swarm_event(p2p::SwarmEvent& event, LoopContext& loop);

// For a loop without an event handler, the handler's bookkeeping in its simplest
// form: the connection table, the failure health of peers it failed to dial, the
// answers to DHT lookups and replication queries, and the entries of history and
// thumbnail requests. The event handler keeps these itself.
void settle_peer_bookkeeping(p2p::SwarmEvent& event, LoopContext& loop);

// The answer of a node with nothing to serve, for an inbound request.
void answer_unserved_request(p2p::SwarmEvent& event, LoopContext& loop);

// The handler the loop hands each node event to after settling it; without one,
// answer_unserved_request.
using SwarmEventHandler = std::function<runtime::Task<void>(p2p::SwarmEvent, LoopContext&)>;

}  // namespace quorbelle::network
