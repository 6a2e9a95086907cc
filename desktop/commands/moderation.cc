// The moderation commands: signed reports and likes of messages, the moderation
// state of the messages on screen, the filter switch and the content filter's
// status.
#include "core/wire/moderation.h"

#include <fmt/format.h>

#include <string>

#include "core/base/encoding.h"
#include "core/crypto/keys.h"
#include "core/crypto/uuid.h"
#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/store/config_keys.h"
#include "core/store/reputation.h"
#include "core/store/store.h"
#include "core/ui/moderation_records.h"
#include "core/ui/to_json.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/moderation.h"
#include "desktop/events/moderation.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;

// A lookup that decides a refusal counts as "no" when it fails.
bool yes(const Result<bool>& answer) { return answer && *answer; }

// The local user's weight in the group; a score that is not a number in [0, 1]
// weighs nothing.
double own_weight(state::AppState& s, const std::string& group_id) {
  (void)s.store->reputation().ensure_reputation_row(group_id, s.local_peer_id.to_base58());
  // The row is ensured before the score is computed, and a failure to do so does not stop the
  // caller. The peer is passed in two forms, base58 and the hex of its bytes.
  return events::moderation_weight(store::compute_peer_reputation(
      *s.store, group_id, s.local_peer_id.to_base58(), to_hex(s.local_peer_id.to_bytes())));
}

// Signs "{kind}:{message}:{group}:{peer}:{time}" with the node's identity key.
Result<Bytes> sign_statement(const state::AppState& s, std::string_view kind, const std::string& message_id,
                             const std::string& group_id, std::int64_t timestamp) {
  // For example, a report of m1 in g1 at time 100 signs "report:m1:g1:", then the base58 peer id,
  // then ":100". The kind comes first, so the signature of a report does not match a like with the
  // same fields.
  const std::string statement =
      fmt::format("{}:{}:{}:{}:{}", kind, message_id, group_id, s.local_peer_id.to_base58(), timestamp);
  // The key is decoded anew for each signature. A failure goes back to the caller, which signs
  // before it stores or publishes anything.
  auto keypair = crypto::decode_private_key(*s.keypair_bytes);
  if (!keypair)
    return Error(ErrorCode::kInvalidArgument, fmt::format("Keypair error: {}", keypair.error().message()));
  const crypto::Ed25519Signature signature = keypair->sign(as_bytes(statement));
  return Bytes(signature.begin(), signature.end());
}

// Shared by reports and likes, which differ only in type and payload. It returns nothing, so
// callers cannot tell whether the envelope went out, and the stored row stands either way.
void publish_envelope(state::AppState& s, wire::EnvelopeType type, Bytes payload, const std::string& group_id,
                      std::int64_t timestamp) {
  wire::GossipEnvelope e;
  e.envelope_type = static_cast<std::int32_t>(type);
  e.payload = std::move(payload);
  e.sender_peer_id = s.local_peer_id.to_bytes();
  e.timestamp = timestamp;
  s.network.publish_to_topic(wire::group_topic(group_id), e.encode());
}

// Refuses repeats, signs, stores, hides the message if the reports now weigh enough, and publishes
// last. Each step that can refuse or fail with an error comes before the envelope is sent.
Task<CommandReply> report_message(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& message_id = args.string(0);
  const std::string& group_id = args.string(1);
  const std::string& reason = args.string(2);
  const std::string local = s.local_peer_id.to_base58();
  store::Moderation& moderation = s.store->moderation();
  // These early lookups give the user the exact reason for a refusal. When one fails it counts as
  // "no", and the insert below still catches a repeated report.
  if (yes(moderation.has_reported(group_id, message_id, local)))
    co_return CommandReply::error(std::string(kAlreadyReported));
  // One user may report a message or like it, not both; like_message keeps the same rule from the
  // other side.
  if (yes(moderation.has_liked(group_id, message_id, local)))
    co_return CommandReply::error(std::string(kReportAfterLike));
  // Taken before increment_reports_made runs, so this report is not yet in that count when its own
  // weight is worked out.
  const double score = own_weight(s, group_id);

  wire::ContentReport report;
  report.id = crypto::random_uuid_v4();
  report.message_id = message_id;
  report.group_id = group_id;
  report.reporter_peer_id = s.local_peer_id.to_bytes();
  report.reporter_score = score;
  report.reason = reason;
  // One time value serves the signature, the stored row, the envelope and the tombstone. Reading
  // the clock again for any of them would break the match with the signed statement.
  report.timestamp = runtime::unix_seconds();
  auto signature = sign_statement(s, "report", message_id, group_id, report.timestamp);
  if (!signature) co_return error_answer(signature.error());
  report.signature = std::move(*signature);

  auto inserted = moderation.insert_report(report.id, message_id, group_id, local, score, reason,
                                           report.timestamp, report.signature);
  if (!inserted) co_return error_answer(inserted.error());
  // An insert that worked but added no row means the report was already there, which is a refusal
  // and not a store error.
  if (!*inserted) co_return CommandReply::error(std::string(kAlreadyReported));

  (void)s.store->reputation().increment_reports_made(group_id, local);
  // Summed after the insert, so this report's own weight is included. A failed sum counts as 0.
  auto sum = moderation.sum_report_scores(group_id, message_id);
  const double weighted = sum ? *sum : 0.0;
  auto text = s.store->messages().get_message_text(message_id);
  // The threshold depends on the message text; a message whose text is not found is judged as an
  // empty one.
  const double threshold = events::tombstone_threshold(text ? *text : std::string());
  // Reaching the threshold is enough: were it 1.5, a sum of 1.5 would save the tombstone and 1.49
  // would not. The result of saving is ignored, and the report is still published.
  if (weighted >= threshold)
    (void)moderation.save_tombstone(message_id, group_id, weighted, report.timestamp);

  publish_envelope(s, wire::EnvelopeType::kContentReport, report.encode(), group_id, report.timestamp);
  log::info(kMessagesTarget, "Reported message {} in group {} (reason: {}, weighted_sum: {:.2})",
            first_chars(message_id, 8), first_chars(group_id, 8), reason, weighted);
  co_return null_answer();
}

