// Signed reports and likes of group messages: stored at most once per author
// and message, summed, listed for history sync and pruned by age.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/store/query_util.h"
#include "core/store/store.h"

namespace quorbelle::store {
namespace {

// COUNT(*) > 0 gives one row holding 0 or 1 even when nothing matches, so exists() needs no case
// for an empty result. Group, message and peer take ?1, ?2 and ?3 in kLikeExists as well, which
// lets exists() bind either statement the same way.
constexpr std::string_view kReportExists =
    "SELECT COUNT(*) > 0 FROM reports WHERE group_id = ?1 AND message_id = ?2 AND reporter_peer_id = ?3";
constexpr std::string_view kLikeExists =
    "SELECT COUNT(*) > 0 FROM likes WHERE group_id = ?1 AND message_id = ?2 AND voter_peer_id = ?3";

// Works on a connection the caller already holds instead of taking a lock itself: the inserts call
// it under the writer they keep for the INSERT, the has_ lookups under a reader.
Result<bool> exists(Connection& conn, std::string_view sql, std::string_view group_id, std::string_view message_id,
                    std::string_view peer_id) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(group_id, message_id, peer_id); !bound) return bound.error();
  auto value = query::single_integer(*stmt);
  if (!value) return value.error();
  return *value != 0;
}

// An aggregate without GROUP BY always yields one row, so a single step is enough. Over no rows
// SUM is NULL, which the callers' COALESCE turns into 0.0; weights 0.5 and 0.25 give 0.75.
Result<double> sum(Connection& conn, std::string_view sql, std::string_view group_id, std::string_view message_id) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(group_id, message_id); !bound) return bound.error();
  if (auto row = stmt->step_row(); !row) return row.error();
  return query::number(*stmt, 0);
}

// A signature that is not a BLOB is read as none rather than failing the row.
Bytes signature_of(const Statement& stmt, int col) {
  if (stmt.column_type(col) != ColumnType::kBlob) return {};
  auto bytes = stmt.blob(col);
  // A failed blob read also ends as an empty signature, so the signature column never makes
  // read_report or read_like fail.
  return bytes ? std::move(*bytes) : Bytes();
}

// The column numbers follow the order of kReportColumns, so a change to that list has to be made
// here too. A failure in any column but the signature is returned as the error of the whole row.
Result<wire::ContentReport> read_report(const Statement& s) {
  wire::ContentReport report;
  auto id = s.text(0);
  if (!id) return id.error();
  auto message = s.text(1);
  if (!message) return message.error();
  auto group = s.text(2);
  if (!group) return group.error();
  auto reporter = s.text(3);
  if (!reporter) return reporter.error();
  auto score = query::number(s, 4);
  if (!score) return score.error();
  auto reason = s.text(5);
  if (!reason) return reason.error();
  auto timestamp = s.integer(6);
  if (!timestamp) return timestamp.error();
  report.id = std::move(*id);
  report.message_id = std::move(*message);
  report.group_id = std::move(*group);
  // History-sync batches carry the text form's bytes, not the byte form.
  report.reporter_peer_id = to_bytes(*reporter);
  report.reporter_score = *score;
  report.reason = std::move(*reason);
  report.timestamp = *timestamp;
  report.signature = signature_of(s, 7);
  return report;
}

// Follows kLikeColumns. Likes have no reason column, so the timestamp sits at 5 and the signature
// at 6, one lower than in read_report.
Result<wire::ContentLike> read_like(const Statement& s) {
  wire::ContentLike like;
  auto id = s.text(0);
  if (!id) return id.error();
  auto message = s.text(1);
  if (!message) return message.error();
  auto group = s.text(2);
  if (!group) return group.error();
  auto voter = s.text(3);
  if (!voter) return voter.error();
  auto score = query::number(s, 4);
  if (!score) return score.error();
  auto timestamp = s.integer(5);
  if (!timestamp) return timestamp.error();
  like.id = std::move(*id);
  like.message_id = std::move(*message);
  like.group_id = std::move(*group);
  like.voter_peer_id = to_bytes(*voter);
  like.voter_score = *score;
  like.timestamp = *timestamp;
  like.signature = signature_of(s, 6);
  return like;
}

