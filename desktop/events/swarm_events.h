#pragma once
// handle_swarm_event: the one place where the application reacts to its node.
// The network loop settles its own part of each event (the answers to its
// pending requests of protocols handled nowhere else) and then awaits this
// handler on it before it takes anything else; the handler picks, by the kind of event, the one handler that
// runs. Kinds whose handling this build does not have yet are left as the loop
// leaves them without a handler: an inbound request of a protocol still without
// its serving side gets the answer of a node with nothing to serve.
#include <memory>

#include "core/runtime/task.h"
#include "desktop/events/handler_context.h"
#include "desktop/network/loop_events.h"

namespace quorbelle::events {

// Handles one event to its end. Never fails: every error is logged or ignored
// where it happens.
runtime::Task<void> handle_swarm_event(p2p::SwarmEvent event, HandlerContext& ctx);

// The loop's handler over `shared` (defaults filled in where empty).
network::SwarmEventHandler make_swarm_event_handler(std::shared_ptr<HandlerShared> shared);

}  // namespace quorbelle::events
