// Reports, likes, tombstones, the moderation state of a page of messages, and
// the vote sums over one sender's messages.
#include "core/store/moderation.h"

#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/encoding.h"
#include "core/crypto/peer_id.h"

namespace quorbelle::store {
namespace {

// Identifies a vote by group, message and reporter, never by record id. insert_report and
// has_reported share this text, so they cannot disagree about what counts as a repeat. The
// comparison always yields one row holding 0 or 1, so the no-match case is an ordinary false, not
// a missing row.
constexpr std::string_view kReportExists =
    "SELECT COUNT(*) > 0 FROM reports WHERE group_id = ?1 AND message_id = ?2 AND reporter_peer_id = ?3";
constexpr std::string_view kLikeExists =
    "SELECT COUNT(*) > 0 FROM likes WHERE group_id = ?1 AND message_id = ?2 AND voter_peer_id = ?3";

// The column order is a contract with read_report, which takes columns 0 to 6 as one record and
// the signature from column 7. The trailing newline lets the list methods append their FROM clause
// directly.
constexpr std::string_view kReportColumns =
    "SELECT id, message_id, group_id, reporter_peer_id, reporter_score, reason, timestamp, signature\n";
// Likes have no reason column, so the signature sits at index 6 here, where read_like expects it.
// Adding or moving a column means changing both places.
constexpr std::string_view kLikeColumns =
    "SELECT id, message_id, group_id, voter_peer_id, voter_score, timestamp, signature\n";

// A signature that is not a BLOB is read as none rather than failing the row.
Bytes signature_of(const Statement& stmt, int col) {
  // The type is tested first, so a NULL or text signature gives empty bytes. A blob that fails to
  // read ends the same way, so callers cannot tell a missing signature from an unreadable one.
  if (stmt.column_type(col) != ColumnType::kBlob) return {};
  auto bytes = stmt.blob(col);
  return bytes ? std::move(*bytes) : Bytes();
}

// History-sync batches carry the author's text form as bytes, not the byte form.
Result<wire::ContentReport> read_report(const Statement& s) {
  // The first seven columns are read strictly: if they do not form a record, the whole row becomes
  // an error. Only the signature, read separately below, may be bad without losing the report.
  auto row = s.record<std::tuple<std::string, std::string, std::string, std::string, double, std::string,
                                 std::int64_t>,
                      std::string, std::string, std::string, std::string, double, std::string, std::int64_t>();
  if (!row) return row.error();
  // These names refer to the parts of the local tuple, so the moves below empty that tuple instead
  // of copying the strings. None of them may be used after its move.
  auto& [id, message, group, reporter, score, reason, timestamp] = *row;
  return wire::ContentReport{.id = std::move(id),
                             .message_id = std::move(message),
                             .group_id = std::move(group),
                             .reporter_peer_id = to_bytes(reporter),
                             .reporter_score = score,
                             .reason = std::move(reason),
                             .timestamp = timestamp,
                             .signature = signature_of(s, 7)};
}

// Works like read_report with one column fewer: six strict columns, then the lenient signature at
// index 6.
Result<wire::ContentLike> read_like(const Statement& s) {
  auto row = s.record<std::tuple<std::string, std::string, std::string, std::string, double, std::int64_t>,
                      std::string, std::string, std::string, std::string, double, std::int64_t>();
  if (!row) return row.error();
  auto& [id, message, group, voter, score, timestamp] = *row;
  return wire::ContentLike{.id = std::move(id),
                           .message_id = std::move(message),
                           .group_id = std::move(group),
                           .voter_peer_id = to_bytes(voter),
                           .voter_score = score,
                           .timestamp = timestamp,
                           .signature = signature_of(s, 6)};
}

// The guarded insert: nothing is written when the author already voted on the
// message (whatever the id of the earlier record).
template <class... Fields>
Result<bool> insert_once(Connection& conn, std::string_view exists_sql, std::string_view insert_sql,
                         std::string_view group_id, std::string_view message_id, std::string_view author,
                         const Fields&... fields) {
  // The three key values are bound as ?1 to ?3 of exists_sql in the order group, message, author.
  // The fields are bound separately to insert_sql, in that statement's own order. Callers run this
  // inside one db_.write callback, so the check and the insert use the same connection.
  auto already = query_one<bool>(conn, exists_sql, group_id, message_id, author);
  if (!already) return already.error();
  // A repeat is a normal outcome: false means the earlier vote stands unchanged, whatever score or
  // timestamp the new one carried. Errors are reserved for statements that fail.
  if (*already) return false;
  if (auto inserted = run(conn, insert_sql, fields...); !inserted) return inserted.error();
  return true;
}

// A deletion; returns the rows it removed.
template <class... Args>
Result<std::uint64_t> prune(Connection& conn, std::string_view sql, const Args&... args) {
  auto changed = execute(conn, sql, args...);
  if (!changed) return changed.error();
  return static_cast<std::uint64_t>(*changed);
}

// The IN list "?first, ?first+1, ..." for `count` parameters.
std::string in_list(std::uint32_t first, std::size_t count) {
  // Returning early keeps the "- 1" below from acting on an empty range, which would wrap round if
  // first were 0. For first 2 and count 3, last is 2 + 3 - 1 = 4 and the text is "?2, ?3, ?4".
  if (count == 0) return {};
  const auto names = numbered_placeholders(first, first + static_cast<std::uint32_t>(count) - 1);
  return fmt::format("{}", fmt::join(names, ", "));
}

// Prepares `sql` and binds the leading parameters, then the ids in order.
template <class... Lead>
Result<Statement> prepare_with_ids(Connection& conn, const std::string& sql, std::span<const std::string> ids,
                                   const Lead&... lead) {
  // The leading values take ?1 upwards, and the ids must start exactly where the IN list in the
  // SQL starts. With a group and a peer in front, index begins at 2 and the pre-increment binds
  // the first id to ?3, matching in_list(3, n). With only a group, it is ?2 and in_list(2, n).
  auto stmt = prepare(conn, sql, lead...);
  if (!stmt) return stmt;
  int index = static_cast<int>(sizeof...(Lead));
  for (const std::string& id : ids) {
    // One failed bind abandons the statement, so a caller never runs it with some ids left
    // unbound.
    if (auto bound = stmt->bind(++index, id); !bound) return bound.error();
  }
  return stmt;
}

// The byte form of a peer from its hex text (either case), bound as a blob so
// that the comparison with messages.sender_peer_id can use an index. Text that
// is not hex names no sender.
std::optional<Bytes> sender_bytes(std::string_view peer_hex) {
  // Callers treat nullopt as "this sender has no messages" and answer with zero or nothing before
  // opening a read, so malformed hex is not reported as an error.
  auto bytes = from_hex(peer_hex);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Both ends are accepted, so 0.0 and 1.0 pass while 1.01, -0.1, infinities and NaN are refused.
// The insert methods call it before writing, which keeps a NaN or an oversized weight out of the
// score sums.
Status check_vote_weight(double weight) {
  if (std::isfinite(weight) && weight >= 0.0 && weight <= 1.0) return {};
  return invalid_argument(fmt::format("vote weight {} is not a number in [0, 1]", weight));
}

std::vector<std::string> numbered_placeholders(std::uint32_t first, std::uint32_t last) {
  std::vector<std::string> out;
  // Both bounds are inclusive, so equal bounds give one name and only a reversed range is empty.
  // For example, 3 to 5 gives ?3, ?4 and ?5.
  if (last < first) return out;
  out.reserve(static_cast<std::size_t>(last - first) + 1);
  // The counter is wider than the bounds on purpose. If last were the largest 32-bit value, a
  // 32-bit counter would wrap to 0 after it and the loop would never end.
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(fmt::format("?{}", i));
  return out;
}

// ---- Reports and likes ----

Result<bool> Moderation::insert_report(std::string_view id, std::string_view message_id, std::string_view group_id,
                                       std::string_view reporter_peer_id, double reporter_score,
                                       std::string_view reason, std::int64_t timestamp, ByteView signature) {
  // Checked before db_.write, so a bad weight costs no write and is reported even when the
  // reporter has already voted.
  if (auto weight = check_vote_weight(reporter_score); !weight) return weight.error();
  return db_.write([&](Connection& conn) {
    // The first three values after the SQL feed the existence check, the other eight feed ?1 to ?8
    // of the insert. The check wants group before message and the insert wants message before
    // group; all are string views, so the compiler will not notice a swap.
    return insert_once(conn, kReportExists,
                       "INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reporter_score, reason, "
                       "timestamp, signature)\n"
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       group_id, message_id, reporter_peer_id, id, message_id, group_id, reporter_peer_id,
                       reporter_score, reason, timestamp, signature);
  });
}

Result<bool> Moderation::insert_like(std::string_view id, std::string_view message_id, std::string_view group_id,
                                     std::string_view voter_peer_id, double voter_score, std::int64_t timestamp,
                                     ByteView signature) {
  // Follows the same path as insert_report: weight first, then the guarded insert. True means a
  // row was written, false that this voter already has a like on the message.
  if (auto weight = check_vote_weight(voter_score); !weight) return weight.error();
  return db_.write([&](Connection& conn) {
    // Here too the key values come first in group, message, voter order, followed by the seven
    // column values in table order.
    return insert_once(conn, kLikeExists,
                       "INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp, "
                       "signature)\n"
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       group_id, message_id, voter_peer_id, id, message_id, group_id, voter_peer_id, voter_score,
                       timestamp, signature);
  });
}

Result<bool> Moderation::has_reported(std::string_view group_id, std::string_view message_id,
                                      std::string_view reporter_peer_id) {
  // Asks the same question insert_report asks before writing, so true means another report by this
  // peer on this message would be turned down even under a new id.
  return db_.read(
      [&](Connection& conn) { return query_one<bool>(conn, kReportExists, group_id, message_id, reporter_peer_id); });
}

Result<bool> Moderation::has_liked(std::string_view group_id, std::string_view message_id,
                                   std::string_view voter_peer_id) {
  return db_.read(
      [&](Connection& conn) { return query_one<bool>(conn, kLikeExists, group_id, message_id, voter_peer_id); });
}

Result<double> Moderation::sum_report_scores(std::string_view group_id, std::string_view message_id) {
  return db_.read([&](Connection& conn) {
    // SUM over no rows is NULL in SQL, and COALESCE turns that into 0.0. The result therefore does
    // not distinguish an unreported message from one whose reports all weigh 0.
    return query_one<double>(
        conn, "SELECT COALESCE(SUM(reporter_score), 0.0) FROM reports WHERE group_id = ?1 AND message_id = ?2",
        group_id, message_id);
  });
}

Result<double> Moderation::sum_like_scores(std::string_view group_id, std::string_view message_id) {
  return db_.read([&](Connection& conn) {
    return query_one<double>(
        conn, "SELECT COALESCE(SUM(voter_score), 0.0) FROM likes WHERE group_id = ?1 AND message_id = ?2", group_id,
        message_id);
  });
}

Result<std::vector<ReportSummary>> Moderation::list_message_reports(std::string_view group_id,
                                                                    std::string_view message_id) {
  return db_.read([&](Connection& conn) {
    // The selected columns must stay in the order of the types given to as_record. There is no
    // ORDER BY, so callers must not rely on the order of the reports.
    return query_list(conn,
                      "SELECT id, reporter_peer_id, reporter_score, reason, timestamp\n"
                      "FROM reports WHERE group_id = ?1 AND message_id = ?2",
                      as_record<ReportSummary, std::string, std::string, double, std::string, std::int64_t>,
                      group_id, message_id);
  });
}

Result<std::vector<wire::ContentReport>> Moderation::list_group_reports(std::string_view group_id) {
  // kReportColumns fixes the column positions that read_report depends on, so only the part from
  // FROM onwards may vary between the list methods.
  const std::string sql = fmt::format("{}FROM reports WHERE group_id = ?1", kReportColumns);
  return db_.read([&](Connection& conn) { return query_list(conn, sql, read_report, group_id); });
}

Result<std::vector<wire::ContentReport>> Moderation::list_reports_after(std::string_view group_id,
                                                                        std::int64_t after) {
  // The bound is strict: with after = 100, a report stamped 100 is left out and one stamped 101 is
  // returned.
  const std::string sql = fmt::format("{}FROM reports WHERE group_id = ?1 AND timestamp > ?2", kReportColumns);
  return db_.read([&](Connection& conn) { return query_list(conn, sql, read_report, group_id, after); });
}

Result<std::vector<wire::ContentLike>> Moderation::list_group_likes(std::string_view group_id) {
  const std::string sql = fmt::format("{}FROM likes WHERE group_id = ?1", kLikeColumns);
  return db_.read([&](Connection& conn) { return query_list(conn, sql, read_like, group_id); });
}

Result<std::vector<wire::ContentLike>> Moderation::list_likes_after(std::string_view group_id, std::int64_t after) {
  // Uses the same strict bound as list_reports_after, with read_like matching the shorter column
  // list.
  const std::string sql = fmt::format("{}FROM likes WHERE group_id = ?1 AND timestamp > ?2", kLikeColumns);
  return db_.read([&](Connection& conn) { return query_list(conn, sql, read_like, group_id, after); });
}

Result<std::uint64_t> Moderation::prune_reports_before(std::int64_t cutoff) {
  // Covers all groups at once and keeps rows stamped exactly at the cutoff: with 100, a report at
  // 99 goes and one at 100 stays. Once a report is gone, has_reported turns false and the same
  // peer can report that message again. Tombstones are not touched here; prune_orphan_tombstones
  // removes those left without reports.
  return db_.write([&](Connection& conn) { return prune(conn, "DELETE FROM reports WHERE timestamp < ?1", cutoff); });
}

Result<std::uint64_t> Moderation::prune_likes_before(std::int64_t cutoff) {
  // Same strict cutoff across all groups. Deleted likes also vanish from the like sums and counts,
  // since those are computed from the table on each call.
  return db_.write([&](Connection& conn) { return prune(conn, "DELETE FROM likes WHERE timestamp < ?1", cutoff); });
}

// ---- Tombstones and moderation queries ----

Status Moderation::save_tombstone(std::string_view message_id, std::string_view group_id, double weighted_report_sum,
                                  std::int64_t hidden_at) {
  // OR REPLACE swaps out a row that conflicts on a unique key, so the newer sum and hidden_at win
  // together. The sum is not passed through check_vote_weight, because a total may exceed 1: two
  // reports of 0.8 make 1.6.
  return db_.write([&](Connection& conn) {
    return run(conn,
               "INSERT OR REPLACE INTO tombstones (message_id, group_id, weighted_report_sum, hidden_at)\n"
               "VALUES (?1, ?2, ?3, ?4)",
               message_id, group_id, weighted_report_sum, hidden_at);
  });
}

// A tombstone survives while at least one report matches both its group and its message, whatever
// that report weighs. Matching on the message alone would let a report in another group keep it
// alive. Run it after prune_reports_before to catch the tombstones that pruning has just orphaned.
Result<std::uint64_t> Moderation::prune_orphan_tombstones() {
  return db_.write([&](Connection& conn) {
    return prune(conn,
                 "DELETE FROM tombstones WHERE NOT EXISTS (\n"
                 "SELECT 1 FROM reports\n"
                 "WHERE reports.group_id = tombstones.group_id\n"
                 "AND reports.message_id = tombstones.message_id\n"
                 ")");
  });
}

Result<std::map<std::string, ModerationState>> Moderation::get_moderation_batch(
    std::string_view group_id, std::span<const std::string> message_ids, std::string_view local_peer_id) {
  std::map<std::string, ModerationState> states;
  if (message_ids.empty()) return states;
  // Entries are created up front, so a message without votes or tombstone still appears in the
  // result with its default state. Duplicate ids collapse into one entry; they are still bound
  // twice, but a repeated value in an IN list does not repeat rows.
  for (const std::string& id : message_ids) states.try_emplace(id);

  // Rows are matched back to the requested ids; any other id is ignored.
  auto state_of = [&](const Statement& s) -> ModerationState* {
    auto id = s.text(0);
    if (!id) return nullptr;
    // Looks up without inserting, so the map's keys stay exactly the requested ids. The returned
    // pointer stays valid because nothing is added to the map once the rows are being read.
    auto it = states.find(*id);
    return it == states.end() ? nullptr : &it->second;
  };
  // Two lists are needed because the ids start at a different parameter. For three ids this one is
  // "?2, ?3, ?4" and the next "?3, ?4, ?5".
  const std::string ids_after_group = in_list(2, message_ids.size());
  const std::string ids_after_peer = in_list(3, message_ids.size());
  // (count, sum) rows of the likes and the reports statements.
  auto sums = [&](auto apply) {
    // apply is captured by value because it is a parameter of the outer lambda and is gone once
    // that returns, while the row callback runs much later. state_of and states are locals of the
    // method and may be held by reference.
    return [&, apply](const Statement& s) {
      auto count = s.integer(1);
      auto total = s.number(2);
      ModerationState* state = state_of(s);
      // Count and sum are stored together or not at all, so one unreadable value leaves both
      // fields at their defaults.
      if (count && total && state != nullptr) apply(*state, *count, *total);
    };
  };
  auto flag = [&](bool ModerationState::*member) {
    return [&, member](const Statement& s) {
      // A returned row is itself the answer, so no column beyond the id is needed. Flags are only
      // ever raised, and a second row for the same message changes nothing.
      if (ModerationState* state = state_of(s)) state->*member = true;
    };
  };

  struct Statement5 {
    std::string_view sql;  // {} stands for the IN list of the ids
    bool after_peer;       // ?2 is the local peer, the ids follow it
    // Type erasure lets the differently typed callbacks from sums and flag sit in one array.
    std::function<void(const Statement&)> on_row;
  };
  // Each statement fills its own fields, so their order does not affect the result. GROUP BY
  // yields no row for a message without votes, which is why the defaults must already be in place.
  // after_peer has to agree with the SQL: it is true exactly where ?2 is compared with a peer
  // column.
  const Statement5 statements[] = {
      {"SELECT message_id, COUNT(*), COALESCE(SUM(voter_score), 0.0)\n"
       "FROM likes WHERE group_id = ?1 AND message_id IN ({}) GROUP BY message_id",
       false, sums([](ModerationState& state, std::int64_t count, double total) {
         state.like_count = count;
         state.weighted_like_sum = total;
       })},
      {"SELECT message_id, COUNT(*), COALESCE(SUM(reporter_score), 0.0)\n"
       "FROM reports WHERE group_id = ?1 AND message_id IN ({}) GROUP BY message_id",
       false, sums([](ModerationState& state, std::int64_t count, double total) {
         state.report_count = count;
         state.weighted_sum = total;
       })},
      {"SELECT message_id FROM tombstones WHERE group_id = ?1 AND message_id IN ({})", false,
       flag(&ModerationState::is_tombstoned)},
      {"SELECT message_id FROM likes WHERE group_id = ?1 AND voter_peer_id = ?2 AND message_id IN ({})", true,
       flag(&ModerationState::user_liked)},
      {"SELECT message_id FROM reports WHERE group_id = ?1 AND reporter_peer_id = ?2 AND message_id IN ({})", true,
       flag(&ModerationState::user_reported)},
  };

  // Rows are read leniently and statements strictly: a row that cannot be read
  // is skipped and a failing step ends only its statement's rows, while a
  // statement that cannot be prepared or bound fails the whole batch.
  Status status = db_.read([&](Connection& conn) -> Status {
    for (const Statement5& part : statements) {
      auto stmt =
          part.after_peer
              ? prepare_with_ids(conn, fmt::format(fmt::runtime(part.sql), ids_after_peer), message_ids, group_id,
                                 local_peer_id)
              : prepare_with_ids(conn, fmt::format(fmt::runtime(part.sql), ids_after_group), message_ids, group_id);
      if (!stmt) return stmt.error();
      stmt->each_row_lenient(part.on_row);
    }
    return {};
  });
  // On failure the states filled by earlier statements are dropped, so a caller never mistakes a
  // half-filled batch for a complete one.
  if (!status) return status.error();
  return states;
}

// The queries over one sender's messages walk those messages (by group and
// sender) and look up the likes or reports of each, never the other way round;
// CROSS JOIN keeps that order. Left to choose, and without table figures (a
// store filled since it was opened has none), the planner walks every like or
// report of the group and looks up each one's message, and a reputation pass
// repeats that walk for every peer of the group.
Result<double> Moderation::non_reciprocal_like_score(std::string_view group_id, std::string_view peer_hex,
                                                     std::string_view peer_id) {
  // peer_hex and peer_id must name the same peer in two forms: the first is decoded to match
  // messages.sender_peer_id, the second is compared as text with likes.voter_peer_id. The method
  // collects the likes received, then the senders this peer has liked, and sums the received
  // scores whose voter is not among them. With 1.0 from B and 0.5 from C, and this peer having
  // liked a message of B, the result is 0.5.
  const std::optional<Bytes> sender = sender_bytes(peer_hex);
  if (!sender) return 0.0;
  std::vector<std::pair<std::string, double>> received;
  std::set<Bytes> liked_senders;
  Status status = db_.read([&](Connection& conn) -> Status {
    auto likes = prepare(conn,
                         "SELECT l.voter_peer_id, l.voter_score\n"
                         "FROM messages m\n"
                         "CROSS JOIN likes l ON l.group_id = m.group_id AND l.message_id = m.id\n"
                         "WHERE m.group_id = ?1 AND m.sender_peer_id = ?2",
                         group_id, *sender);
    if (!likes) return likes.error();
    // A like whose voter or score cannot be read is skipped and adds nothing to the total.
    likes->each_row_lenient([&](const Statement& s) {
      auto voter = s.text(0);
      auto score = s.number(1);
      if (voter && score) received.emplace_back(std::move(*voter), *score);
    });
    // With nothing received the total is 0.0 whatever this peer has liked, so the second query is
    // spared.
    if (received.empty()) return {};
    // Only likes in the same group count as given, so liking someone elsewhere does not make their
    // like mutual here. The join is needed because a like records the message, not its author; a
    // like whose message is not stored yields no sender.
    auto given = prepare(conn,
                         "SELECT DISTINCT m.sender_peer_id\n"
                         "FROM likes l\n"
                         "INNER JOIN messages m ON l.group_id = m.group_id AND l.message_id = m.id\n"
                         "WHERE l.group_id = ?1 AND l.voter_peer_id = ?2",
                         group_id, peer_id);
    if (!given) return given.error();
    given->each_row_lenient([&](const Statement& s) {
      if (auto liked = s.blob(0)) liked_senders.insert(std::move(*liked));
    });
    return {};
  });
  if (!status) return status.error();
  // Likes exchanged both ways count for neither side. A voter text that is not
  // a peer id cannot be one of those senders. One voter usually gave many of the
  // likes, so each text is parsed once.
  std::unordered_map<std::string, bool> mutual;
  auto is_mutual = [&](const std::string& voter) {
    // The entry starts as false and is worked out only when new. Text that does not parse keeps
    // false, so its like still counts and later likes with the same text skip the parse.
    auto [it, fresh] = mutual.try_emplace(voter, false);
    if (fresh) {
      auto voter_id = crypto::PeerId::from_text(voter);
      // Voters are stored as text and senders as bytes, so the voter is converted to the byte form
      // before the lookup.
      it->second = voter_id && liked_senders.contains(voter_id->to_bytes());
    }
    return it->second;
  };
  double total = 0.0;
  for (const auto& [voter, score] : received) {
    // When this peer has liked nobody, the first test saves parsing any voter. A like on one's own
    // message is left out as well: the peer is then both the voter and one of the liked senders.
    if (!liked_senders.empty() && is_mutual(voter)) continue;
    total += score;
  }
  return total;
}

Result<Moderation::ReceivedCounts> Moderation::received_counts(std::string_view group_id, std::string_view peer_hex) {
  const std::optional<Bytes> sender = sender_bytes(peer_hex);
  if (!sender) return ReceivedCounts{};
  return db_.read([&](Connection& conn) -> Result<ReceivedCounts> {
    ReceivedCounts out;
    // Counts like rows, not liked messages: one message with three likes adds three. Mutual likes
    // are included here, unlike in non_reciprocal_like_score.
    auto likes = query_one<std::int64_t>(conn,
                                         "SELECT COUNT(*)\n"
                                         "FROM messages m\n"
                                         "CROSS JOIN likes l ON l.group_id = m.group_id AND l.message_id = m.id\n"
                                         "WHERE m.group_id = ?1 AND m.sender_peer_id = ?2",
                                         group_id, *sender);
    if (!likes) return likes.error();
    // Joined through messages in the same way, so a report on a message that is not stored is not
    // counted against its sender.
    auto reports = query_one<std::int64_t>(conn,
                                           "SELECT COUNT(*)\n"
                                           "FROM messages m\n"
                                           "CROSS JOIN reports r ON r.group_id = m.group_id AND r.message_id = m.id\n"
                                           "WHERE m.group_id = ?1 AND m.sender_peer_id = ?2",
                                           group_id, *sender);
    if (!reports) return reports.error();
    // No join here, so each message adds at most one, however many votes it has.
    auto media = query_one<std::int64_t>(conn,
                                         "SELECT COUNT(*) FROM messages\n"
                                         "WHERE group_id = ?1 AND sender_peer_id = ?2 AND COALESCE(media_cid, '') != ''",
                                         group_id, *sender);
    if (!media) return media.error();
    // Filled only after all three queries have succeeded, so an error never comes with partial
    // counts.
    out.likes = *likes;
    out.reports = *reports;
    out.media = *media;
    return out;
  });
}

Result<double> Moderation::sum_reports_against_sender(std::string_view group_id, std::string_view peer_hex) {
  const std::optional<Bytes> sender = sender_bytes(peer_hex);
  if (!sender) return 0.0;
  return db_.read([&](Connection& conn) {
    // Adds every report weight over the sender's stored messages in the group, so several
    // reporters on one message all count. COALESCE makes a sender without reports 0.0, the same
    // answer as for text that is not hex.
    return query_one<double>(conn,
                             "SELECT COALESCE(SUM(r.reporter_score), 0.0)\n"
                             "FROM messages m\n"
                             "CROSS JOIN reports r ON r.group_id = m.group_id AND r.message_id = m.id\n"
                             "WHERE m.group_id = ?1 AND m.sender_peer_id = ?2",
                             group_id, *sender);
  });
}

Result<std::optional<std::int64_t>> Moderation::last_report_against_sender(std::string_view group_id,
                                                                           std::string_view peer_hex) {
  const std::optional<Bytes> sender = sender_bytes(peer_hex);
  // The explicit optional makes this a successful result holding no time, as opposed to an error.
  if (!sender) return std::optional<std::int64_t>();
  return db_.read([&](Connection& conn) {
    return query_one(
        conn,
        "SELECT MAX(r.timestamp)\n"
        "FROM messages m\n"
        "CROSS JOIN reports r ON r.group_id = m.group_id AND r.message_id = m.id\n"
        "WHERE m.group_id = ?1 AND m.sender_peer_id = ?2",
        [](const Statement& s) -> Result<std::optional<std::int64_t>> {
          // MAX without GROUP BY returns one row even when nothing matches, with NULL in it.
          // Testing the column type is what separates "never reported" from a real timestamp,
          // including 0.
          if (s.column_type(0) == ColumnType::kNull) return std::optional<std::int64_t>();
          auto latest = s.integer(0);
          if (!latest) return latest.error();
          return std::optional<std::int64_t>(*latest);
        },
        group_id, *sender);
  });
}

}  // namespace quorbelle::store
