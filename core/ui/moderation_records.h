#pragma once
// Records of moderation, reputation and the content filter. Written by to_json
// (to_json.h), members in declaration order. `get_messages_moderation` answers a
// map from message id to store::ModerationState; `get_global_score` a bare number.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/moderation_state.h"
#include "core/ui/json_writer.h"
#include "core/ui/to_json.h"

namespace quorbelle::ui {

// Stand-ins the producers use when the store has nothing (or fails).
inline constexpr double kUnknownGlobalScore = 0.5;
inline constexpr std::string_view kUnknownPeerName = "Desconocido";
inline constexpr std::string_view kNeverUpdated = "Nunca";

// The likes, reports and tombstone of one message as this node sees them: the
// store's record, written here as the page reads it.
template <>
struct JsonForm<store::ModerationState> {
  static void write(JsonWriter& w, const store::ModerationState& state);
};

// The reputation of one peer in one group.
struct PeerReputation {
  static constexpr double kNewUserDays = 30.0;

  double group_score = 0.0;
  double global_score = 0.0;
  double likes_received = 0.0;
  double reports_received = 0.0;
  std::int64_t media_sent = 0;
  double days_active = 0.0;
  bool is_new_user = false;
  // What happened, counted once each: the likes and reports the peer's messages
  // got and its messages with media. The figures above are weighted by the
  // voters' standing (a new voter weighs nothing) and feed the score.
  std::int64_t likes_count = 0;
  std::int64_t reports_count = 0;
  std::int64_t media_count = 0;

  // True below 30 days of activity.
  static bool is_new_for(double days_active) { return days_active < kNewUserDays; }

  void serialize(JsonWriter& w) const;
};

// The user's own posting rights in one group.
struct GroupReputation {
  static constexpr double kLimitedFrom = 0.15;
  static constexpr double kNormalFrom = 0.3;

  double my_score = 0.0;
  bool can_post_media = false;
  std::string rate_limit;  // "blocked", "limited" or "normal"

  // Derives rate_limit and can_post_media from the score. A score that is not a
  // number compares false with every threshold and therefore counts as blocked.
  static GroupReputation from_score(double my_score);

  void serialize(JsonWriter& w) const;
};

// What this node knows of one peer.
struct PeerLookup {
  std::string peer_id;
  std::string display_name;
  double global_score = kUnknownGlobalScore;
  bool is_connected = false;

  void serialize(JsonWriter& w) const;
};

// The state of the content filter.
struct ContentFilterStatus {
  bool csam_active = true;
  bool terrorism_active = true;
  std::int64_t blocklist_sha256_count = 0;
  std::int64_t blocklist_phash_count = 0;
  std::int64_t total_blocked_events = 0;
  std::string last_blocklist_update{kNeverUpdated};

  void serialize(JsonWriter& w) const;
};

}  // namespace quorbelle::ui
