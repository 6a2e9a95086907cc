/*
 * Keeps a reputation row per group and peer, averages those rows into one global row per peer, and
 * works out the score itself. Each method passes its SQL to the database as a callback, through
 * write for changes and read for queries. compute_peer_reputation gathers counters, likes and
 * reports from the store and returns a score without saving it; update_reputation_score saves one,
 * and recompute_global_reputation then brings the average up to date. The updates do not create
 * rows, so ensure_reputation_row has to come first.
 */
#include "core/store/reputation.h"

#include <algorithm>
#include <cmath>

#include "core/runtime/wall_clock.h"
#include "core/store/store.h"

namespace quorbelle::store {

namespace {

// A row created by the store starts at 0.5, not at the column default.
constexpr double kInitialScore = 0.5;

constexpr std::int64_t kRecoveryGraceSeconds = 604'800;  // seven days
constexpr double kSecondsPerDay = 86'400.0;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// max(log2(x), 0) with log2(0) taken as minus infinity.
double positive_log2(double x) { return x > 0 ? std::max(std::log2(x), 0.0) : 0.0; }

// The share of sent media that was not reported, worth at most 0.2: 4 sent and 1 reported give 3/4
// * 0.2 = 0.15. More reported than sent counts as nothing kept. The caller must check that sent is
// above zero, as it is the divisor.
double media_term(std::int64_t sent, std::int64_t reported) {
  double kept = static_cast<double>(std::max<std::int64_t>(sent - reported, 0));
  return std::min(kept / static_cast<double>(sent), 1.0) * 0.2;
}

// With no judged reports the term is 0, which also avoids dividing zero by zero. One validated and
// three unfounded give 1/4 * 0.1 = 0.025.
double judged_term(std::int64_t validated, std::int64_t unfounded) {
  std::int64_t judged = validated + unfounded;
  return judged > 0 ? static_cast<double>(validated) / static_cast<double>(judged) * 0.1 : 0.0;
}

}  // namespace

// OR IGNORE leaves an existing row as it is, including its score and first_seen, so repeated calls
// do not reset a peer's tenure.
Status Reputation::ensure_reputation_row(std::string_view group_id, std::string_view peer_id) {
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) {
    return run(conn,
               "INSERT OR IGNORE INTO reputation (group_id, peer_id, score, first_seen, last_active)\n"
               "VALUES (?1, ?2, ?3, ?4, ?5)",
               group_id, peer_id, kInitialScore, now, now);
  });
}

// When the row is missing the UPDATE matches nothing and still succeeds, so the count is dropped
// without an error.
Status Reputation::increment_reports_made(std::string_view group_id, std::string_view peer_id) {
  return db_.write([&](Connection& conn) {
    return run(conn, "UPDATE reputation SET reports_made = reports_made + 1 WHERE group_id = ?1 AND peer_id = ?2",
               group_id, peer_id);
  });
}

// Saving a score also moves last_active to the current time. The score is stored as given, with no
// range check here.
Status Reputation::update_reputation_score(std::string_view group_id, std::string_view peer_id, double score) {
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) {
    return run(conn, "UPDATE reputation SET score = ?3, last_active = ?4 WHERE group_id = ?1 AND peer_id = ?2",
               group_id, peer_id, score, now);
  });
}

// A missing row is a success holding an empty optional; an error means the read itself failed. The
// selected columns, the type list and the fields of ReputationCounters must stay in the same
// order, because values are matched by position.
Result<std::optional<ReputationCounters>> Reputation::get_reputation_counters(std::string_view group_id,
                                                                             std::string_view peer_id) {
  return db_.read([&](Connection& conn) {
    return query_optional(conn,
                          "SELECT media_sent, media_reported, reports_validated, reports_unfounded, first_seen, "
                          "last_active\n"
                          "FROM reputation WHERE group_id = ?1 AND peer_id = ?2",
                          as_record<ReputationCounters, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                    std::int64_t, std::int64_t>,
                          group_id, peer_id);
  });
}

Result<std::vector<std::string>> Reputation::list_reputation_peers(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    return query_list<std::string>(conn, "SELECT DISTINCT peer_id FROM reputation WHERE group_id = ?1", group_id);
  });
}

Result<std::optional<GlobalReputation>> Reputation::get_global_reputation(std::string_view peer_id) {
  return db_.read([&](Connection& conn) {
    return query_optional(conn, "SELECT global_score, groups_active FROM global_reputation WHERE peer_id = ?1",
                          as_record<GlobalReputation, double, std::int64_t>, peer_id);
  });
}

