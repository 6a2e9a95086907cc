/*
 * Turns moderation, reputation and content-filter records into JSON objects, and derives a user's
 * posting rights from a score. Each writer opens an object, passes its members one by one to
 * write_member and closes it, so the order of the calls is the order of the keys in the text. Only
 * GroupReputation::from_score computes anything; the writers put out what the record holds and
 * don't check that its members agree.
 */
#include "core/ui/moderation_records.h"

#include "core/ui/to_json.h"

namespace quorbelle::ui {

void JsonForm<store::ModerationState>::write(JsonWriter& w, const store::ModerationState& state) {
  w.begin_object();
  write_member(w, "like_count", state.like_count);
  write_member(w, "report_count", state.report_count);
  write_member(w, "weighted_sum", state.weighted_sum);
  write_member(w, "is_tombstoned", state.is_tombstoned);
  write_member(w, "user_liked", state.user_liked);
  write_member(w, "user_reported", state.user_reported);
  write_member(w, "weighted_like_sum", state.weighted_like_sum);
  w.end_object();
}

void PeerReputation::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "group_score", group_score);
  write_member(w, "global_score", global_score);
  write_member(w, "likes_received", likes_received);
  write_member(w, "reports_received", reports_received);
  write_member(w, "media_sent", media_sent);
  write_member(w, "days_active", days_active);
  // Written as stored, not worked out here from days_active, so whoever fills the record has to
  // keep the two in step through is_new_for.
  write_member(w, "is_new_user", is_new_user);
  write_member(w, "likes_count", likes_count);
  write_member(w, "reports_count", reports_count);
  write_member(w, "media_count", media_count);
  w.end_object();
}

// The higher threshold is tested first, because a score of 0.3 also passes kLimitedFrom and would
// otherwise end as limited. Both bounds are inclusive: 0.15 gives limited, 0.1499 gives blocked.
GroupReputation GroupReputation::from_score(double my_score) {
  GroupReputation r;
  r.my_score = my_score;
  // Thresholds are tested upwards ("at least"), so NaN falls through to blocked.
  if (my_score >= kNormalFrom) {
    r.rate_limit = "normal";
  } else if (my_score >= kLimitedFrom) {
    r.rate_limit = "limited";
  } else {
    r.rate_limit = "blocked";
  }
  // Has to follow the branches above: rate_limit starts out empty, and an empty text differs from
  // "blocked", so an earlier test would allow media for any score.
  r.can_post_media = r.rate_limit != "blocked";
  return r;
}

void GroupReputation::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "my_score", my_score);
  write_member(w, "can_post_media", can_post_media);
  write_member(w, "rate_limit", rate_limit);
  w.end_object();
}

void PeerLookup::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "peer_id", peer_id);
  write_member(w, "display_name", display_name);
  write_member(w, "global_score", global_score);
  write_member(w, "is_connected", is_connected);
  w.end_object();
}

void ContentFilterStatus::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "csam_active", csam_active);
  write_member(w, "terrorism_active", terrorism_active);
  write_member(w, "blocklist_sha256_count", blocklist_sha256_count);
  write_member(w, "blocklist_phash_count", blocklist_phash_count);
  write_member(w, "total_blocked_events", total_blocked_events);
  write_member(w, "last_blocklist_update", last_blocklist_update);
  w.end_object();
}

}  // namespace quorbelle::ui
