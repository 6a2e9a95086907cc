// Per-group and global reputation rows. The score written here is computed by
// the reputation formula; these methods only store and read it.
#include <string>
#include <vector>

#include "core/store/query_util.h"
#include "core/store/store.h"

namespace quorbelle::store {
namespace {

// A row created by the store starts at 0.5, not at the column default.
constexpr double kInitialScore = 0.5;

// Prepares, binds and runs one statement, and returns the first error met. The arguments go to ?1,
// ?2 and so on in the order given. The callers pass the connection they got from lock_writer and
// hold it until this returns.
template <class... Args>
Status run_write(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(args...); !bound) return bound;
  return stmt->run();
}

}  // namespace

// The insert is skipped when the pair already has a row, so its score and first_seen survive later
// calls. One clock reading fills both times, which makes them equal in a new row.
Status Store::ensure_reputation_row(std::string_view group_id, std::string_view peer_id) {
  const std::int64_t now = query::unix_now();
  auto held = lock_writer();
  return run_write(*held,
                   "INSERT OR IGNORE INTO reputation (group_id, peer_id, score, first_seen, last_active)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   group_id, peer_id, kInitialScore, now, now);
}

// The addition is done inside the UPDATE, so no count is read first and then written back. Without
// a row nothing changes and the call still succeeds.
Status Store::increment_reports_made(std::string_view group_id, std::string_view peer_id) {
  auto held = lock_writer();
  return run_write(*held, "UPDATE reputation SET reports_made = reports_made + 1 WHERE group_id = ?1 AND peer_id = ?2",
                   group_id, peer_id);
}

// Also sets last_active, so each saved score counts as activity. The row must exist already for
// the score to be kept.
Status Store::update_reputation_score(std::string_view group_id, std::string_view peer_id, double score) {
  const std::int64_t now = query::unix_now();
  auto held = lock_writer();
  return run_write(*held, "UPDATE reputation SET score = ?3, last_active = ?4 WHERE group_id = ?1 AND peer_id = ?2",
                   group_id, peer_id, score, now);
}

Result<std::optional<ReputationCounters>> Store::get_reputation_counters(std::string_view group_id,
                                                                          std::string_view peer_id) {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held,
                                 "SELECT media_sent, media_reported, reports_validated, reports_unfounded, first_seen, "
                                 "last_active\n"
                                 "FROM reputation WHERE group_id = ?1 AND peer_id = ?2");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(group_id, peer_id); !bound) return bound.error();
  auto row = stmt->step();
  if (!row) return row.error();
  // No row is a normal answer: a success with an empty optional, not an error.
  if (!*row) return std::optional<ReputationCounters>();
  // Filled in SELECT order and then passed to ReputationCounters by position, so a change to the
  // query, the array size or the struct needs the other two changed as well. One column that
  // cannot be read as an integer fails the whole call.
  std::int64_t values[6];
  for (int col = 0; col < 6; ++col) {
    auto value = stmt->integer(col);
    if (!value) return value.error();
    values[col] = *value;
  }
  return std::optional<ReputationCounters>(
      ReputationCounters{values[0], values[1], values[2], values[3], values[4], values[5]});
}

// The query has no ORDER BY, so callers cannot count on an order. A failed step or an unreadable
// peer id returns the error and drops the names gathered so far.
Result<std::vector<std::string>> Store::list_reputation_peers(std::string_view group_id) {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT DISTINCT peer_id FROM reputation WHERE group_id = ?1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(group_id); !bound) return bound.error();
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto peer = stmt->text(0);
    if (!peer) return peer.error();
    out.push_back(std::move(*peer));
  }
  return out;
}

// Tells three outcomes apart: an error, no global row (an empty optional), and a row. A peer has
// no row here until recompute_global_reputation has run for it.
Result<std::optional<GlobalReputation>> Store::get_global_reputation(std::string_view peer_id) {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT global_score, groups_active FROM global_reputation WHERE peer_id = ?1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(peer_id); !bound) return bound.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<GlobalReputation>();
  auto score = query::number(*stmt, 0);
  if (!score) return score.error();
  auto groups = stmt->integer(1);
  if (!groups) return groups.error();
  return std::optional<GlobalReputation>(GlobalReputation{*score, *groups});
}

// The writer is held from the average to the insert, so another method that takes it cannot change
// a group score in between.
Result<double> Store::recompute_global_reputation(std::string_view peer_id) {
  auto held = lock_writer();
  double average = 0.0;
  std::int64_t count = 0;
  {
    // The statement lives only in this block, so the SELECT is finished before the insert runs on
    // the same connection. For a peer without rows AVG is NULL and 0.05 takes its place.
    auto stmt = Statement::prepare(*held, "SELECT COALESCE(AVG(score), 0.05), COUNT(*) FROM reputation WHERE peer_id = ?1");
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_all(peer_id); !bound) return bound.error();
    // An aggregate without GROUP BY gives one row even when nothing matches, so there is no empty
    // case to handle.
    if (auto row = stmt->step_row(); !row) return row.error();
    auto avg = query::number(*stmt, 0);
    if (!avg) return avg.error();
    auto rows = stmt->integer(1);
    if (!rows) return rows.error();
    average = *avg;
    count = *rows;
  }
  const std::int64_t now = query::unix_now();
  // OR REPLACE swaps the whole row, so a column not named here would fall back to its default. A
  // peer with a count of 0 gets a row as well.
  if (auto written = run_write(*held,
                               "INSERT OR REPLACE INTO global_reputation (peer_id, global_score, groups_active, "
                               "last_updated)\n"
                               "VALUES (?1, ?2, ?3, ?4)",
                               peer_id, average, count, now);
      !written) {
    return written.error();
  }
  return average;
}

}  // namespace quorbelle::store
