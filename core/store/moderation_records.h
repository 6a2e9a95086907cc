#pragma once
// Records of the reports, likes and tombstone methods of `Store`
// (reports_likes.cc, moderation.cc).
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace quorbelle::store {

// The moderation figures of one message in one group, as the chat view shows them.
struct ModerationState {
  std::int64_t like_count = 0;
  std::int64_t report_count = 0;
  double weighted_sum = 0.0;  // sum of reporter_score over the message's reports
  bool is_tombstoned = false;
  bool user_liked = false;
  bool user_reported = false;
  double weighted_like_sum = 0.0;  // sum of voter_score over the message's likes

  bool operator==(const ModerationState&) const = default;
};

struct ReportSummary {
  std::string id;
  std::string reporter_peer_id;  // text form
  double reporter_score = 0.0;
  std::string reason;
  std::int64_t timestamp = 0;

  bool operator==(const ReportSummary&) const = default;
};

// A like or report weight is the author's reputation score: a finite number in
// [0, 1]. Anything else would let one record outweigh every honest vote in the
// sums that hide messages, so the store refuses it.
Status check_vote_weight(double weight);

// "?first", ..., "?last" in ascending order; empty when last < first.
std::vector<std::string> numbered_placeholders(std::uint32_t first, std::uint32_t last);

}  // namespace quorbelle::store