Result<double> Reputation::recompute_global_reputation(std::string_view peer_id) {
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) -> Result<double> {
    // AVG over no rows is NULL, so a peer without group rows gets 0.05 and a count of 0, and that
    // row is written too. Group scores of 0.5 and 0.7 give 0.6 and 2. Reading and replacing share
    // one write callback.
    auto figures = query_one(conn, "SELECT COALESCE(AVG(score), 0.05), COUNT(*) FROM reputation WHERE peer_id = ?1",
                             as_record<GlobalReputation, double, std::int64_t>, peer_id);
    if (!figures) return figures.error();
    auto written = run(conn,
                       "INSERT OR REPLACE INTO global_reputation (peer_id, global_score, groups_active, "
                       "last_updated)\n"
                       "VALUES (?1, ?2, ?3, ?4)",
                       peer_id, figures->global_score, figures->groups_active, now);
    if (!written) return written.error();
    return figures->global_score;
  });
}

double reputation_score(double days, std::int64_t media_sent, std::int64_t media_reported, double likes,
                        double reports, std::int64_t activity, std::int64_t reports_validated,
                        std::int64_t reports_unfounded) {
  // Adding 1 makes day 0 give log2(1) = 0; the term is full at 1023 days, where log2(1024) / 10 =
  // 1.
  const double tenure = clamp01(std::log2(days + 1) / 10);
  double media = 0;
  double report = 0;
  if (media_sent > 0) {
    media = media_term(media_sent, media_reported);
    report = (1 - clamp01(reports / 5)) * 0.2;
  }
  const double like = clamp01(likes / 10);
  const double act = std::min(positive_log2(static_cast<double>(activity)) / 5, 1.0);
  const double judged = judged_term(reports_validated, reports_unfounded);
  return clamp01(0.15 * tenure + media + 0.25 * like + report + 0.1 * act + judged);
}

double compute_peer_reputation(Store& store, std::string_view group_id, std::string_view peer_id,
                               std::string_view peer_hex) {
  return compute_peer_reputation(store, group_id, peer_id, peer_hex, runtime::unix_seconds());
}

// Uses the same weights as reputation_score but has no activity term, so the result before
// recovery is at most 0.9.
double compute_peer_reputation(Store& store, std::string_view group_id, std::string_view peer_id,
                               std::string_view peer_hex, std::int64_t now) {
  ReputationCounters counters;
  // If the row is missing or cannot be read, first_seen stays at now, which gives one day below
  // and so a tenure of 0.
  counters.first_seen = now;
  if (auto read = store.reputation().get_reputation_counters(group_id, peer_id); read && read->has_value()) {
    counters = **read;
  }
  const double d =
      counters.first_seen > 0 ? static_cast<double>(now - counters.first_seen) / kSecondsPerDay + 1 : 1.0;
  const double tenure = clamp01(std::log2(d) / 10);

  // The like query takes the hex form before the text form. Both are string views, so swapping
  // them would still compile.
  auto like_score = store.moderation().non_reciprocal_like_score(group_id, peer_hex, peer_id);
  const double likes = like_score ? *like_score : 0.0;
  auto report_sum = store.moderation().sum_reports_against_sender(group_id, peer_hex);

  double media = 0;
  double report = 0;
  if (counters.media_sent > 0) {
    media = media_term(counters.media_sent, counters.media_reported);
    // A failed sum gives the full 0.2, the same as no reports. A sum of 2.5 gives 0.1, and 5 or
    // more gives 0.
    report = report_sum ? (1 - clamp01(*report_sum / 5)) * 0.2 : 0.2;
  }
  const double like = clamp01(likes / 10);
  const double judged = judged_term(counters.reports_validated, counters.reports_unfounded);
  double score = clamp01(0.15 * tenure + media + 0.25 * like + report + judged);

  // Recovery needs a known last report, so a score that is low for other reasons stays low. A
  // score of 0 with the last report ten days old is three days past the grace period and becomes
  // 0.03.
  if (score < 0.5) {
    auto last = store.moderation().last_report_against_sender(group_id, peer_hex);
    if (last && last->has_value()) {
      const std::int64_t elapsed = now - **last;
      if (elapsed > kRecoveryGraceSeconds) {
        const double recovered =
            score + static_cast<double>(elapsed - kRecoveryGraceSeconds) / kSecondsPerDay * 0.01;
        // The cap keeps waiting alone from lifting a peer above 0.5, the score a new row starts
        // with.
        score = std::min(recovered, 0.5);
      }
    }
  }
  return score;
}

}  // namespace quorbelle::store
