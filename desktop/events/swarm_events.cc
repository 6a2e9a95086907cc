/*
 * Turns each swarm event into a call of one handler. The function made by make_swarm_event_handler
 * starts run_handler, which builds a HandlerContext for that single event and awaits
 * handle_swarm_event. There the path splits: protocol events are converted and go through
 * handle_behaviour, while connection, listener and dialing events go through the Notifications
 * visitor. State that must outlast one event lives in the HandlerShared that every context refers
 * to.
 */
#include "desktop/events/swarm_events.h"

#include <utility>

#include "desktop/events/gossip.h"
#include "desktop/events/lethe_queries.h"
#include "desktop/events/media_events.h"
#include "desktop/events/net_events.h"
#include "desktop/events/sync_events.h"
#include "p2p/node/node_behaviour.h"

namespace quorbelle::events {

namespace {

namespace ev = p2p::node::events;

// The variant holds one alternative, so at most one test matches and the order of the lines does
// not change the result. A member without a line here still compiles: its event falls off the end
// and is dropped without a log.
runtime::Task<void> handle_behaviour(p2p::node::NodeBehaviourEvent kind, HandlerContext& ctx) {
  // One line per member, in member order. A member's handler takes the member's
  // event by value (or by reference when it keeps nothing of it).
  if (auto* e = std::get_if<ev::Gossipsub>(&kind)) co_return handle_gossipsub_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::Kademlia>(&kind)) co_return handle_kad_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::Mdns>(&kind)) co_return handle_mdns_event(e->event, ctx);
  // Awaited, so the loop's wait on this event lasts until the handler finishes. The handlers
  // called without co_await have returned before this coroutine completes.
  if (auto* e = std::get_if<ev::Identify>(&kind)) co_return co_await handle_identify_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::RelayClient>(&kind)) co_return handle_relay_client_event(e->event, ctx);
  if (std::get_if<ev::RelayServer>(&kind)) co_return;  // ignored
  if (auto* e = std::get_if<ev::Dcutr>(&kind)) co_return handle_dcutr_event(e->event, ctx);
  if (auto* e = std::get_if<ev::Autonat>(&kind)) co_return handle_autonat_event(e->event, ctx);
  if (auto* e = std::get_if<ev::Ping>(&kind)) co_return handle_ping_event(e->event, ctx);
  if (auto* e = std::get_if<ev::MediaV1>(&kind)) co_return co_await handle_media_v1_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::MediaV2>(&kind)) co_return handle_media_v2_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::HistorySync>(&kind)) co_return handle_history_sync_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::ThumbsSync>(&kind)) co_return handle_thumbs_sync_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::ReplQuery>(&kind)) co_return handle_repl_query_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::DirSync>(&kind)) co_return handle_dir_sync_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::PinRequest>(&kind)) co_return handle_pin_request_event(std::move(e->event), ctx);
  if (auto* e = std::get_if<ev::LetheQuery>(&kind)) co_return handle_lethe_query_event(std::move(e->event), ctx);
  if (std::get_if<ev::NerveSync>(&kind)) co_return;  // ignored
}

// The node's own notifications, one line per kind.
struct Notifications {
  // std::visit needs an overload for every alternative of SwarmEvent, which is why even ignored
  // kinds have an empty one; removing it breaks the build.
  HandlerContext& ctx;
  void operator()(p2p::ConnectionEstablished& e) const { handle_connection_established(e, ctx); }
  void operator()(p2p::ConnectionClosed& e) const { handle_connection_closed(e, ctx); }
  void operator()(p2p::IncomingConnection&) const {}  // ignored
  void operator()(p2p::IncomingConnectionError& e) const { handle_incoming_connection_error(e, ctx); }
  void operator()(p2p::OutgoingConnectionError& e) const { handle_outgoing_connection_error(e, ctx); }
  void operator()(p2p::NewListenAddr& e) const { handle_new_listen_addr(e, ctx); }
  void operator()(p2p::ExpiredListenAddr&) const {}  // ignored
  void operator()(p2p::ListenerClosed& e) const { handle_listener_closed(e, ctx); }  // bookkeeping only
  void operator()(p2p::ListenerError& e) const { handle_listener_error(e, ctx); }  // relay circuits only
  void operator()(p2p::Dialing& e) const { handle_dialing(e, ctx); }
  void operator()(p2p::BehaviourEvent&) const {}  // not reached: taken apart before
};

// The parameters taken by value live in the coroutine's frame. The copied shared_ptr keeps
// HandlerShared alive across suspensions, and ctx, which handlers hold by reference, stays valid
// until the await ends. Only loop must be kept alive by the caller.
runtime::Task<void> run_handler(std::shared_ptr<HandlerShared> shared, p2p::SwarmEvent event, LoopContext& loop) {
  HandlerContext ctx{loop, *shared};
  co_await handle_swarm_event(std::move(event), ctx);
}

}  // namespace

runtime::Task<void> handle_swarm_event(p2p::SwarmEvent event, HandlerContext& ctx) {
  if (auto* b = std::get_if<p2p::BehaviourEvent>(&event)) {
    auto kind = p2p::node::to_node_behaviour_event(std::move(*b));
    // An event of no member of the node's protocol set: nothing to do.
    if (!kind) co_return;
    co_await handle_behaviour(std::move(*kind), ctx);
    co_return;
  }
  // The event is passed as an lvalue because the overloads take non-const references; nothing here
  // suspends, so it outlives the call.
  std::visit(Notifications{ctx}, event);
}

network::SwarmEventHandler make_swarm_event_handler(std::shared_ptr<HandlerShared> shared) {
  // Must come before the capture below moves the pointer away, and needs a non-null shared.
  shared->fill_defaults();
  return [shared = std::move(shared)](p2p::SwarmEvent event, LoopContext& loop) {
    return run_handler(shared, std::move(event), loop);
  };
}

}  // namespace quorbelle::events
