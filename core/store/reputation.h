#pragma once
// A peer's reputation: the per-group and global reputation tables, and the score
// itself, a number in [0, 1] built from tenure, how much of the peer's media was
// reported, likes from peers it does not like back, the weight of reports against
// its messages and how its own reports were judged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/database.h"

namespace quorbelle::store {

class Store;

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

class Reputation {
 public:
  explicit Reputation(Database& db) : db_(db) {}

  // Creates the (group, peer) row with score 0.5 when it is missing.
  Status ensure_reputation_row(std::string_view group_id, std::string_view peer_id);
  Status increment_reports_made(std::string_view group_id, std::string_view peer_id);
  Status update_reputation_score(std::string_view group_id, std::string_view peer_id, double score);
  Result<std::optional<ReputationCounters>> get_reputation_counters(std::string_view group_id,
                                                                    std::string_view peer_id);
  Result<std::vector<std::string>> list_reputation_peers(std::string_view group_id);
  Result<std::optional<GlobalReputation>> get_global_reputation(std::string_view peer_id);
  // Averages the peer's group scores into its global row and returns the average.
  Result<double> recompute_global_reputation(std::string_view peer_id);

 private:
  Database& db_;
};

// The weighted formula alone, from numbers the caller holds. `days` is not negative.
double reputation_score(double days, std::int64_t media_sent, std::int64_t media_reported, double likes,
                        double reports, std::int64_t activity, std::int64_t reports_validated,
                        std::int64_t reports_unfounded);

// Reads the inputs from the store (four separate reads, no snapshot) and lets a
// low score recover by 0.01 a day, up to 0.5, once the newest report against the
// peer's messages is more than seven days old. Never fails: a failed read counts
// as "nothing known". `peer_hex` is the hex of the peer id's byte form, `peer_id`
// its text form.
double compute_peer_reputation(Store& store, std::string_view group_id, std::string_view peer_id,
                               std::string_view peer_hex);
// The same at a given Unix time in seconds.
double compute_peer_reputation(Store& store, std::string_view group_id, std::string_view peer_id,
                               std::string_view peer_hex, std::int64_t now);

}  // namespace quorbelle::store
