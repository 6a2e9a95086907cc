#pragma once
// The weights and thresholds of moderation records.
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/store/store.h"

namespace quorbelle::events {

// A message is hidden once its reports' weights sum to this (inclusive), or to
// the lower one when its text holds a link or a phone number.
inline constexpr double kTombstoneThreshold = 3.0;
inline constexpr double kLinkTombstoneThreshold = 1.0;

double tombstone_threshold(std::string_view text);

// The message's weighted report sum as this node stored it (a failed or
// non-finite sum counts as 0) and whether it reaches the message's threshold.
struct LocalSum {
  double sum = 0.0;
  bool hidden = false;
};
LocalSum local_report_sum(store::Store& store, const std::string& group_id, const std::string& message_id);
// A reputation score as a weight: NaN, infinite or outside [0, 1] counts as 0.
double moderation_weight(double score);
// The weight of a record by `author` (peer id bytes) in the group: the author's
// reputation as this node computes it.
double local_author_weight(store::Store& store, std::string_view group_id, ByteView author);

}  // namespace quorbelle::events
