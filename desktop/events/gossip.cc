#include "desktop/events/gossip.h"

#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/events/clock_skew.h"
#include "desktop/events/sync_events.h"
#include "desktop/network/connection_strategies.h"

namespace quorbelle::events {

namespace {

void unhandled_envelope(std::int32_t type) { log::debug(kTarget, "Unhandled envelope type: {}", type); }

// At most this many joined groups wait for their member count to be looked at again.
constexpr std::size_t kMemberChangesLimit = 1024;

// A peer that takes up or drops the topic of a group this node has joined may
// have just joined or left it: the member count of the group is looked up again
// soon, for the page to show the change without waiting for the periodic
// refresh.
void note_possible_member(const std::string& topic, HandlerContext& ctx) {
  if (!ctx.shared.member_changes) return;
  const std::string prefix = wire::group_topic("");
  if (topic.size() <= prefix.size() || !topic.starts_with(prefix)) return;
  std::string group_id = topic.substr(prefix.size());
  auto joined = ctx.store().groups().get_group(group_id);
  if (!joined || !*joined) return;
  ctx.shared.member_changes->with([&](state::StringSet& changed) {
    if (changed.size() < kMemberChangesLimit) changed.insert(std::move(group_id));
  });
}

// The publisher's clock against ours, from the time it stamped on the envelope;
// a change of verdict is logged once and kept in the network status, where the
// page shows it.
void note_publisher_clock(const PeerId& publisher, std::int64_t stamp, HandlerContext& ctx) {
  // 0 is a stamp left out.
  if (!ctx.shared.clock_skew || stamp <= 0 || publisher == ctx.local_peer_id()) return;
  auto changed = ctx.shared.clock_skew->observe(publisher, stamp, runtime::unix_seconds(), ctx.loop.clock.now());
  if (!changed) return;
  const std::string text = clock_notice_text(*changed);
  const bool ok = changed->state == ClockState::kOk;
  if (ok) {
    log::info(kTarget, "[CLOCK] This node's clock agrees with its peers' again");
  } else {
    log::warn(kTarget, "[CLOCK] This node's clock is {} s {} most peers' (over the tolerance): {}", changed->off_by,
              changed->state == ClockState::kAhead ? "ahead of" : "behind", text);
  }
  ctx.loop.network_status->with([&](ui::NetworkStatus& s) {
    network::set_strategy_status(s, kClockStrategy, ok ? "ok" : "fail",
                                 ok ? "La hora coincide con la de los demás miembros" : text);
  });
}

}  // namespace

void handle_gossipsub_event(p2p::gossipsub::Event event, HandlerContext& ctx) {
  if (auto* message = std::get_if<p2p::gossipsub::Message>(&event)) {
    handle_gossip_message(std::move(*message), ctx);
    return;
  }
  handle_gossip_subscription(event, ctx);
}

void handle_gossip_message(p2p::gossipsub::Message message, HandlerContext& ctx) {
  log::debug(kTarget, "Gossipsub message received in topic: {}", message.topic);
  if (ctx.shared.gossip_sources) ctx.shared.gossip_sources(message.propagation_source);
  auto envelope = wire::GossipEnvelope::decode(message.data);
  if (!envelope) {
    log::error(kTarget, "Failed to decode GossipEnvelope: {}", envelope.error().message());
    return;
  }
  log::debug(kTarget, "Envelope decoded, type: {}", envelope->envelope_type);
  const GossipOrigin origin{std::move(message.source), std::move(message.propagation_source), std::move(message.topic)};
  note_publisher_clock(origin.source, envelope->timestamp, ctx);
  const ByteView payload = envelope->payload;
  // The topic is not compared with anything: a record is handled the same on
  // whichever topic it came.
  switch (envelope->envelope_type) {
    case 0:
      handle_chat_message(payload, origin, ctx);
      break;
    case 2:
      handle_delete_message(payload, origin, ctx);
      break;
    case 7:
      handle_group_meta(payload, origin, ctx);
      break;
    case 8:
      handle_group_announce(payload, origin, ctx);
      break;
    case 9:
      handle_network_stats(payload, ctx);
      break;
    case 10:
      handle_content_report(payload, origin, ctx);
      break;
    case 11:
      handle_content_like(payload, origin, ctx);
      break;
    case 12:
      handle_content_tombstone(payload, ctx);
      break;
    case 13:
      handle_delete_group(payload, origin, ctx);
      break;
    default:
      unhandled_envelope(envelope->envelope_type);
      break;
  }
}

void handle_gossip_subscription(const p2p::gossipsub::Event& event, HandlerContext& ctx) {
  if (auto* s = std::get_if<p2p::gossipsub::Subscribed>(&event)) {
    log::info(kTarget, "[GOSSIPSUB] Peer {} subscribed to topic: {}", s->peer_id.to_base58(), s->topic);
    note_peer_topic(s->peer_id, s->topic, ctx);
    note_possible_member(s->topic, ctx);
  } else if (auto* u = std::get_if<p2p::gossipsub::Unsubscribed>(&event)) {
    log::info(kTarget, "[GOSSIPSUB] Peer {} unsubscribed from topic: {}", u->peer_id.to_base58(), u->topic);
    note_possible_member(u->topic, ctx);
  } else if (auto* n = std::get_if<p2p::gossipsub::GossipsubNotSupported>(&event)) {
    log::warn(kTarget, "[GOSSIPSUB] Peer {} does NOT support gossipsub!", n->peer_id.to_base58());
  }
}

bool claimed_author_is_publisher(std::string_view record, ByteView claimed, const GossipOrigin& origin) {
  const Bytes& publisher = origin.source.to_bytes();
  if (claimed.size() == publisher.size() && std::equal(claimed.begin(), claimed.end(), publisher.begin())) return true;
  auto claimed_id = PeerId::from_bytes(claimed);
  log::warn(kTarget, "[AUTH] Dropped {} from {}: claims author {}", record, origin.source.to_base58(),
            claimed_id ? claimed_id->to_base58() : std::string("<invalid>"));
  return false;
}

}  // namespace quorbelle::events