// Mirrors report_message but saves no tombstone, and answers with the new total where a report
// answers null.
Task<CommandReply> like_message(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& message_id = args.string(0);
  const std::string& group_id = args.string(1);
  const std::string local = s.local_peer_id.to_base58();
  store::Moderation& moderation = s.store->moderation();
  if (yes(moderation.has_liked(group_id, message_id, local)))
    co_return CommandReply::error(std::string(kAlreadyLiked));
  if (yes(moderation.has_reported(group_id, message_id, local)))
    co_return CommandReply::error(std::string(kLikeAfterReport));
  const double score = own_weight(s, group_id);

  wire::ContentLike like;
  like.id = crypto::random_uuid_v4();
  like.message_id = message_id;
  like.group_id = group_id;
  like.voter_peer_id = s.local_peer_id.to_bytes();
  like.voter_score = score;
  like.timestamp = runtime::unix_seconds();
  auto signature = sign_statement(s, "like", message_id, group_id, like.timestamp);
  // Returning here leaves no trace of the like, since nothing has been stored yet.
  if (!signature) co_return error_answer(signature.error());
  like.signature = std::move(*signature);

  auto inserted =
      moderation.insert_like(like.id, message_id, group_id, local, score, like.timestamp, like.signature);
  if (!inserted) co_return error_answer(inserted.error());
  // Covers the case where the early lookup failed or missed an existing like: the insert adds no
  // row and the user gets the same refusal.
  if (!*inserted) co_return CommandReply::error(std::string(kAlreadyLiked));

  publish_envelope(s, wire::EnvelopeType::kContentLike, like.encode(), group_id, like.timestamp);
  // Read after the insert, so the total includes this like. If the sum fails the answer is 0,
  // though the like is stored and published.
  auto sum = moderation.sum_like_scores(group_id, message_id);
  co_return json_answer(ui::to_json(sum ? *sum : 0.0));
}

Task<CommandReply> get_messages_moderation(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  // The command takes the message ids first and the group second, while the store wants the group
  // first, hence the crossed positions.
  auto batch = s.store->moderation().get_moderation_batch(args.string(1), args.strings(0),
                                                          s.local_peer_id.to_base58());
  if (!batch) co_return error_answer(batch.error());
  co_return json_answer(ui::to_json(*batch));
}

Task<CommandReply> set_filter_enabled(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const bool enabled = args.boolean(0);
  // The flag in memory changes first, so the switch takes effect at once. The setting is written
  // afterwards, and a failed write neither undoes the flag nor changes the answer.
  s.moderation_enabled->store(enabled);
  (void)s.store->settings().set_config(store::config_keys::kModerationFilterEnabled,
                                       enabled ? "true" : "false");
  co_return null_answer();
}

Task<CommandReply> get_filter_enabled(const DispatchContext& ctx, Args) {
  // Answers from the flag in memory and not from the stored setting, so it reports the value in
  // force even if that write failed.
  co_return json_answer(ui::to_json(app_state(ctx).moderation_enabled->load()));
}

Task<CommandReply> get_content_filter_status(const DispatchContext& ctx, Args) {
  store::Store& store = *app_state(ctx).store;
  ui::ContentFilterStatus status;
  status.blocklist_sha256_count = store.blocklist().count_blocked_hashes("sha256");
  status.blocklist_phash_count = store.blocklist().count_blocked_hashes("phash");
  status.total_blocked_events = store.blocklist().count_blocked_events();
  // With no stored update time the field keeps its default, and the rest of the status is still
  // returned.
  if (auto last = setting_or_none(store, store::config_keys::kContentFilterLastUpdate)) {
    status.last_blocklist_update = std::move(*last);
  }
  co_return json_answer(ui::to_json(status));
}

}  // namespace

// Binds the command names to the bodies above, which read their arguments by position:
// report_message expects message, group and reason in that order.
void register_moderation_commands(Dispatcher& d) {
  d.set_body("report_message", report_message);
  d.set_body("like_message", like_message);
  d.set_body("get_messages_moderation", get_messages_moderation);
  d.set_body("set_filter_enabled", set_filter_enabled);
  d.set_body("get_filter_enabled", get_filter_enabled);
  d.set_body("get_content_filter_status", get_content_filter_status);
}

}  // namespace quorbelle::desktop::commands
