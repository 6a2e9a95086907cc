#pragma once
// Signed reports and likes of group messages, tombstones that hide reported
// messages, the moderation figures of a page of messages, and the vote sums over
// one sender's messages. Likes and reports name peers in text form while messages
// keep their senders in byte form.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/store/database.h"
#include "core/store/moderation_state.h"
#include "core/wire/moderation.h"

namespace quorbelle::store {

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

class Moderation {
 public:
  explicit Moderation(Database& db) : db_(db) {}

  // ---- Reports and likes ----
  // Stores the record unless its author already reported (liked) that message of
  // that group: true for a new row, false for a refused repeat. A weight that is
  // not a finite number in [0, 1] is refused with kInvalidArgument.
  Result<bool> insert_report(std::string_view id, std::string_view message_id, std::string_view group_id,
                             std::string_view reporter_peer_id, double reporter_score, std::string_view reason,
                             std::int64_t timestamp, ByteView signature);
  Result<bool> insert_like(std::string_view id, std::string_view message_id, std::string_view group_id,
                           std::string_view voter_peer_id, double voter_score, std::int64_t timestamp,
                           ByteView signature);
  Result<bool> has_reported(std::string_view group_id, std::string_view message_id,
                            std::string_view reporter_peer_id);
  Result<bool> has_liked(std::string_view group_id, std::string_view message_id, std::string_view voter_peer_id);
  Result<double> sum_report_scores(std::string_view group_id, std::string_view message_id);
  Result<double> sum_like_scores(std::string_view group_id, std::string_view message_id);
  Result<std::vector<ReportSummary>> list_message_reports(std::string_view group_id, std::string_view message_id);
  // Records as history sync sends them: the peer id field holds the text form's bytes.
  Result<std::vector<wire::ContentReport>> list_group_reports(std::string_view group_id);
  Result<std::vector<wire::ContentReport>> list_reports_after(std::string_view group_id, std::int64_t after);
  Result<std::vector<wire::ContentLike>> list_group_likes(std::string_view group_id);
  Result<std::vector<wire::ContentLike>> list_likes_after(std::string_view group_id, std::int64_t after);
  Result<std::uint64_t> prune_reports_before(std::int64_t cutoff);
  Result<std::uint64_t> prune_likes_before(std::int64_t cutoff);

  // ---- Tombstones and moderation queries ----
  Status save_tombstone(std::string_view message_id, std::string_view group_id, double weighted_report_sum,
                        std::int64_t hidden_at);
  // Deletes tombstones of messages that have no report left.
  Result<std::uint64_t> prune_orphan_tombstones();
  // One entry per distinct id, answered with five statements on one read connection.
  Result<std::map<std::string, ModerationState>> get_moderation_batch(std::string_view group_id,
                                                                      std::span<const std::string> message_ids,
                                                                      std::string_view local_peer_id);
  // Likes the peer's messages got, leaving out voters whose messages the peer
  // liked. peer_hex: the byte form as hex in either case; peer_id: the text form.
  Result<double> non_reciprocal_like_score(std::string_view group_id, std::string_view peer_hex,
                                           std::string_view peer_id);
  Result<double> sum_reports_against_sender(std::string_view group_id, std::string_view peer_hex);
  // How many likes and reports the peer's messages got, and how many of its
  // messages carry media, each counted once whatever the voters' weight.
  struct ReceivedCounts {
    std::int64_t likes = 0;
    std::int64_t reports = 0;
    std::int64_t media = 0;
  };
  Result<ReceivedCounts> received_counts(std::string_view group_id, std::string_view peer_hex);
  Result<std::optional<std::int64_t>> last_report_against_sender(std::string_view group_id,
                                                                 std::string_view peer_hex);

 private:
  Database& db_;
};

}  // namespace quorbelle::store