// Collects every row through `read`; the first failure drops the whole list.
template <class T, class Read, class... Args>
Result<std::vector<T>> list_rows(Connection& conn, std::string_view sql, Read read, const Args&... args) {
  // The arguments are bound in the order given, the first to ?1, so callers list them as their SQL
  // numbers them.
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(args...); !bound) return bound.error();
  std::vector<T> out;
  for (;;) {
    // A step has three outcomes: an error, false once the rows are used up, or true with a row
    // ready for `read`.
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto value = read(*stmt);
    if (!value) return value.error();
    out.push_back(std::move(*value));
  }
  // No match gives an empty list, not an error. None of the statements passed in has an ORDER BY,
  // so callers can't rely on the order of the rows.
  return out;
}

// Returns how many rows the DELETE removed. The count is taken from the same connection right
// after the run, while the caller still holds the writer, so no other write can replace it.
Result<std::uint64_t> prune(Connection& conn, std::string_view sql, std::int64_t cutoff) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(cutoff); !bound) return bound.error();
  if (auto ran = stmt->run(); !ran) return ran.error();
  return static_cast<std::uint64_t>(conn.changes());
}

// Ends in a newline so that a FROM clause can be appended directly. The order of the columns is
// what read_report relies on.
constexpr std::string_view kReportColumns =
    "SELECT id, message_id, group_id, reporter_peer_id, reporter_score, reason, timestamp, signature\n";
constexpr std::string_view kLikeColumns = "SELECT id, message_id, group_id, voter_peer_id, voter_score, timestamp, signature\n";

}  // namespace

// Both ends are allowed: 0.0 and 1.0 pass, while -0.1, 1.01, NaN and infinity are refused. The
// inserts call this first, so a refused weight neither waits for the writer nor enters a sum.
Status check_vote_weight(double weight) {
  if (std::isfinite(weight) && weight >= 0.0 && weight <= 1.0) return {};
  return invalid_argument(fmt::format("vote weight {} is not a number in [0, 1]", weight));
}

