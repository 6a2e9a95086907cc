#pragma once
// Rows of the reputation tables as `Store` hands them out (reputation_tables.cc).
#include <cstdint>

namespace quorbelle::store {

// The activity counters and times of one peer in one group (score and
// reports_made are read elsewhere).
struct ReputationCounters {
  std::int64_t media_sent = 0;
  std::int64_t media_reported = 0;
  std::int64_t reports_validated = 0;
  std::int64_t reports_unfounded = 0;
  std::int64_t first_seen = 0;
  std::int64_t last_active = 0;

  bool operator==(const ReputationCounters&) const = default;
};

struct GlobalReputation {
  double global_score = 0.0;
  std::int64_t groups_active = 0;

  bool operator==(const GlobalReputation&) const = default;
};

}  // namespace quorbelle::store
