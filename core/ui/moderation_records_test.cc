/*
 * Pins the exact JSON text of the moderation, reputation and content-filter records, together with
 * the thresholds behind is_new_for and from_score. Most tests fill a record, pass it to to_json
 * and compare the whole string, so a renamed key, a changed order or a different number format
 * fails the test. The records are largely built from positional lists, which ties these tests to
 * the declaration order of the members as well.
 */
#include "core/ui/moderation_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "core/ui/to_json.h"

namespace quorbelle::ui {
namespace {

using store::ModerationState;

TEST(ModerationState, DefaultsAndFilledState) {
  // std::map iterates in key order, which is why m1 comes before m2 in the expected text, whatever
  // the order of insertion.
  std::map<std::string, ModerationState> batch;
  batch["m1"] = {};
  // Positional values: 2 likes, 1 report, weighted_sum 1.0, not tombstoned, liked but not reported
  // by the user, weighted_like_sum 0.75. Reordering the members of the store's type would shift
  // these values.
  batch["m2"] = {2, 1, 1.0, false, true, false, 0.75};
  EXPECT_EQ(to_json(batch),
            R"({"m1":{"like_count":0,"report_count":0,"weighted_sum":0.0,"is_tombstoned":false,)"
            R"("user_liked":false,"user_reported":false,"weighted_like_sum":0.0},)"
            R"("m2":{"like_count":2,"report_count":1,"weighted_sum":1.0,"is_tombstoned":false,)"
            R"("user_liked":true,"user_reported":false,"weighted_like_sum":0.75}})");
  // An empty batch is still an object, not null or an empty array.
  EXPECT_EQ(to_json(std::map<std::string, ModerationState>{}), "{}");
}

// JSON has no literal for infinity or NaN, so such sums are expected as null with their keys kept.
// The other members must come out unharmed beside them.
TEST(ModerationState, NonFiniteSumsAreNull) {
  ModerationState s;
  s.weighted_sum = std::numeric_limits<double>::infinity();
  s.weighted_like_sum = std::nan("");
  s.is_tombstoned = true;
  EXPECT_EQ(to_json(s),
            R"({"like_count":0,"report_count":0,"weighted_sum":null,"is_tombstoned":true,)"
            R"("user_liked":false,"user_reported":false,"weighted_like_sum":null})");
}

TEST(PeerReputation, GoldenAndNewUserThreshold) {
  struct Case {
    double days;
    bool is_new;
  };
  // 30.0 is the first value that no longer counts as new, since the comparison is strict; 29.9
  // lies just under it.
  const Case cases[] = {{0.0, true}, {29.9, true}, {30.0, false}, {365.25, false}};
  for (const auto& c : cases) EXPECT_EQ(PeerReputation::is_new_for(c.days), c.is_new) << c.days;

  // The weighted 3.5 likes stand beside 5 counted ones, and 0.0 weighted reports beside 1 counted,
  // so swapping a weighted figure with its count would show in the text.
  const PeerReputation r{0.42, 0.42, 3.5, 0.0, 7, 29.9, true, 5, 1, 8};
  EXPECT_EQ(to_json(r),
            R"({"group_score":0.42,"global_score":0.42,"likes_received":3.5,)"
            R"("reports_received":0.0,"media_sent":7,"days_active":29.9,"is_new_user":true,)"
            R"("likes_count":5,"reports_count":1,"media_count":8})");
}

TEST(GroupReputation, RateLimitThresholds) {
  struct Case {
    double score;
    const char* rate_limit;
    bool can_post_media;
  };
  // Values just below and exactly at each threshold fix the bounds as inclusive. Infinity passes
  // the first comparison and is normal, while NaN fails both and is blocked.
  const Case cases[] = {
      {-1.0, "blocked", false},
      {0.0, "blocked", false},
      {0.1499, "blocked", false},
      {0.15, "limited", true},
      {0.2999, "limited", true},
      {0.3, "normal", true},
      {1.0, "normal", true},
      {std::numeric_limits<double>::infinity(), "normal", true},
      {std::nan(""), "blocked", false},
  };
  for (const auto& c : cases) {
    const auto r = GroupReputation::from_score(c.score);
    EXPECT_EQ(r.rate_limit, c.rate_limit) << c.score;
    EXPECT_EQ(r.can_post_media, c.can_post_media) << c.score;
  }
  EXPECT_EQ(to_json(GroupReputation::from_score(0.15)),
            R"({"my_score":0.15,"can_post_media":true,"rate_limit":"limited"})");
  // The score itself becomes null, but the members derived from it still carry the blocked result.
  EXPECT_EQ(to_json(GroupReputation::from_score(std::nan(""))),
            R"({"my_score":null,"can_post_media":false,"rate_limit":"blocked"})");
}

TEST(PeerLookup, UnknownPeerDefaults) {
  const PeerLookup unknown{"12D3", std::string(kUnknownPeerName), kUnknownGlobalScore, false};
  EXPECT_EQ(to_json(unknown),
            R"({"peer_id":"12D3","display_name":"Desconocido","global_score":0.5,"is_connected":false})");
  EXPECT_EQ(to_json(kUnknownGlobalScore), "0.5");  // get_global_score's bare answer
}

TEST(ContentFilterStatus, FreshInstallationAndCounts) {
  EXPECT_EQ(to_json(ContentFilterStatus{}),
            R"({"csam_active":true,"terrorism_active":true,"blocklist_sha256_count":0,)"
            R"("blocklist_phash_count":0,"total_blocked_events":0,"last_blocklist_update":"Nunca"})");
  // The update time is a string member, so even a purely numeric value is expected in quotes,
  // unlike the counts next to it.
  ContentFilterStatus s;
  s.blocklist_sha256_count = 120;
  s.blocklist_phash_count = 3;
  s.total_blocked_events = 1;
  s.last_blocklist_update = "1700000000";
  EXPECT_EQ(to_json(s),
            R"({"csam_active":true,"terrorism_active":true,"blocklist_sha256_count":120,)"
            R"("blocklist_phash_count":3,"total_blocked_events":1,"last_blocklist_update":"1700000000"})");
}

}  // namespace
}  // namespace quorbelle::ui