// Returns true when the report was stored and false when this reporter already has one for the
// message in this group. The earlier row then stays as it was, even if the new score or reason
// differs; the id plays no part in that test.
Result<bool> Store::insert_report(std::string_view id, std::string_view message_id, std::string_view group_id,
                                  std::string_view reporter_peer_id, double reporter_score, std::string_view reason,
                                  std::int64_t timestamp, ByteView signature) {
  if (auto weight = check_vote_weight(reporter_score); !weight) return weight.error();
  auto held = lock_writer();
  // The test and the INSERT run under one hold of the writer, so no other insert through
  // lock_writer can add the same report between them.
  auto already = exists(*held, kReportExists, group_id, message_id, reporter_peer_id);
  if (!already) return already.error();
  if (*already) return false;
  auto stmt = Statement::prepare(*held,
                                 "INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reporter_score, "
                                 "reason, timestamp, signature)\n"
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return stmt.error();
  if (auto bound =
          stmt->bind_all(id, message_id, group_id, reporter_peer_id, reporter_score, reason, timestamp, signature);
      !bound) {
    return bound.error();
  }
  if (auto ran = stmt->run(); !ran) return ran.error();
  return true;
}

// Same steps as insert_report, with the voter as the author. Only the likes table is consulted, so
// a peer may both like and report one message.
Result<bool> Store::insert_like(std::string_view id, std::string_view message_id, std::string_view group_id,
                                std::string_view voter_peer_id, double voter_score, std::int64_t timestamp,
                                ByteView signature) {
  if (auto weight = check_vote_weight(voter_score); !weight) return weight.error();
  auto held = lock_writer();
  auto already = exists(*held, kLikeExists, group_id, message_id, voter_peer_id);
  if (!already) return already.error();
  if (*already) return false;
  auto stmt = Statement::prepare(*held,
                                 "INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp, "
                                 "signature)\n"
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(id, message_id, group_id, voter_peer_id, voter_score, timestamp, signature); !bound) {
    return bound.error();
  }
  if (auto ran = stmt->run(); !ran) return ran.error();
  return true;
}

// Takes the group before the message, while insert_report takes the message first. Both are string
// views, so swapped arguments would compile and simply find nothing.
Result<bool> Store::has_reported(std::string_view group_id, std::string_view message_id,
                                 std::string_view reporter_peer_id) {
  auto held = lock_reader();
  return exists(*held, kReportExists, group_id, message_id, reporter_peer_id);
}

// The answer holds only while the reader is held; insert_like therefore repeats the test under the
// writer.
Result<bool> Store::has_liked(std::string_view group_id, std::string_view message_id, std::string_view voter_peer_id) {
  auto held = lock_reader();
  return exists(*held, kLikeExists, group_id, message_id, voter_peer_id);
}

// Adds up the rows present now, so the total drops when prune_reports_before removes some of them.
Result<double> Store::sum_report_scores(std::string_view group_id, std::string_view message_id) {
  auto held = lock_reader();
  return sum(*held, "SELECT COALESCE(SUM(reporter_score), 0.0) FROM reports WHERE group_id = ?1 AND message_id = ?2",
             group_id, message_id);
}

Result<double> Store::sum_like_scores(std::string_view group_id, std::string_view message_id) {
  auto held = lock_reader();
  return sum(*held, "SELECT COALESCE(SUM(voter_score), 0.0) FROM likes WHERE group_id = ?1 AND message_id = ?2",
             group_id, message_id);
}

// Selects its own shorter column list, so the positions in the lambda differ from those in
// read_report.
Result<std::vector<ReportSummary>> Store::list_message_reports(std::string_view group_id, std::string_view message_id) {
  auto held = lock_reader();
  return list_rows<ReportSummary>(
      *held,
      "SELECT id, reporter_peer_id, reporter_score, reason, timestamp\n"
      "FROM reports WHERE group_id = ?1 AND message_id = ?2",
      [](const Statement& s) -> Result<ReportSummary> {
        auto id = s.text(0);
        if (!id) return id.error();
        auto reporter = s.text(1);
        if (!reporter) return reporter.error();
        auto score = query::number(s, 2);
        if (!score) return score.error();
        auto reason = s.text(3);
        if (!reason) return reason.error();
        auto timestamp = s.integer(4);
        if (!timestamp) return timestamp.error();
        // Filled by position: id and reporter are both strings, and swapping them would go
        // unnoticed by the compiler.
        return ReportSummary{std::move(*id), std::move(*reporter), *score, std::move(*reason), *timestamp};
      },
      group_id, message_id);
}

Result<std::vector<wire::ContentReport>> Store::list_group_reports(std::string_view group_id) {
  auto held = lock_reader();
  // The formatted SQL is a temporary that lives until the full expression ends, so the view
  // list_rows takes of it stays valid throughout. Only constant text is formatted in; the group id
  // is bound.
  return list_rows<wire::ContentReport>(*held, fmt::format("{}FROM reports WHERE group_id = ?1", kReportColumns),
                                        read_report, group_id);
}

// The bound is exclusive: with `after` at 1000, a report stamped 1000 is left out and one stamped
// 1001 is listed.
Result<std::vector<wire::ContentReport>> Store::list_reports_after(std::string_view group_id, std::int64_t after) {
  auto held = lock_reader();
  return list_rows<wire::ContentReport>(
      *held, fmt::format("{}FROM reports WHERE group_id = ?1 AND timestamp > ?2", kReportColumns), read_report,
      group_id, after);
}

Result<std::vector<wire::ContentLike>> Store::list_group_likes(std::string_view group_id) {
  auto held = lock_reader();
  return list_rows<wire::ContentLike>(*held, fmt::format("{}FROM likes WHERE group_id = ?1", kLikeColumns), read_like,
                                      group_id);
}

// Exclusive bound, as in list_reports_after.
Result<std::vector<wire::ContentLike>> Store::list_likes_after(std::string_view group_id, std::int64_t after) {
  auto held = lock_reader();
  return list_rows<wire::ContentLike>(
      *held, fmt::format("{}FROM likes WHERE group_id = ?1 AND timestamp > ?2", kLikeColumns), read_like, group_id,
      after);
}

// Rows stamped exactly at the cutoff stay: 1000 removes 999 and keeps 1000. Covers every group.
// Once a row is gone, has_reported answers false for it and insert_report accepts that reporter
// again.
Result<std::uint64_t> Store::prune_reports_before(std::int64_t cutoff) {
  auto held = lock_writer();
  return prune(*held, "DELETE FROM reports WHERE timestamp < ?1", cutoff);
}

// Likes are pruned apart from reports, each call with its own cutoff and its own hold of the
// writer.
Result<std::uint64_t> Store::prune_likes_before(std::int64_t cutoff) {
  auto held = lock_writer();
  return prune(*held, "DELETE FROM likes WHERE timestamp < ?1", cutoff);
}

}  // namespace quorbelle::store
