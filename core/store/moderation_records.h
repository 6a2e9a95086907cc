#pragma once
// Records of the reports, likes and tombstone methods of `Store`
// (reports_likes.cc, moderation.cc).
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/ui/moderation_records.h"

namespace quorbelle::store {

// The moderation figures of one message in one group. The page shows the very
// record the store fills, so there is one definition, in core/ui.
using ModerationState = ui::ModerationState;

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
