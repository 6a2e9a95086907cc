#pragma once
// The node events the loop itself settles before handing the event on: the
// connection table, the failure health of peers it failed to dial, the answers to
// the requests the command handler left in the pending tables, and the answer to
// an inbound request that this build cannot serve yet ("not found" for media, an
// empty answer for Vezuz queries; a request of the other protocols is left
// unanswered, which the peer sees as a failed request).
#include <functional>
#include <string_view>

#include "core/runtime/task.h"
#include "desktop/network/loop_context.h"

namespace quorbelle::network {

// What the media v2 member answers for content this node does not serve.
inline constexpr std::string_view kMediaNotFound = "not found";

// The node event's label in the loop's log lines and statistics ("gossipsub",
// "conn_established", "other", ...).
std::string_view event_label(const p2p::SwarmEvent& event);

// The loop's own part of a node event. `event` stays usable afterwards except for
// the inbound requests it answered (their channels are used up).
void settle_swarm_event(p2p::SwarmEvent& event, LoopContext& loop);

// The handler the loop hands each node event to after settling it; the default
// does nothing more.
using SwarmEventHandler = std::function<runtime::Task<void>(p2p::SwarmEvent, LoopContext&)>;

}  // namespace quorbelle::network
