// Reports, likes and tombstones received by gossip. A report or like counts only
// when its author signed it and published it: the claimed author must be the
// verified publisher. Its weight is the author's reputation in the group as this
// node computes it, never the score the record claims. A tombstone from a peer is
// never taken on trust: the message is hidden only when this node's own weighted
// report sum reaches the threshold.
#include <cmath>

#include "core/base/encoding.h"
#include "core/log/log.h"
#include "core/store/reputation.h"
#include "core/ui/json_writer.h"
#include "core/wire/moderation.h"
#include "desktop/events/gossip.h"
#include "desktop/events/moderation.h"
#include "desktop/state/moderation_checks.h"

namespace quorbelle::events {

namespace {

// Bytes that do not parse as a peer id give an empty string, so callers can log the result or use
// it as a key without a failure path of their own.
std::string peer_text(ByteView bytes) {
  auto peer = PeerId::from_bytes(bytes);
  return peer ? peer->to_base58() : std::string();
}

// Tells the page that a message is now hidden. Both callers pass the sum this node computed and
// save the tombstone first; the result of the emit is ignored, so a failed event does not undo the
// saved record.
void emit_tombstone(HandlerContext& ctx, const std::string& message_id, const std::string& group_id, double sum) {
  ui::JsonWriter w;
  w.begin_object();
  w.key("message_id").string_value(message_id);
  w.key("group_id").string_value(group_id);
  w.key("weighted_sum").float_value(sum);
  w.end_object();
  (void)emit(ctx, "tombstone-created", w.take());
}

}  // namespace

double tombstone_threshold(std::string_view text) {
  return state::has_link_or_phone_number(text) ? kLinkTombstoneThreshold : kTombstoneThreshold;
}

// Reads the stored sum and the message text afresh on each call, so the answer follows what the
// store holds now. For example, a sum of 1.5 hides a message whose text has a link (threshold 1.0)
// but not a plain one (threshold 3.0).
LocalSum local_report_sum(store::Store& store, const std::string& group_id, const std::string& message_id) {
  auto summed = store.moderation().sum_report_scores(group_id, message_id);
  // Without the finite check an infinite sum would pass any threshold and hide the message.
  // Falling back to 0 keeps it visible, since both thresholds are above 0.
  const double sum = summed && std::isfinite(*summed) ? *summed : 0.0;
  auto text = store.messages().get_message_text(message_id);
  const double threshold = tombstone_threshold(text ? *text : std::string());
  return {sum, sum >= threshold};
}

// An out-of-range score is dropped, not clamped: 1.2 weighs 0, not 1. As no weight exceeds 1, a
// message without a link or phone number needs at least three reports to be hidden.
double moderation_weight(double score) {
  if (!std::isfinite(score) || score < 0.0 || score > 1.0) return 0.0;
  return score;
}

double local_author_weight(store::Store& store, std::string_view group_id, ByteView author) {
  return moderation_weight(store::compute_peer_reputation(store, group_id, peer_text(author), to_hex(author)));
}

// The checks run before any store access, so a rejected report leaves no row and raises no event.
// The steps after them depend on their order: weigh, insert, sum, then hide.
void handle_content_report(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx) {
  auto decoded = wire::ContentReport::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode ContentReport: {}", decoded.error().message());
    return;
  }
  const wire::ContentReport& r = *decoded;
  const std::string reporter = peer_text(r.reporter_peer_id);
  log::info(kTarget, "ContentReport from {} for msg {} (reason: {})", short_id(reporter), short_id(r.message_id),
            r.reason);
  // The tag and the order of the fields must match what the reporter signed. Likes pass "like"
  // here instead.
  if (!state::verify_signed_fields(r.reporter_peer_id, r.signature, "report", r.message_id, r.group_id, r.timestamp)) {
    log::warn(kTarget, "[MODERATION] REJECTED ContentReport: invalid signature from {}", short_id(reporter));
    return;
  }
  if (!claimed_author_is_publisher("ContentReport", r.reporter_peer_id, origin)) return;
  store::Store& store = ctx.store();
  const double weight = local_author_weight(store, r.group_id, r.reporter_peer_id);
  auto inserted = store.moderation().insert_report(r.id, r.message_id, r.group_id, reporter, weight, r.reason,
                                                   r.timestamp, r.signature);
  // Two cases stop here: the insert failed, or it succeeded but returned false. Neither goes on to
  // the sum or to the page events.
  if (!inserted || !*inserted) return;
  // Summed after the insert so that this report counts. With 2.5 stored for a plain message, a
  // report of weight 0.5 brings 3.0, which is enough because the threshold is inclusive.
  const LocalSum local = local_report_sum(store, r.group_id, r.message_id);
  if (local.hidden) {
    (void)store.moderation().save_tombstone(r.message_id, r.group_id, local.sum, r.timestamp);
    emit_tombstone(ctx, r.message_id, r.group_id, local.sum);
  }
  (void)emit_text(ctx, "moderation-updated", r.group_id);
}

// Follows the same checks as a report, but stores a like and stops there: no sum is taken and no
// tombstone is saved or lifted.
void handle_content_like(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx) {
  auto decoded = wire::ContentLike::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode ContentLike: {}", decoded.error().message());
    return;
  }
  const wire::ContentLike& l = *decoded;
  const std::string voter = peer_text(l.voter_peer_id);
  log::debug(kTarget, "ContentLike from {} for msg {}", short_id(voter), short_id(l.message_id));
  if (!state::verify_signed_fields(l.voter_peer_id, l.signature, "like", l.message_id, l.group_id, l.timestamp)) {
    log::warn(kTarget, "[MODERATION] REJECTED ContentLike: invalid signature from {}", short_id(voter));
    return;
  }
  if (!claimed_author_is_publisher("ContentLike", l.voter_peer_id, origin)) return;
  store::Store& store = ctx.store();
  const double weight = local_author_weight(store, l.group_id, l.voter_peer_id);
  auto inserted = store.moderation().insert_like(l.id, l.message_id, l.group_id, voter, weight, l.timestamp,
                                                 l.signature);
  if (inserted && *inserted) (void)emit_text(ctx, "moderation-updated", l.group_id);
}

// The claimed sum is only logged; the ids and the hiding time are what the record supplies. A
// claim of 9.0 against a local sum of 0.4 is rejected and not kept for later. If the missing
// reports arrive afterwards, handle_content_report hides the message itself.
void handle_content_tombstone(ByteView payload, HandlerContext& ctx) {
  auto decoded = wire::ContentTombstone::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode ContentTombstone: {}", decoded.error().message());
    return;
  }
  const wire::ContentTombstone& t = *decoded;
  log::info(kTarget, "ContentTombstone for msg {} (claimed sum: {:.2f})", short_id(t.message_id),
            t.weighted_report_sum);
  store::Store& store = ctx.store();
  const LocalSum local = local_report_sum(store, t.group_id, t.message_id);
  if (!local.hidden) {
    log::warn(kTarget, "[MODERATION] REJECTED ContentTombstone for msg {}: local sum {:.2f} below threshold",
              short_id(t.message_id), local.sum);
    return;
  }
  (void)store.moderation().save_tombstone(t.message_id, t.group_id, local.sum, t.hidden_at);
  emit_tombstone(ctx, t.message_id, t.group_id, local.sum);
}

}  // namespace quorbelle::events
