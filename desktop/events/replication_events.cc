// Replication queries and pin requests: protocols this node speaks only towards
// nerves. Answers to its queries go back to the waiting command and pin answers
// are logged; a desktop node holds no replicas to report and pins nothing for
// others, so a replication query from a peer is dropped unanswered and a pin
// request is refused.
#include "core/log/log.h"
#include "desktop/events/sync_events.h"

namespace quorbelle::events {

namespace {

using ReplBehaviour = node::ReplQueryBehaviour;
using PinBehaviour = node::PinRequestBehaviour;

}  // namespace

void handle_repl_query_event(ReplBehaviour::Event event, HandlerContext& ctx) {
  if (auto* m = std::get_if<ReplBehaviour::Message>(&event)) {
    if (auto* in = std::get_if<ReplBehaviour::InboundRequest>(&m->message)) {
      // Dropping the channel ends the exchange without an answer.
      in->channel = {};
      return;
    }
    auto& out = std::get<ReplBehaviour::OutboundResponse>(m->message);
    // The asker may have given up already: the answer then goes nowhere.
    if (auto reply = ctx.loop.pending.repl_queries.take(out.request_id)) {
      (void)reply->send(std::move(out.response));
    }
    return;
  }
  if (auto* f = std::get_if<ReplBehaviour::OutboundFailureEvent>(&event)) {
    // Released without a value: the asker sees its reply channel closed.
    (void)ctx.loop.pending.repl_queries.take(f->request_id);
  }
}

void handle_pin_request_event(PinBehaviour::Event event, HandlerContext& ctx) {
  if (auto* m = std::get_if<PinBehaviour::Message>(&event)) {
    if (auto* in = std::get_if<PinBehaviour::InboundRequest>(&m->message)) {
      (void)ctx.loop.node.behaviour.pin_request->send_response(in->channel,
                                                               wire::PinResponse{wire::PinResponse::kRejected});
      return;
    }
    const auto& out = std::get<PinBehaviour::OutboundResponse>(m->message);
    log::info(kTarget, "[SMART-PIN] Nerve {} responded: {}", m->peer.to_base58(),
              wire::pin_status_name(out.response.status));
    return;
  }
  if (auto* f = std::get_if<PinBehaviour::OutboundFailureEvent>(&event)) {
    log::warn(kTarget, "[SMART-PIN] Pin request to {} failed: {}", f->peer.to_base58(), f->error.to_string());
  }
}

}  // namespace quorbelle::events
